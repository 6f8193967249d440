#include "batch.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "convert_task.h"
#include "group_commit.h"
#include "in_order.h"
#include "open_files.h"
#include "run_mark.h"

namespace mmconv {

void TaskList::add(Tree* tree, std::string_view relative) {
  if (runs_.empty() || runs_.back().second != tree) runs_.emplace_back(ends_.size(), tree);
  paths_ += relative;
  ends_.push_back(paths_.size());
}

Tree* TaskList::tree(std::size_t i) const {
  const auto after =
      std::upper_bound(runs_.begin(), runs_.end(), i,
                       [](std::size_t task, const auto& run) { return task < run.first; });
  return std::prev(after)->second;
}

std::set<Tree*> TaskList::trees() const {
  std::set<Tree*> trees;
  for (const auto& run : runs_) trees.insert(run.second);
  return trees;
}

namespace {

// A group closes once it holds this many files, or as soon as no worker
// is converting one: a sync costs about the same for one file as for many,
// but each stalls the workers' making of files for a moment, so a group
// synced the moment the one before is done would hold a file or two.
constexpr std::size_t kGroup = 256;
// A batch of fewer than 16 groups' worth closes groups of a sixteenth of
// it, but no fewer files than this: the last group is synced and named
// after every file is converted, and a smaller one ends the batch sooner.
constexpr std::size_t kSmallGroup = 64;
constexpr std::size_t kGroupsInASmallBatch = 16;
// Beside another run on the same tree, groups are of at most this many
// files, and a batch holds at most kBesideHeld converted files at once:
// where the two runs meet, each converts again the files the other holds
// unnamed, which no look at the tree can tell from files not yet done.
constexpr std::size_t kBesideGroup = 64;
constexpr std::size_t kBesideHeld = 3 * kBesideGroup;
// What a thread takes of the address space besides its stack: the C
// library's heap of its own (64 MiB reserved on 64-bit systems) and a
// conversion's buffers.
constexpr std::uint64_t kThreadHeap = std::uint64_t{65} << 20;
// The least stack a thread is given: the watch's reader holds its 64 KiB
// buffer of events there.
constexpr std::size_t kLeastThreadStack = std::size_t{256} << 10;

// The stack a thread started now is given.
std::size_t thread_stack() {
  pthread_attr_t attributes;
  std::size_t size = 8 << 20;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
  }
  return size;
}

}  // namespace

unsigned threads_that_fit(unsigned wanted) {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  std::uint64_t used = 0;
  if (std::FILE* const status = std::fopen("/proc/self/statm", "re")) {
    unsigned long pages = 0;
    if (std::fscanf(status, "%lu", &pages) == 1)
      used = std::uint64_t{pages} * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(status);
  }
  const std::uint64_t left = space.rlim_cur > used ? space.rlim_cur - used : 0;
  const std::uint64_t fit = left / (thread_stack() + kThreadHeap);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, wanted));
}

void give_threads_enough_stack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size < kLeastThreadStack &&
      ::pthread_attr_setstacksize(&attributes, kLeastThreadStack) == 0)
    ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
}

namespace {

// The results are looked at, and `tick` called, at least this often.
constexpr auto kTick = std::chrono::milliseconds(250);
// A worker hands on the final outcomes it has found once it holds this
// many, whenever it queues a converted file, and when it is done.
constexpr std::size_t kFinished = 64;

// The workers, the two committing threads and the queues between them.
// The syncing thread takes what is queued as a group once it is free and
// the group is full or no worker is converting a file, and hands the
// group, its data durable, to the naming thread, which names it while the
// next group's data is synced, and hands it back: the next group's syncfs
// makes its names durable as well, and only then are its files converted.
class Pipeline {
 public:
  Pipeline(const TaskList& tasks, const BatchSettings& settings, std::size_t converted)
      : tasks_(tasks), settings_(settings), limit_(converted) {
    settings_.workers_wait = [this] { return !every_worker_.load(std::memory_order_relaxed); };
    settings_.wake_workers = [this] { take_every_worker(); };
    settings_.image_not_cached = [this] {
      const std::size_t uncached = ++uncached_;
      if (uncached >= settings_.uncached_to_wake && uncached * kUncachedShare >= claimed_.load())
        take_every_worker();
    };
    settings_.short_of_room = [this](bool again) { return short_of_room(again); };
  }

