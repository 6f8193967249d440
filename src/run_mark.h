// A mark that a run is converting a tree: an exclusive flock on the tree's
// top folder, held from the run's first batch to its end. The kernel drops
// it when the process ends, however it ends.
//
// Two runs started on one tree at about the same time would otherwise take
// its files in the same order, each converting every file the other has
// not named yet. The run that finds the mark taken goes through its files
// from the last one back instead, so the two meet in the middle. Where the
// mark cannot be seen (a network file system may keep a folder's flock on
// the machine that took it), the runs still tell from the copies they find
// in place (batch.h).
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

  // Takes the mark of the folder `top`, whose identity is `identity`,
  // unless this run holds it already; returns whether another run holds
  // it. Anything that keeps the mark from being told (the folder cannot be
  // opened, is no longer that folder, or its file system has no flock) is
  // no other run: it changes only the order of the files.
  bool taken_by_another(const std::string& top, const Identity& identity, const FaultSeam* seam);

 private:
  int fd_ = -1;  // the top folder, locked
};

}  // namespace mmconv
