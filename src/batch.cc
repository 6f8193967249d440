#include "batch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "convert_task.h"
#include "group_commit.h"
#include "in_order.h"
#include "open_files.h"

namespace mmconv {
namespace {

// A group is put in place once it holds this many files, or once its first
// has waited this long.
constexpr std::size_t kGroup = 256;
constexpr auto kGather = std::chrono::milliseconds(20);
// What a thread takes of the address space besides its stack: the C
// library's heap of its own (64 MiB reserved on 64-bit systems) and a
// conversion's buffers.
constexpr std::uint64_t kThreadHeap = std::uint64_t{65} << 20;

}  // namespace

unsigned threads_that_fit(unsigned wanted) {
  rlimit space{};
  rlimit stack{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY)
    stack.rlim_cur = 8 << 20;
  std::uint64_t used = 0;
  if (std::FILE* const status = std::fopen("/proc/self/statm", "re")) {
    unsigned long pages = 0;
    if (std::fscanf(status, "%lu", &pages) == 1)
      used = std::uint64_t{pages} * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(status);
  }
  const std::uint64_t left = space.rlim_cur > used ? space.rlim_cur - used : 0;
  const std::uint64_t fit = left / (stack.rlim_cur + kThreadHeap);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, wanted));
}

namespace {

// The results are looked at, and `tick` called, at least this often.
constexpr auto kTick = std::chrono::milliseconds(250);

// The workers, the committing thread and the queues between them.
class Pipeline {
 public:
  Pipeline(const std::vector<Task>& tasks, const BatchSettings& settings, std::size_t converted)
      : tasks_(tasks), settings_(settings), limit_(converted) {}

  // Starts the committing thread and up to `workers` workers: fewer where
  // the system gives no more threads, but at least one.
  void start(unsigned workers);
  // Hands the results on in order until all are delivered or the batch
  // fails; then ends every thread. Throws `Failure` when it failed.
  void deliver(const std::function<void(const Task&, Result&)>& deliver,
               const std::function<void()>& tick);

 private:
  void work();
  void commit();
  // Takes the next group; empty once the workers are done and nothing is left.
  std::vector<Converted> next_group();
  void finish(std::size_t index, Result result);
  // The files a group waits for before the gathering moment is over.
  std::size_t group_size() const { return std::min(kGroup, limit_); }
  // Ends the batch with `cause`: the workers stop taking files and what
  // waits to be put in place is dropped.
  void stop(const std::string& cause);
  void join();

  const std::vector<Task>& tasks_;
  const BatchSettings& settings_;
  const std::size_t limit_;            // converted files held at most, queued or being put in place
  std::atomic<std::size_t> next_{0};   // the next task to take
  std::atomic<bool> stopping_{false};  // set with stopped_, read without the lock
  std::vector<std::thread> threads_;