  // Starts the committing threads and up to `workers` workers: fewer where
  // the system gives no more threads, but at least one. Only the first
  // `taking` take tasks until an image of at least kLargeImage bytes is
  // begun or an image is read from the disk; then all do.
  void start(unsigned workers, unsigned taking);
  // Takes the tasks from the last one back, and holds fewer converted
  // files at once: another run converts the same tree from the first one
  // up.
  void meet_another_run() {
    another_run_ = true;
    beside_ = true;
  }
  // The marks looked at before each group is synced, until another run
  // shows: then fewer converted files are held at once.
  void look_for_others(const std::deque<RunMark>& marks) { marks_ = &marks; }
  // Hands the results on in order until all are delivered or the batch
  // fails; then ends every thread. Throws `Failure` when it failed.
  void deliver(const std::function<void(const Task&, Result&)>& deliver,
               const std::function<void()>& tick);

 private:
  // Worker `id`, counted from 0.
  void work(unsigned id);
  // Waits while worker `id` is not to take tasks, handing on `finished`
  // first.
  void wait_until_taking(unsigned id, std::vector<std::pair<std::size_t, Result>>& finished);
  // Lets every worker take tasks.
  void take_every_worker();
  // For a file short of room, as BatchSettings::short_of_room: waits until
  // the converted files held now are put in place or failed, and is true,
  // unless none is held, the batch stopped or a file tried again found no
  // room either, from then on.
  bool short_of_room(bool again);
  void sync();
  void name();
  // The next group to sync, what is queued, into `group`, and the groups
  // named since the last one, into `named`; false once the workers are
  // done and nothing is left, or the batch stopped.
  bool next_to_sync(std::vector<Converted>& group, std::deque<std::vector<Converted>>& named);
  // The next group to name, in the order they were synced; empty once the
  // syncing thread hands on no more, or the batch stopped.
  std::vector<Converted> next_to_name();
  // Hands on the results of `group`, whose names are durable, and closes
  // its files.
  void finish(std::vector<Converted>& group);
  // The next task to convert, or the number of tasks once none is left.
  std::size_t take();
  // Adds `results` to those to deliver and empties it; with the lock held.
  void add_results(std::vector<std::pair<std::size_t, Result>>& results);
  // The same, taking the lock.
  void hand_on(std::vector<std::pair<std::size_t, Result>>& results);
  // The files that close a group while the workers are busy.
  std::size_t group_size() const {
    const std::size_t share = std::max(tasks_.size() / kGroupsInASmallBatch, kSmallGroup);
    return std::clamp<std::size_t>(std::min(limit_ / 2, share), 1, beside_ ? kBesideGroup : kGroup);
  }
  // No worker is converting a file: all are done, waiting for room, for
  // the files held to be put in place or to take tasks. With the lock held.
  bool idle() const { return room_waits_ + held_waits_ + waiting_ == working_; }
  // Wakes the syncing thread where nothing more comes soon and something
  // waits for it. With the lock held.
  void wake_syncing_if_idle() {
    if (idle() && (!queue_.empty() || !named_.empty())) queued_.notify_one();
  }
  // The converted files held at most.
  std::size_t held_limit() const { return beside_ ? std::min(limit_, kBesideHeld) : limit_; }
  // The converted files held now. With the lock held.
  std::size_t held() const { return queued_files_ - done_files_; }
  // Ends the batch with `cause`, the first one kept: the workers stop
  // taking files and what waits to be synced or named is dropped. It
  // cannot fail, as a thread's last step: where even moving those out
  // takes memory that cannot be had, they are dropped with the pipeline.
  void stop(const std::exception_ptr& cause) noexcept;
  // Wakes every thread that waits, to see the stop. With the lock held.
  void wake_all();
  void join();

