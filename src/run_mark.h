// A mark that a run is converting a tree, on the tree's top folder, held
// while a batch of the run converts the tree; the kernel drops it when the
// process ends, however it ends. The first run to take it holds an
// exclusive flock of the folder; every run holds a read lock of its first
// byte (an open file description's lock), by which one sees the others.
//
// Two runs started on one tree at about the same time would otherwise take
// its files in the same order, each converting every file the other has
// not named yet. The run that finds the flock taken goes through its files
// from the last one back instead, so the two meet in the middle. Where the
// mark cannot be seen (a network file system may keep a folder's locks on
// the machine that took them), the runs still tell from the copies they
// find in place (batch.h).
#pragma once

#include <string>

#include "file.h"

namespace mmconv {

class RunMark {
 public:
  RunMark() = default;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark();

  // Marks the folder `top`, whose identity is `identity`, once; returns
  // whether another run holds the flock. Anything that keeps the mark from
  // being told (the folder cannot be opened, is no longer that folder, or
  // its file system has no such locks) is no other run: it changes only
  // the order of the files.
  bool taken_by_another(const std::string& top, const Identity& identity, const FaultSeam* seam);
  // Whether another run has marked the tree too; false where it cannot be
  // told.
  bool shared(const FaultSeam* seam) const;

 private:
  int fd_ = -1;  // the top folder, once marked
};

}  // namespace mmconv
