// The conversions of a run of mmconv-tree: each batch of tasks converted,
// each result delivered (counted, its report or name printed, a file held
// open or changed meanwhile handed back to the watch), and the failures
// said on standard error.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "file.h"
#include "progress.h"
#include "tally.h"
#include "tree_options.h"
#include "tree_tasks.h"

namespace mmconv {

class Watch;

class TreeRun {
 public:
  // Converts as `options` say, every system call through `seam`; the files
  // held open or changed meanwhile go back to `watch`, where there is one.
  TreeRun(const TreeOptions& options, const FaultSeam* seam, Watch* watch);

  // Every tree walked and converted; the failures and the summary said.
  // Returns the exit status. Throws `Failure` where a tree's folder cannot
  // be read while watching.
  int sweep(const std::vector<std::unique_ptr<Tree>>& trees);

  // Says what the walk noted, converts the tasks found and says the
  // failures, each only once while watching, until the image changes
  // again; with --failed, writes the list of the images failing now.
  // `all` is the count of the whole run's files, or 0 while watching.
  // Returns kTreeUsage where standard output or the list could not be
  // written (said), or -1.
  int convert(Found& found, std::size_t all);

  // Says `message` on standard error, on a line of its own.
  void say(const std::string& message);

  // The test seam that every system call of the run goes through.
  const FaultSeam* seam() const { return seam_; }

 private:
  void deliver(const Task& task, Result& result);
  void fail(const Task& task, const std::string& image, const Result& result);
  void print(std::string_view text);

  const TreeOptions& options_;
  const FaultSeam* seam_;
  Watch* watch_;
  BatchSettings settings_;
  Progress::Clock::time_point start_;
  Progress progress_;
  Tally tally_;
  std::vector<std::string> failures_;  // of the batch converted, to be said after it
  // While watching: each image whose failure was said, and its version then.
  std::map<std::string, Version> said_;
  int write_error_ = 0;  // of standard output
  // With --failed: the images failing now, and whether the list on the
  // disk is not yet these.
  std::set<std::string> failed_images_;
  bool list_stale_ = true;
};

}  // namespace mmconv