  const TaskList& tasks_;
  BatchSettings settings_;
  const std::size_t limit_;  // converted files held at most, queued or being put in place
  // Tasks are taken in order, and from the last down where another run
  // had marked a tree (run_mark.h) or has been seen converting it
  // (a free name taken by its copy of the same image): two runs started at
  // about the same time then meet in the middle, where each finds the
  // other's copies up to date, instead of converting every file both.
  // Claimed before either end moves, so the two ends never take the same
  // task.
  std::atomic<std::size_t> claimed_{0};     // tasks taken, or asked for past the last
  std::atomic<std::size_t> from_front_{0};  // tasks taken from the first up
  std::atomic<std::size_t> from_back_{0};   // tasks taken from the last down
  std::atomic<bool> another_run_{false};
  std::atomic<bool> beside_{false};             // another run converts a tree of the batch
  const std::deque<RunMark>* marks_ = nullptr;  // of the batch's first trees
  std::atomic<bool> stopping_{false};           // set with stopped_, read without the lock
  // Workers whose id is below this take tasks, the others wait; set with
  // the lock held.
  std::atomic<unsigned> taking_{0};
  std::atomic<bool> every_worker_{false};  // all take tasks from now on
  std::atomic<std::size_t> uncached_{0};   // images taken that were not in the page cache
  std::vector<std::thread> threads_;

  std::mutex lock_;  // guards everything below
  // Each is waited on by one kind of thread and notified only when that
  // thread can go on: the next result in order or a stop, for the
  // delivering thread; a group's worth queued, no worker converting a
  // file, a group named or a stop, for the syncing thread; a group synced,
  // the syncing thread handing on no more or a stop, for the naming
  // thread; room for another converted file, the files held put in place
  // or a stop, for the workers.
  std::condition_variable deliverable_;
  std::condition_variable queued_;
  std::condition_variable synced_;
  std::condition_variable room_;
  std::condition_variable wanted_;
  InOrder<Result> results_;                     // results, until delivered
  std::vector<Converted> queue_;                // converted files waiting for a group
  std::deque<std::vector<Converted>> durable_;  // groups synced, waiting to be named
  std::deque<std::vector<Converted>> named_;    // groups named, their names not yet durable
  std::size_t naming_ = 0;  // groups handed to the naming thread and not yet back
  // Converted files queued since the batch began, and of them those whose
  // group is done or dropped: groups are done in the order their files
  // were queued. The others are held: queued, in a group or waiting for a
  // step.
  std::size_t queued_files_ = 0;
  std::size_t done_files_ = 0;
  unsigned working_ = 0;         // workers not yet done
  bool handing_ = true;          // the syncing thread may hand on another group
  unsigned room_waits_ = 0;      // workers waiting for room
  unsigned held_waits_ = 0;      // workers waiting for the files held to be put in place
  bool room_comes_back_ = true;  // no file tried again was short of room again
  unsigned waiting_ = 0;         // workers waiting to take tasks
  unsigned started_ = 0;         // workers started
  std::exception_ptr stopped_;   // why the batch ended early, or null
};

// What a thread's start threw, as it is said: a system_error as "cannot
// start a thread" and its cause, anything else (out of memory) as it is,
// and so is the system_error where even those words cannot be had.
std::exception_ptr thread_not_started(const std::exception_ptr& thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
      return std::make_exception_ptr(Failure("cannot start a thread", e.code().value()));
    }
  } catch (...) {
  }
  return thrown;
}

void Pipeline::start(unsigned workers, unsigned taking) {
  working_ = started_ = workers;
  taking_ = std::clamp(taking, 1U, workers);
  every_worker_ = taking_ == workers;
  threads_.reserve(workers + 2);
  try {
    threads_.emplace_back([this] { sync(); });
    threads_.emplace_back([this] { name(); });
  } catch (...) {  // no thread to be had, or no memory for one
    const std::exception_ptr thrown = std::current_exception();
    {
      const std::lock_guard<std::mutex> locked(lock_);
      working_ = 0;
    }
    stop(thrown);
    join();
    std::rethrow_exception(thread_not_started(thrown));
  }
  unsigned started = 0;
  try {
    for (; started < workers; ++started) threads_.emplace_back([this, id = started] { work(id); });
  } catch (...) {  // no thread to be had, or no memory for one
    {
      const std::lock_guard<std::mutex> locked(lock_);
      working_ -= workers - started;
      started_ = started;
      taking_ = std::min(taking_.load(), std::max(started, 1U));
      queued_.notify_one();
    }
    if (started == 0) stop(thread_not_started(std::current_exception()));
  }
}

