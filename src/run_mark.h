// A mark that a run is converting a tree into its converted tree: a read
// lock of one byte of the tree's top folder, the byte that the converted
// tree's folder and name give, held while a batch of the run converts the
// tree. It is an open file description's lock, which the kernel drops when
// the process ends, however it ends; read locks of one byte never keep
// each other out, and one run sees another's by asking whether a write
// lock of that byte would be refused.
//
// Two runs started on one tree at about the same time would otherwise take
// its files in the same order, each converting every file the other has
// not named yet. The run that finds the tree marked goes through its files
// from the last one back instead, so the two meet in the middle. Runs that
// convert the same images into different trees do not see each other. Two
// runs that mark a tree in the same instant both find it unmarked, and
// where the mark cannot be seen (a network file system may keep a folder's
// locks on the machine that took them), the runs still tell from the
// copies they find in place (batch.h).
#pragma once

#include "file.h"
#include "tree.h"

namespace mmconv {

class RunMark {
 public:
  RunMark() = default;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark();

  // Marks `tree`, once; returns whether another run had marked it.
  // Anything that keeps the mark from being told (the folder cannot be
  // opened, is no longer the tree's, or its file system has no such locks)
  // is no other run: it changes only the order of the files.
  bool marked_by_another(const Tree& tree, const FaultSeam* seam);
  // Whether another run has marked the tree too; false where it cannot be
  // told.
  bool shared(const FaultSeam* seam) const;

 private:
  int fd_ = -1;     // the top folder, once marked
  off_t byte_ = 0;  // the byte locked
};

}  // namespace mmconv