  std::mutex lock_;  // guards everything below
  // Each wakes only the thread that waits for it: the next result in order
  // or a stop, for the delivering thread; a converted file to start a
  // group, a group's worth, the workers done or a stop, for the committing
  // thread; room for another converted file or a stop, for the workers.
  std::condition_variable deliverable_;
  std::condition_variable queued_;
  std::condition_variable room_;
  InOrder<Result> results_;       // results, until delivered
  std::vector<Converted> queue_;  // converted files waiting for a group
  std::size_t held_ = 0;          // converted files queued or being put in place
  unsigned working_ = 0;          // workers not yet done
  std::string stopped_;           // why the batch ended early, or ""
};

// Why an exception ended a thread's work.
std::string cause_of(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void Pipeline::start(unsigned workers) {
  working_ = workers;
  threads_.reserve(workers + 1);
  try {
    threads_.emplace_back([this] { commit(); });
  } catch (const std::system_error& e) {
    throw Failure("cannot start a thread", e.code().value());
  }
  unsigned started = 0;
  try {
    for (; started < workers; ++started) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    const std::lock_guard<std::mutex> locked(lock_);
    working_ -= workers - started;
    if (started == 0) {
      stopped_ = Failure("cannot start a thread", e.code().value()).what();
      stopping_ = true;
    }
    queued_.notify_all();
    deliverable_.notify_all();
  }
}

void Pipeline::work() {
  try {
    for (std::size_t i; (i = next_++) < tasks_.size();) {
      if (stopping_) break;
      Converted item;
      item.index = i;
      if (!convert_task(tasks_[i], settings_, item)) {
        finish(i, std::move(item.result));
        continue;
      }
      std::unique_lock<std::mutex> locked(lock_);
      room_.wait(locked, [&] { return held_ < limit_ || !stopped_.empty(); });
      if (!stopped_.empty()) break;
      ++held_;
      queue_.push_back(std::move(item));
      if (queue_.size() == 1 || queue_.size() == group_size()) queued_.notify_one();
    }
  } catch (...) {
    stop(cause_of(std::current_exception()));
  }
  const std::lock_guard<std::mutex> locked(lock_);
  if (--working_ == 0) queued_.notify_one();
}

std::vector<Converted> Pipeline::next_group() {
  std::unique_lock<std::mutex> locked(lock_);
  queued_.wait(locked, [&] { return !queue_.empty() || working_ == 0; });
  // A sync costs about the same for one file as for many: a moment to
  // gather more, unless there are enough or no more will come.
  queued_.wait_for(locked, kGather, [&] {
    return queue_.size() >= group_size() || working_ == 0 || !stopped_.empty();
  });
  std::vector<Converted> group = std::move(queue_);
  queue_.clear();
  return group;
}

void Pipeline::commit() {
  try {
    for (std::vector<Converted> group; !(group = next_group()).empty();) {
      put_in_place(group, settings_.seam);
      std::vector<std::pair<std::size_t, Result>> results;
      results.reserve(group.size());
      for (Converted& item : group) results.emplace_back(item.index, std::move(item.result));
      // Room again only once the group's files and folders are closed.
      group.clear();
      const std::lock_guard<std::mutex> locked(lock_);
      held_ -= results.size();
      room_.notify_all();
      for (auto& [index, result] : results) results_.add(index, std::move(result));
      if (results_.next_ready()) deliverable_.notify_one();
    }
  } catch (...) {
    stop(cause_of(std::current_exception()));
  }
}

void Pipeline::finish(std::size_t index, Result result) {
  const std::lock_guard<std::mutex> locked(lock_);
  results_.add(index, std::move(result));
  if (results_.next_ready()) deliverable_.notify_one();
}

void Pipeline::stop(const std::string& cause) {
  std::vector<Converted> dropped;  // removed outside the lock
  const std::lock_guard<std::mutex> locked(lock_);
  if (stopped_.empty()) stopped_ = cause;
  stopping_ = true;
  dropped.swap(queue_);
  held_ -= dropped.size();
  deliverable_.notify_all();
  queued_.notify_all();
  room_.notify_all();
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
      deliverable_.wait_for(locked, kTick,
                            [&] { return results_.next_ready() || !stopped_.empty(); });
      if (!stopped_.empty()) break;
      std::vector<std::pair<std::size_t, Result>> ready = results_.take();
      const bool all = results_.taken() == tasks_.size();
      locked.unlock();
      for (auto& [i, result] : ready) deliver(tasks_[i], result);
      tick();
      if (all) break;
    }
  } catch (...) {
    stop(cause_of(std::current_exception()));
  }
  join();
  if (!stopped_.empty()) throw Failure("the batch stopped", stopped_);
}

}  // namespace

void convert_all(const std::vector<Task>& tasks, const BatchSettings& settings,
                 const std::function<void(const Task&, Result&)>& deliver,
                 const std::function<void()>& tick) {
  if (tasks.empty()) return;
  std::set<Tree*> trees;
  for (const Task& task : tasks) trees.insert(task.tree);
  const OpenFilesBudget budget = open_files_budget(settings.jobs, trees.size());
  for (Tree* tree : trees) tree->converted.limit_open_folders(budget.folders_per_tree);
  Pipeline pipeline(tasks, settings, budget.converted);
  // The committing thread is one of those that must fit.
  const unsigned fit = threads_that_fit(budget.workers + 1);
  pipeline.start(static_cast<unsigned>(std::clamp<std::size_t>(fit - 1, 1, tasks.size())));
  pipeline.deliver(deliver, tick);
}

}  // namespace mmconv