void Pipeline::work(unsigned id) {
  // Final outcomes (up to date, failed, busy) are handed on a few at a
  // time: a run with nothing to do would otherwise take the lock, and wake
  // the delivering thread, once a file.
  std::vector<std::pair<std::size_t, Result>> finished;
  try {
    for (std::size_t i; (wait_until_taking(id, finished), i = take()) < tasks_.size();) {
      if (stopping_) break;
      Converted item;
      item.index = i;
      if (!convert_task(tasks_[i], settings_, item)) {
        finished.emplace_back(i, std::move(item.result));
        if (finished.size() == kFinished) hand_on(finished);
        continue;
      }
      std::unique_lock<std::mutex> locked(lock_);
      add_results(finished);
      if (held() >= held_limit() && !stopped_) {
        ++room_waits_;
        wake_syncing_if_idle();
        room_.wait(locked, [&] { return held() < held_limit() || stopped_; });
        --room_waits_;
      }
      if (stopped_) break;
      ++queued_files_;
      queue_.push_back(std::move(item));
      if (queue_.size() == group_size()) queued_.notify_one();
    }
    hand_on(finished);
  } catch (...) {
    // The results not handed on are not delivered: the batch stops.
    stop(std::current_exception());
  }
  const std::lock_guard<std::mutex> locked(lock_);
  --working_;
  if (idle()) queued_.notify_one();
  // No task is left: those waiting to take one end too.
  if (waiting_ != 0) wanted_.notify_all();
}

