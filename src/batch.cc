#include "batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "conversion.h"
#include "conversion_state.h"
#include "header.h"

namespace mmconv {
namespace {

// A lease is asked for only to learn whether anyone writes the file; were a
// writer to open it in that instant, the notice comes as this signal,
// which is ignored by default.
constexpr int kLeaseSignal = SIGURG;

// Whether some process holds the image open for writing: a read lease is
// refused then. Where leases cannot be had, no one is taken to write it.
bool held_for_writing(const File& image) {
  const int fd = image.descriptor();
  if (::fcntl(fd, F_SETSIG, kLeaseSignal) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

// The folder of a path below a tree's top ("" for the top) and its last
// name.
std::pair<std::string, std::string> folder_and_name(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// A group is put in place once it holds this many files, or once its first
// has waited this long.
constexpr std::size_t kGroup = 256;
constexpr auto kGather = std::chrono::milliseconds(20);

// A file converted, waiting for its group to be put in place.
struct Converted {
  std::size_t index;
  ConvertedFile file;
  Identity folder;  // its file system, for the sync of its data, and its folder
  Result result;
};

class Run {
 public:
  Run(const std::vector<Task>& tasks, const BatchSettings& settings, std::size_t budget)
      : tasks_(tasks), settings_(settings), limit_(std::max<std::size_t>(budget, 1)) {}

  void go(const std::function<void(const Task&, Result&)>& deliver,
          const std::function<void()>& tick) {
    const unsigned workers =
        static_cast<unsigned>(std::clamp<std::size_t>(settings_.jobs, 1, tasks_.size()));
    working_ = workers;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    threads.emplace_back([this] { commit(); });
    for (std::size_t next = 0; next < tasks_.size();) {
      std::unique_lock<std::mutex> locked(lock_);
      changed_.wait_for(locked, std::chrono::milliseconds(250),
                        [&] { return finished_.count(next) != 0; });
      std::vector<std::pair<std::size_t, Result>> ready;
      for (auto found = finished_.find(next); found != finished_.end();
           found = finished_.find(++next)) {
        ready.emplace_back(next, std::move(found->second));
        finished_.erase(found);
      }
      locked.unlock();
      for (auto& [i, result] : ready) deliver(tasks_[i], result);
      tick();
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void work() {
    for (std::size_t i; (i = next_++) < tasks_.size();) convert_one(i);
    const std::lock_guard<std::mutex> locked(lock_);
    --working_;
    changed_.notify_all();
  }

  void finish(std::size_t i, Result result) {
    const std::lock_guard<std::mutex> locked(lock_);
    finished_.emplace(i, std::move(result));
    changed_.notify_all();
  }

  void convert_one(std::size_t i) {
    const Task& task = tasks_[i];
    const std::string image_name = task.tree->image(task.relative);
    ConvertedTree& tree = task.tree->converted;
    const auto [folder, name] = folder_and_name(task.relative);
    ConversionState state;
    Result result;
    try {
      state.input = open_input(image_name, nullptr);
      const Version image = state.input.version();
      if (settings_.leave_busy && held_for_writing(state.input)) {
        result.outcome = Outcome::busy;
        return finish(i, std::move(result));
      }
      if (up_to_date(state, task, folder, name, image)) {
        result.outcome = Outcome::up_to_date;
        return finish(i, std::move(result));
      }
      if (settings_.dry_run) {
        result.outcome = Outcome::pending;
        return finish(i, std::move(result));
      }
      state.output =
          ConvertedFile::prepare_in(open_folder(task, folder, true), tree.shown(folder) + "/", name,
                                    ConvertedFile::Links::refused, image_name, image, nullptr);
      convert(state, [&](const std::string& report) {
        if (settings_.report) result.report = image_name + "\n" + report;
      });
      // The quick check of the next run compares this time.
      state.output.set_modified(image.modified_ns);
      result.bytes = static_cast<std::uint64_t>(image.size);
      struct stat st {};
      if (::fstat(state.output.folder(), &st) != 0) throw Failure(state.output.target(), errno);
      std::unique_lock<std::mutex> locked(lock_);
      room_.wait(locked, [&] { return converted_.size() < limit_; });
      converted_.push_back({i, std::move(state.output), {st.st_dev, st.st_ino}, std::move(result)});
      changed_.notify_all();
      return;
    } catch (const ImageChanged& changed) {
      result.message = changed.what();
      result.changed = true;
    } catch (const std::bad_alloc&) {
      result.message = image_name + ": out of memory";
    } catch (const std::exception& e) {
      result.message = e.what();
    }
    if (const std::string problem = state.output.discard(); !problem.empty())
      result.message += "; " + problem;
    result.outcome = Outcome::failed;
    result.report.clear();
    finish(i, std::move(result));
  }

  // The folder of the task's converted file, open, made if `make`; -1
  // where it does not exist and is not to be made.
  static int open_folder(const Task& task, const std::string& folder, bool make) {
    try {
      return task.tree->converted.open_folder(folder, make);
    } catch (const Failure& failure) {
      throw Failure(task.tree->converted.shown(task.relative),
                    "cannot be made in " + std::string(failure.what()));
    }
  }

  static bool up_to_date(ConversionState& state, const Task& task, const std::string& folder,
                         const std::string& name, const Version& image) {
    const int fd = open_folder(task, folder, false);
    if (fd < 0) return false;
    struct stat copy {};
    const bool found = ::fstatat(fd, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(fd);
    if (!found || !S_ISREG(copy.st_mode) || nanoseconds(copy.st_mtim) != image.modified_ns)
      return false;
    read_header(state);
    return converted_size(state) == static_cast<std::uint64_t>(copy.st_size);
  }

  // The committing thread: each group in turn, until the workers are done.
  void commit() {
    for (;;) {
      std::unique_lock<std::mutex> locked(lock_);
      changed_.wait(locked, [&] { return !converted_.empty() || working_ == 0; });
      if (converted_.empty()) return;
      // A sync costs about the same for one file as for many: a moment to
      // gather more, unless there are enough or no more will come.
      changed_.wait_for(locked, kGather, [&] {
        return converted_.size() >= std::min(kGroup, limit_) || working_ == 0;
      });
      std::vector<Converted> group = std::move(converted_);
      converted_.clear();
      room_.notify_all();
      locked.unlock();
      put_in_place(group);
      for (Converted& item : group) finish(item.index, std::move(item.result));
    }
  }

  static void fail(Converted& item, const std::string& message) {
    item.result.outcome = Outcome::failed;
    item.result.message = message;
    item.result.report.clear();
    item.file.discard();
  }

  void put_in_place(std::vector<Converted>& group) {
    for (Converted& item : group) item.result.outcome = Outcome::converted;
    make_durable(group);
    for (Converted& item : group) {
      if (item.result.outcome != Outcome::converted) continue;
      try {
        item.file.name();
      } catch (const ImageChanged& changed) {
        fail(item, changed.what());
        item.result.changed = true;
      } catch (const Failure& failure) {
        fail(item, failure.what());
      }
    }
    make_names_durable(group);
    // What a killed run left beside the files now in place.
    for (Converted& item : group) {
      if (item.result.outcome != Outcome::converted) continue;
      const Task& task = tasks_[item.index];
      const auto [folder, name] = folder_and_name(task.relative);
      task.tree->converted.remove_leftovers(folder, item.file.folder(), name, nullptr);
    }
  }

  // One syncfs for each file system; where it fails, each file's own sync
  // tells which of them failed.
  static void make_durable(std::vector<Converted>& group) {
    std::map<dev_t, int> file_systems;
    for (const Converted& item : group)
      file_systems.emplace(item.folder.device, item.file.descriptor());
    for (const auto& [device, fd] : file_systems) {
      if (system_call(nullptr, Operation::sync, [fd = fd] { return ::syncfs(fd); }) == 0) continue;
      for (Converted& item : group) {
        if (item.folder.device != device) continue;
        try {
          item.file.make_durable();
        } catch (const Failure& failure) {
          fail(item, failure.what());
        }
      }
    }
  }

  // Each folder synced once, and those that hold a folder made for the
  // group.
  void make_names_durable(std::vector<Converted>& group) {
    std::map<Identity, std::vector<Converted*>> folders;
    for (Converted& item : group) {
      if (item.result.outcome == Outcome::converted) folders[item.folder].push_back(&item);
    }
    std::map<ConvertedTree*, std::string> grown_failed;
    for (Converted& item : group) {
      ConvertedTree* const tree = &tasks_[item.index].tree->converted;
      for (const int fd : tree->take_grown_folders()) {
        if (system_call(nullptr, Operation::sync_folder, [fd] { return ::fsync(fd); }) != 0)
          grown_failed[tree] = std::strerror(errno);
        ::close(fd);
      }
    }
    for (auto& [identity, items] : folders) {
      std::string cause;
      try {
        items.front()->file.make_name_durable();
      } catch (const Failure& failure) {
        cause = failure.cause();
      }
      for (Converted* item : items) {
        const auto grown = grown_failed.find(&tasks_[item->index].tree->converted);
        if (cause.empty() && grown != grown_failed.end())
          cause = "in place, but a folder above it could not be made durable: " + grown->second;
        if (!cause.empty()) fail(*item, item->file.target() + ": " + cause);
      }
    }
  }

  const std::vector<Task>& tasks_;
  const BatchSettings& settings_;
  std::mutex lock_;
  std::condition_variable changed_;  // a result, a converted file, or a worker done
  std::condition_variable room_;     // room for another converted file
  std::unordered_map<std::size_t, Result> finished_;  // by task, until delivered
  std::vector<Converted> converted_;
  const std::size_t limit_;  // converted files held at most
  std::atomic<std::size_t> next_{0};
  unsigned working_ = 0;
};

// How many files of their own the batches may hold open, from the limit
// on open files (raised first to what the system allows); also lowers
// `jobs` where the limit is very low.
std::size_t open_files_budget(unsigned& jobs, std::size_t trees) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Besides the converted files: the standard streams and a few more, the
  // folders each tree keeps open, and for each worker an image, a file and
  // its folder.
  const std::size_t open_max = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
  const std::size_t fixed = 32 + 17 * trees;
  const std::size_t left = open_max > fixed ? open_max - fixed : 0;
  jobs =
      static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(left / 5, 1)));
  const std::size_t spare = left > 3 * std::size_t{jobs} ? left - 3 * std::size_t{jobs} : 0;
  // A file and its folder each; more at once would only wait on the disk.
  return std::clamp<std::size_t>(spare / 2, 1, 1024);
}

}  // namespace

void convert_all(const std::vector<Task>& tasks, const BatchSettings& settings,
                 const std::function<void(const Task&, Result&)>& deliver,
                 const std::function<void()>& tick) {
  if (tasks.empty()) return;
  unsigned jobs = settings.jobs;
  std::size_t trees = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (i == 0 || tasks[i].tree != tasks[i - 1].tree) ++trees;
  const std::size_t budget = open_files_budget(jobs, trees);
  BatchSettings adjusted = settings;
  adjusted.jobs = jobs;
  Run(tasks, adjusted, budget).go(deliver, tick);
}

}  // namespace mmconv
