// The conversions of a run of mmconv-tree: each batch of tasks converted,
// each result delivered (counted, its report or name printed, a file held
// open or changed meanwhile handed back to the watch), and the failures
// said on standard error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  ~TreeRun();
  TreeRun(const TreeRun&) = delete;
  TreeRun& operator=(const TreeRun&) = delete;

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
  // Says the summary of the whole run, every round of a watch counted.
  void say_summary();

  // A watch waits: on a terminal, the count of the files it converted.
  void watching();

  // The test seam that every system call of the run goes through.
  const FaultSeam* seam() const { return seam_; }

 private:
  void deliver(const Task& task, Result& result);
  void fail(const Task& task, const std::string& image, const Result& result);
  void print(std::string_view text);
  // The bytes of the tasks' images, for the progress line.
  std::uint64_t bytes_of(const TaskList& tasks) const;
  double seconds() const;  // since the run began
  // The counts as a signal's thread reads them, and the summary it says.
  void publish();
  std::string farewell();

  const TreeOptions& options_;
  const FaultSeam* seam_;
  Watch* watch_;
  BatchSettings settings_;
  ProgressClock::time_point start_;
  Progress progress_;
  bool report_on_terminal_;  // standard output is a terminal too: the line cleared first
  bool watching_ = false;    // converting the files a watch told
  BatchProgress dealt_;      // by the batch's workers, for the progress line
  Tally tally_;
  std::mutex published_lock_;          // guards `published_`
  Tally published_;                    // `tally_`, as said on a signal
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