void Pipeline::wait_until_taking(unsigned id,
                                 std::vector<std::pair<std::size_t, Result>>& finished) {
  if (id < taking_.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> locked(lock_);
  add_results(finished);
  ++waiting_;
  wake_syncing_if_idle();
  wanted_.wait(locked, [&] { return id < taking_ || stopped_ || claimed_ >= tasks_.size(); });
  --waiting_;
}

bool Pipeline::short_of_room(bool again) {
  std::unique_lock<std::mutex> locked(lock_);
  if (again) room_comes_back_ = false;
  if (!room_comes_back_ || held() == 0 || stopped_) return false;
  const std::size_t until = queued_files_;
  ++held_waits_;
  wake_syncing_if_idle();
  room_.wait(locked, [&] { return done_files_ >= until || stopped_; });
  --held_waits_;
  return !stopped_;
}

void Pipeline::take_every_worker() {
  if (every_worker_.exchange(true)) return;
  const std::lock_guard<std::mutex> locked(lock_);
  taking_ = started_;
  wanted_.notify_all();
}

std::size_t Pipeline::take() {
  if (claimed_++ >= tasks_.size()) return tasks_.size();
  if (another_run_) return tasks_.size() - 1 - from_back_++;
  return from_front_++;
}

bool Pipeline::next_to_sync(std::vector<Converted>& group,
                            std::deque<std::vector<Converted>>& named) {
  std::unique_lock<std::mutex> locked(lock_);
  // A group's worth, or what there is once no worker is converting a file
  // (all done, or waiting for room or for leave to take tasks): nothing
  // more comes soon. Groups named wait for the next syncfs, but not while
  // nothing else comes.
  queued_.wait(locked, [&] {
    return (!queue_.empty() && (queue_.size() >= group_size() || idle())) ||
           (!named_.empty() && idle()) || (working_ == 0 && naming_ == 0) || stopped_;
  });
  if (stopped_) return false;
  group = std::move(queue_);
  queue_.clear();
  named = std::move(named_);
  named_.clear();
  return !group.empty() || !named.empty();
}

void Pipeline::sync() {
  try {
    std::vector<Converted> group;
    for (std::deque<std::vector<Converted>> named; next_to_sync(group, named);) {
      std::set<dev_t> synced;
      if (!group.empty()) {
        for (std::size_t i = 0; marks_ != nullptr && i < marks_->size() && !beside_; ++i) {
          if ((*marks_)[i].shared(settings_.seam)) beside_ = true;
        }
        synced = make_group_durable(group, settings_.seam);
      }
      for (std::vector<Converted>& done : named) {
        make_names_durable(done, synced, settings_.seam);
        finish(done);
      }
      const std::lock_guard<std::mutex> locked(lock_);
      if (stopped_) break;  // dropped as it goes
      if (!group.empty()) {
        durable_.push_back(std::move(group));
        group.clear();
        ++naming_;
        if (durable_.size() == 1) synced_.notify_one();
      }
      if (working_ == 0 && queue_.empty() && handing_) {
        handing_ = false;
        synced_.notify_one();
      }
    }
  } catch (...) {
    stop(std::current_exception());
  }
  const std::lock_guard<std::mutex> locked(lock_);
  handing_ = false;
  synced_.notify_one();
}

std::vector<Converted> Pipeline::next_to_name() {
  std::unique_lock<std::mutex> locked(lock_);
  synced_.wait(locked, [&] { return !durable_.empty() || !handing_ || stopped_; });
  if (stopped_ || durable_.empty()) return {};
  std::vector<Converted> group = std::move(durable_.front());
  durable_.pop_front();
  return group;
}

void Pipeline::name() {
  try {
    for (std::vector<Converted> group; !(group = next_to_name()).empty();) {
      name_group(group, settings_.seam);
      for (const Converted& item : group) {
        if (item.found_in_place) another_run_ = true;
      }
      const std::lock_guard<std::mutex> locked(lock_);
      if (stopped_) break;  // dropped as it goes
      named_.push_back(std::move(group));
      --naming_;
      queued_.notify_one();
    }
  } catch (...) {
    stop(std::current_exception());
  }
}

void Pipeline::finish(std::vector<Converted>& group) {
  std::vector<std::pair<std::size_t, Result>> results;
  results.reserve(group.size());
  for (Converted& item : group) results.emplace_back(item.index, std::move(item.result));
  // Room again only once the group's files and folders are closed.
  group.clear();
  const std::lock_guard<std::mutex> locked(lock_);
  done_files_ += results.size();
  if (held_waits_ != 0 || (room_waits_ > 1 && results.size() > 1)) {
    room_.notify_all();
  } else if (room_waits_ != 0) {
    room_.notify_one();
  }
  add_results(results);
}

void Pipeline::add_results(std::vector<std::pair<std::size_t, Result>>& results) {
  if (results.empty()) return;
  for (auto& [index, result] : results) results_.add(index, std::move(result));
  results.clear();
  if (results_.next_ready()) deliverable_.notify_one();
}

void Pipeline::hand_on(std::vector<std::pair<std::size_t, Result>>& results) {
  const std::lock_guard<std::mutex> locked(lock_);
  add_results(results);
}

void Pipeline::stop(const std::exception_ptr& cause) noexcept {
  const auto stopped = [&] {
    if (!stopped_) stopped_ = cause;
    stopping_ = true;
  };
  try {
    // Removed outside the lock: each converted file removes its hidden
    // name. A deque takes memory as it is made.
    std::vector<Converted> dropped;
    std::deque<std::vector<Converted>> dropped_groups;
    std::deque<std::vector<Converted>> dropped_named;
    const std::lock_guard<std::mutex> locked(lock_);
    stopped();
    dropped.swap(queue_);
    dropped_groups.swap(durable_);
    dropped_named.swap(named_);
    done_files_ += dropped.size();
    for (const std::vector<Converted>& group : dropped_groups) done_files_ += group.size();
    for (const std::vector<Converted>& group : dropped_named) done_files_ += group.size();
    wake_all();
  } catch (...) {
    const std::lock_guard<std::mutex> locked(lock_);
    stopped();
    wake_all();
  }
}

void Pipeline::wake_all() {
  deliverable_.notify_one();
  queued_.notify_one();
  synced_.notify_one();
  room_.notify_all();
  wanted_.notify_all();
}

void Pipeline::join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Pipeline::deliver(const std::function<void(const Task&, Result&)>& deliver,
                       const std::function<void()>& tick) {
  try {
    for (;;) {
      std::unique_lock<std::mutex> locked(lock_);
      deliverable_.wait_for(locked, kTick, [&] { return results_.next_ready() || stopped_; });
      if (stopped_) break;
      std::vector<std::pair<std::size_t, Result>> ready = results_.take();
      const bool all = results_.taken() == tasks_.size();
      locked.unlock();
      for (auto& [i, result] : ready) deliver(tasks_[i], result);
      tick();
      if (all) break;
    }
  } catch (...) {
    stop(std::current_exception());
  }
  join();
  if (stopped_) throw Failure("the batch stopped", cause_of(stopped_));
}

// A batch marks at most this many trees, the first in the order of its
// tasks: each mark holds a descriptor while the batch runs, and two runs
// started on the same trees find each other at the first.
constexpr std::size_t kMarkedTrees = 4;

// Marks the first trees of `tasks`, which has `trees` of them, into
// `marks`; returns whether another run had marked one of them.
bool mark_trees(const TaskList& tasks, std::size_t trees, const FaultSeam* seam,
                std::deque<RunMark>& marks) {
  bool another_run = false;
  std::vector<const Tree*> marked;  // a second mark of one tree would see the first
  for (std::size_t i = 0; i < tasks.size() && marked.size() < std::min(trees, kMarkedTrees); ++i) {
    Tree* const tree = tasks.tree(i);
    if (std::find(marked.begin(), marked.end(), tree) != marked.end()) continue;
    marked.push_back(tree);
    another_run = marks.emplace_back().marked_by_another(*tree, seam) || another_run;
  }
  return another_run;
}

// On XFS and btrfs each file made and each name given takes one lock of
// the file system (XFS: the inode lock of the folder's allocation group;
// btrfs: the root of the file tree), which the naming takes too: more than
// this many workers on small images only queue on it and slow the naming
// (measured with 1,000 and 10,000 images of 10 KiB, -j 1 and 2 the fastest
// on both, the images in the page cache). A large image costs its bytes
// more, and images read from the disk keep their workers waiting off the
// lock: once one is begun, or some of those, every worker takes tasks.
constexpr unsigned kWorkersOnOneLock = 2;

// The workers by default that take small images in a batch into `trees`:
// `jobs`, or fewer where a converted tree is on such a file system.
unsigned small_image_workers(const std::set<Tree*>& trees, unsigned jobs) {
  for (const Tree* tree : trees) {
    const std::uint32_t type = tree->converted.file_system_type();
    if (type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC)
      return std::min(jobs, kWorkersOnOneLock);
  }
  return jobs;
}

// One task, on this thread: the same steps as a batch's, without a thread
// to start or to hand the file over to.
void convert_alone(const Task& task, const BatchSettings& settings,
                   const std::function<void(const Task&, Result&)>& deliver,
                   const std::function<void()>& tick) {
  Result result;
  try {
    std::vector<Converted> group(1);
    if (convert_task(task, settings, group.front())) put_in_place(group, settings.seam);
    result = std::move(group.front().result);
    group.clear();  // the file and its folder closed before it is told
    deliver(task, result);
    tick();
  } catch (...) {
    throw Failure("the batch stopped", cause_of(std::current_exception()));
  }
}

}  // namespace

