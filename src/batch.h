// Many image files converted at once, with a group commit.
//
// Workers take the files in order and convert each into a file of its own,
// unnamed where the file system allows, in its folder of the converted
// tree, given the image's modification time. Meanwhile two threads put in
// place what they have finished, as groups (group_commit.h): one makes a
// group's data durable while the other names the group before. A group is
// what was finished while the one before was synced, up to a few hundred
// files (fewer in a small batch), and closes at once when no worker is
// converting a file: a sync costs about the same for one file as for many.
// A batch of one file starts no thread, unless a progress line is shown.
//
// A file whose converted copy is up to date is skipped: a regular file (not
// a link) with the image's modification time and the length its header
// gives, as rsync's quick check compares size and time, made from this
// version of the image (quick_check.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file.h"
#include "tree.h"

namespace mmconv {

// One image file to convert.
struct Task {
  Tree* tree;
  std::string relative;  // its path below the tree's top
};

// The image files of a batch, in order. A sweep holds every file of its
// trees until the batch is done, a million or more, so the list keeps each
// in about 20 bytes (its path and where the path ends) rather than a
// `Task`'s 40 and the heap a long path takes: the paths lie end to end in
// one buffer, and the tasks of one tree in a row name their tree once.
class TaskList {
 public:
  TaskList() = default;
  TaskList(std::initializer_list<Task> tasks) {
    for (const Task& task : tasks) add(task.tree, task.relative);
  }

  // Adds the image `relative` below the top of `tree`, after the rest.
  void add(Tree* tree, std::string_view relative);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // The task `i`, made afresh on each call.
  Task operator[](std::size_t i) const { return {tree(i), std::string(relative(i))}; }
  Tree* tree(std::size_t i) const;
  // Valid until the next `add`.
  std::string_view relative(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(paths_).substr(begin, ends_[i] - begin);
  }

  // Each tree with a task in the list, once.
  std::set<Tree*> trees() const;

 private:
  std::string paths_;              // each task's path, one after the other
  std::vector<std::size_t> ends_;  // where each task's path ends in `paths_`
  // Where a run of tasks of one tree begins, and the tree: a task's tree is
  // that of the last run to begin at or before it.
  std::vector<std::pair<std::size_t, Tree*>> runs_;
};

enum class Outcome {
  converted,
  up_to_date,
  failed,
  busy,     // held open for writing by some process: left for later
  pending,  // to be converted: what a dry run finds
};

struct Result {
  Outcome outcome = Outcome::failed;
  std::string message;      // why it failed: the file's name and the cause
  bool changed = false;     // it failed because the image changed meanwhile
  bool gone = false;        // it failed because the image was removed meanwhile
  std::string report;       // with `report`: the echo of the image's name and its report
  std::uint64_t bytes = 0;  // the image file's length, when converted
};

// What the workers of a batch have dealt with so far, for a progress line:
// one relaxed addition a chunk, two a file, no lock.
struct BatchProgress {
  // Of the images' bytes: those of a file being converted as they are
  // read, a whole file's at once where it is skipped or fails.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::size_t> files{0};  // converted (not yet in place), skipped or failed
  // The lengths of the images whose conversion has begun, each added as it
  // begins: less `bytes`, what is yet to be read of those being converted.
  std::atomic<std::uint64_t> begun{0};
};

// An image this long or longer costs its bytes more than the making and
// naming of its copy.
constexpr std::uint64_t kLargeImage = std::uint64_t{1} << 20;

// Workers that wait are woken by this many images not in the page cache,
// where they are also at least one in kUncachedShare of the images taken:
// in a tree read a moment before, a page cache with room to spare still
// lacked one image in fifty or so.
constexpr std::size_t kUncachedToWake = 4;
constexpr std::size_t kUncachedShare = 8;

struct BatchSettings {
  unsigned jobs = 1;  // files converted at once
  // Where `jobs` is only the default, not the user's: fewer on a file
  // system where more only queue on one of its locks, until a large image
  // is begun or an image is read from the disk.
  bool jobs_given = true;
  // Where not 0, at most this many convert at once until a large image is
  // begun or an image is read from the disk, whatever the file system.
  unsigned small_image_jobs = 0;
  // Where set, some workers wait (small images only, into XFS or btrfs, or
  // small_image_jobs): true while they do; the call that lets them take
  // tasks, made as an image of at least kLargeImage bytes is begun; and the
  // call made for each image that is not in the page cache, which lets them
  // once such images are more than a stray few (`uncached_to_wake`): their
  // reads keep a worker waiting while the others could read.
  std::function<bool()> workers_wait;
  std::function<void()> wake_workers;
  std::function<void()> image_not_cached;
  std::size_t uncached_to_wake = kUncachedToWake;
  // Where set, the call made for a file that failed for want of room
  // (ENOSPC, EDQUOT), `again` where it failed so once more: returns
  // whether to try it again, having waited until the converted files held
  // then are put in place or failed. Until then the batch's own copies
  // take room twice over, the copies they replace beside them, and room
  // the file system set aside for data not yet written. A file is tried
  // again once, and only while tries again find room.
  std::function<bool(bool again)> short_of_room;
  bool report = false;                // keep each converted file's report
  bool dry_run = false;               // only find the files that are not up to date
  bool leave_busy = false;            // leave a file that is held open for writing
  const FaultSeam* seam = nullptr;    // the test seam for every system call
  BatchProgress* progress = nullptr;  // counted where given
};

// Of `wanted` threads, those that fit the limit on address space (ulimit
// -v) beside what the process uses now; at least one.
unsigned threads_that_fit(unsigned wanted);

// Threads are given a stack the size of the limit on the main thread's
// (ulimit -s) unless told otherwise: gives those started from now on at
// least what the deepest of them needs, however small that limit is.
void give_threads_enough_stack();

// Converts `tasks`, `settings.jobs` at a time (fewer where the open-file
// limit or the threads the system gives call for it), and hands each
// result to `deliver`, on this thread, in the order of `tasks`, as soon as
// it and all before it are done; calls `tick` a few times a second
// meanwhile. Throws `Failure` when the batch cannot go on (no thread to be
// had, out of memory), after every thread has ended and every hidden name
// is removed; what `deliver` throws ends the batch the same way.
void convert_all(const TaskList& tasks, const BatchSettings& settings,
                 const std::function<void(const Task&, Result&)>& deliver,
                 const std::function<void()>& tick);

}  // namespace mmconv