void convert_all(const TaskList& tasks, const BatchSettings& settings,
                 const std::function<void(const Task&, Result&)>& deliver,
                 const std::function<void()>& tick) {
  if (tasks.empty()) return;
  // A progress line is redrawn by the delivering thread while the file is
  // converted, so a lone file with one shown goes the batch's way.
  const bool alone = tasks.size() == 1 && settings.progress == nullptr;
  const std::set<Tree*> trees = tasks.trees();
  // Taken before the open files are shared out, which counts them.
  std::deque<RunMark> marks;
  const bool another_run =
      !alone && !settings.dry_run && mark_trees(tasks, trees.size(), settings.seam, marks);
  const OpenFilesBudget budget = open_files_budget(settings.jobs, trees.size());
  for (Tree* tree : trees) tree->converted.limit_open_folders(budget.folders_per_tree);
  if (alone) return convert_alone(tasks[0], settings, deliver, tick);
  Pipeline pipeline(tasks, settings, budget.converted);
  if (another_run) pipeline.meet_another_run();
  pipeline.look_for_others(marks);
  // The two committing threads are among those that must fit.
  const unsigned fit = threads_that_fit(budget.workers + 2);
  const unsigned workers = fit > 2 ? fit - 2 : 1;
  const auto started = static_cast<unsigned>(std::clamp<std::size_t>(workers, 1, tasks.size()));
  unsigned taking = started;
  if (settings.small_image_jobs != 0) {
    taking = std::min(started, settings.small_image_jobs);
  } else if (!settings.jobs_given) {
    taking = small_image_workers(trees, started);
  }
  pipeline.start(started, taking);
  pipeline.deliver(deliver, tick);
}

}  // namespace mmconv
