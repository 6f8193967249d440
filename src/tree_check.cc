#include "tree_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "batch.h"
#include "copy_check.h"
#include "in_order.h"
#include "open_files.h"
#include "output.h"
#include "signals.h"
#include "tree_driver.h"
#include "tree_tasks.h"
#include "walk.h"

namespace mmconv {
namespace {

using Clock = std::chrono::steady_clock;

// One tree's side of the check.
struct Side {
  Tree* tree = nullptr;
  std::unordered_set<std::string> images;  // below the top, those of the part
  std::vector<std::string> unwalked;       // folders of images not read or not entered
  std::vector<std::string> copies;         // in the converted tree, below its top
  std::vector<std::string> failures;       // of reading the converted tree
  bool out_of_memory = false;              // its reading stopped for want of memory

  // Whether `copy` has no image: in the part, and not below a folder whose
  // images are not known.
  bool orphan(const std::string& copy, const Part& part) const {
    if (images.count(copy) != 0 || !part.takes(copy)) return false;
    return std::none_of(unwalked.begin(), unwalked.end(), [&](const std::string& folder) {
      return copy != folder && is_within(copy, folder);
    });
  }
};

// Whether `path` names now what the walk takes for an image: one made
// after its folder was read was not walked, and its copy is no orphan.
bool is_image_now(const std::string& path, const FaultSeam* seam) {
  const PathAt at(path, seam);
  struct stat st {};
  return at.reached() && ::fstatat(at.folder(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

int open_below(int at, const std::string& name, const FaultSeam* seam) {
  return system_call(seam, Operation::open, [&] {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
}

bool identity_of(int fd, Identity& identity, const FaultSeam* seam) {
  struct stat st {};
  if (system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); }) != 0) return false;
  identity = mmconv::identity_of(st);
  return true;
}

// The files of the converted tree of `side` that count as copies, into
// `side.copies`, in tree order, and the folders that cannot be read into
// `side.failures`. Each folder is opened from the one that holds it,
// never through a link, and one is open at a time: each is found again
// from its subfolder's "..", or else from the top, one name at a time.
class CopyLister {
 public:
  CopyLister(Side& side, const FaultSeam* seam)
      : side_(side), converted_(side.tree->converted), seam_(seam) {}

  void run() {
    int fd = -1;
    try {
      fd = own_folder("");
    } catch (const Failure& failure) {
      // A link or a file in its place holds no copies, as one below it
      // would not: each copy differs, said as it is checked. A name too
      // long cannot be there: each copy fails, said as it is checked.
      if (failure.cause() != kLinkNotFollowed && failure.cause() != kNotAFolder &&
          failure.error() != ENAMETOOLONG)
        side_.failures.emplace_back(failure.what());
      return;
    }
    if (fd < 0) return;  // none: each copy is missing
    if (!enter(fd, "")) {
      ::close(fd);
      return;
    }
    while (fd >= 0 && !levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        levels_.pop_back();
        if (!levels_.empty()) {
          fd = back_to(fd, levels_.back());
        } else {
          ::close(fd);
          fd = -1;
        }
        continue;
      }
      // Copies: `levels_` may grow.
      const std::string name = level.names[level.next].first;
      const unsigned char type = level.names[level.next++].second;
      const std::string path = path_below(level.path, name);
      bool is_folder = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (system_call(seam_, Operation::status, [&] {
              return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
          if (errno != ENOENT) fail(path, std::strerror(errno));
          continue;
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      if (!is_folder) {
        if (is_image_name(name)) side_.copies.push_back(path);
        continue;
      }
      const int sub = open_below(fd, name, seam_);
      if (sub < 0) {
        // Removed, or made a link or a file, since the folder was read.
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) fail(path, std::strerror(errno));
        continue;
      }
      if (enter(sub, path)) {
        ::close(fd);
        fd = sub;
      } else {
        ::close(sub);
      }
    }
  }

 private:
  struct Level {
    Identity self;
    FolderNames names;
    std::size_t next = 0;
    std::string path;  // below the top
  };

  void fail(const std::string& path, const std::string& why) {
    side_.failures.push_back(converted_.shown(path) + ": " + why);
  }

  bool enter(int fd, const std::string& path) {
    Level level;
    level.path = path;
    if (!identity_of(fd, level.self, seam_)) {
      fail(path, std::strerror(errno));
      return false;
    }
    try {
      level.names = names_in(fd, seam_);
    } catch (const Failure& failure) {
      fail(path, failure.cause());
      return false;
    }
    levels_.push_back(std::move(level));
    return true;
  }

  // The folder `relative` of the converted tree on a descriptor of its
  // own, which the lister closes; -1 where there is none.
  int own_folder(const std::string& relative) {
    const SharedFolder folder = converted_.open_folder(relative, false, seam_);
    if (!folder) return -1;
    const int fd = system_call(seam_, Operation::open,
                               [&] { return ::fcntl(folder->fd, F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) throw Failure(converted_.shown(relative), errno);
    return fd;
  }

  // The folder of `level` open again from its subfolder open as `sub`
  // (closed), or from the top where that is no longer it; -1, said, when
  // it cannot be found again.
  int back_to(int sub, const Level& level) {
    int fd = system_call(seam_, Operation::open,
                         [&] { return ::openat(sub, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    ::close(sub);
    Identity identity;
    if (fd >= 0 && identity_of(fd, identity, seam_) && identity == level.self) return fd;
    if (fd >= 0) ::close(fd);
    try {
      fd = own_folder(level.path);
    } catch (const Failure&) {
      fd = -1;
    }
    if (fd >= 0 && identity_of(fd, identity, seam_) && identity == level.self) return fd;
    if (fd >= 0) ::close(fd);
    fail(level.path, "moved while it was read: not read further");
    return -1;
  }

  Side& side_;
  ConvertedTree& converted_;
  const FaultSeam* seam_;
  std::vector<Level> levels_;
};

// What the check of one copy found.
struct Checked {
  Verdict verdict = Verdict::matches;
  bool failed = false;
  std::string line;  // said: on standard output, or for a failure on standard error
};

Checked check_copy(const Task& task, const FaultSeam* seam) {
  const std::string image = task.tree->image(task.relative);
  const std::string shown = task.tree->converted.shown(task.relative);
  const auto [folder, name] = split_path(task.relative);
  Checked checked;
  try {
    // The image first: one that cannot be converted is said as such,
    // whatever its copy is.
    Expected expected = expect(image, seam);
    SharedFolder held;
    try {
      held = task.tree->converted.open_folder(folder, false, seam);
    } catch (const Failure& failure) {
      if (failure.cause() != kLinkNotFollowed && failure.cause() != kNotAFolder)
        throw Failure(shown, "cannot be read in " + std::string(failure.what()));
      checked.verdict = Verdict::differs;
      checked.line = shown + ": differs: " + failure.what();
      return checked;
    }
    const int fd = held ? held->fd : -1;
    const Comparison comparison = compare_copy(expected, fd, name, shown, seam);
    // Bytes read before a change of the image and after it may be those of
    // no version of it: what they matched, or not, says nothing.
    if (comparison.verdict != Verdict::missing) {
      const std::string why =
          image_change(expected.state.input.version(), version_of(image, seam), "checked");
      if (!why.empty()) throw Failure(image, why);
    }
    checked.verdict = comparison.verdict;
    if (comparison.verdict != Verdict::matches) checked.line = shown + ": " + comparison.said;
    return checked;
  } catch (const std::bad_alloc&) {
    throw;  // no image's fault: the check stops
  } catch (const std::exception& e) {
    checked.line = e.what();
  }
  checked.failed = true;
  return checked;
}

// The copies checked by workers, handed back in the order of the tasks.
class Checker {
 public:
  Checker(const std::vector<Task>& tasks, const FaultSeam* seam) : tasks_(tasks), seam_(seam) {}
  // The workers stop at their next copy where the results are no longer
  // taken.
  ~Checker() {
    next_ = tasks_.size();
    join();
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts up to `workers` workers: fewer where the system gives no more
  // threads; none means the caller checks every copy as it delivers.
  void start(unsigned workers) {
    try {
      while (threads_.size() < workers) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }

  // Hands each result to `deliver` in order, a run of them at a time.
  // Throws `Failure` where a worker could not go on (out of memory), once
  // every worker has ended.
  void deliver(const std::function<void(const std::vector<Checked>&)>& deliver) {
    if (threads_.empty()) {
      for (const Task& task : tasks_) deliver({check_copy(task, seam_)});
      return;
    }
    for (std::size_t delivered = 0; delivered < tasks_.size();) {
      std::vector<Checked> ready;
      {
        std::unique_lock<std::mutex> locked(lock_);
        ready_.wait(locked, [&] { return results_.next_ready() || stopped_; });
        if (stopped_) break;
        for (auto& [index, checked] : results_.take()) ready.push_back(std::move(checked));
      }
      delivered += ready.size();
      deliver(ready);
    }
    join();
    if (stopped_) throw Failure("the check stopped", cause_of(stopped_));
  }

 private:
  void work() {
    try {
      for (std::size_t i; (i = next_++) < tasks_.size();) {
        Checked checked = check_copy(tasks_[i], seam_);
        const std::lock_guard<std::mutex> locked(lock_);
        results_.add(i, std::move(checked));
        if (results_.next_ready()) ready_.notify_one();
      }
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // Nothing here takes memory: it is a thread's last step, out of memory
  // as often as not.
  void stop(const std::exception_ptr& cause) noexcept {
    next_ = tasks_.size();
    const std::lock_guard<std::mutex> locked(lock_);
    if (!stopped_) stopped_ = cause;
    ready_.notify_one();
  }

  void join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  const std::vector<Task>& tasks_;
  const FaultSeam* seam_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
  std::mutex lock_;  // guards results_ and stopped_
  std::condition_variable ready_;
  InOrder<Checked> results_;
  std::exception_ptr stopped_;  // why a worker could not go on, or null
};

void say(const std::string& message) { complain(stderr, "mmconv-tree", message); }

int check_all(const std::vector<std::unique_ptr<Tree>>& trees, const TreeOptions& options,
              const FaultSeam* seam) {
  const Clock::time_point start = Clock::now();
  const Part part{options.part, options.parts};
  std::vector<Side> sides(trees.size());
  std::vector<Task> tasks;
  std::vector<std::string> failures;
  Walked walked;  // a folder in two trees, or twice in one, is walked once
  for (std::size_t i = 0; i < trees.size(); ++i) {
    Side& side = sides[i];
    side.tree = trees[i].get();
    WalkVisitor visitor;
    std::size_t images = 0;  // of every part
    bool uncounted = false;  // some folder unread or walked already, as a run counts them
    visitor.image = [&](const std::string& image) {
      ++images;
      if (!part.takes(image)) return;
      tasks.push_back({side.tree, image});
      side.images.insert(image);
    };
    visitor.problem = [&](const std::string& folder, const std::string& why,
                          WalkVisitor::Missed missed) {
      const std::string line = side.tree->image(folder) + ": " + why;
      if (missed == WalkVisitor::Missed::unread) {
        failures.push_back(line);
      } else {
        say(line);
      }
      if (may_hide_images(missed)) uncounted = true;
      side.unwalked.push_back(folder);
    };
    try {
      walk(side.tree->top, "", visitor, walked, seam);
      if (images == 0 && !uncounted) say(no_image_note(side.tree->top));
    } catch (const Failure& failure) {
      failures.emplace_back(failure.what());
      side.unwalked.emplace_back("");
    }
  }

  const OpenFilesBudget budget = open_files_budget(options.jobs, trees.size());
  for (const auto& tree : trees) tree->converted.limit_open_folders(budget.folders_per_tree);
  // The converted trees are listed meanwhile, by a thread of their own
  // where there is one to be had.
  const auto list_copies = [&] {
    for (Side& side : sides) {
      try {
        CopyLister(side, seam).run();
      } catch (const std::bad_alloc&) {
        side.out_of_memory = true;  // the check stops once the lister has ended
      }
    }
  };
  struct Lister {
    std::thread thread;
    ~Lister() {
      if (thread.joinable()) thread.join();
    }
  } lister;
  try {
    lister.thread = std::thread(list_copies);
  } catch (const std::system_error&) {
    list_copies();
  }
  Checker checker(tasks, seam);
  // The lister is one of the threads that must fit.
  const unsigned fit = threads_that_fit(budget.workers + 1);
  checker.start(static_cast<unsigned>(std::min<std::size_t>(std::max(fit - 1, 1U), tasks.size())));

  std::size_t matching = 0;
  std::size_t differing = 0;
  std::size_t missing = 0;
  std::size_t orphaned = 0;
  int write_error = 0;
  // Standard output, until a write to it fails; a reader that has gone
  // ends the process by SIGPIPE, as for any command in a pipe.
  const auto print = [&](const std::string& text) {
    if (write_error != 0 || text.empty()) return;
    write_error = write_all(1, text, seam);
    if (write_error == EPIPE) end_by(SIGPIPE);
  };
  checker.deliver([&](const std::vector<Checked>& ready) {
    std::string text;
    for (const Checked& checked : ready) {
      if (checked.failed) {
        failures.push_back(checked.line);
        continue;
      }
      switch (checked.verdict) {
        case Verdict::matches:
          ++matching;
          break;
        case Verdict::differs:
          ++differing;
          break;
        case Verdict::missing:
          ++missing;
          break;
      }
      if (!checked.line.empty()) text += escaped(checked.line) + "\n";
    }
    print(text);
  });
  if (lister.thread.joinable()) lister.thread.join();
  for (const Side& side : sides) {
    if (side.out_of_memory) throw Failure("the check stopped", "out of memory");
  }

  for (const Side& side : sides) {
    std::string text;
    for (const std::string& copy : side.copies) {
      if (!side.orphan(copy, part) || is_image_now(side.tree->image(copy), seam)) continue;
      ++orphaned;
      text += escaped(side.tree->converted.shown(copy) + ": orphaned: no image " +
                      side.tree->image(copy)) +
              "\n";
    }
    print(text);
    failures.insert(failures.end(), side.failures.begin(), side.failures.end());
  }
  for (const std::string& failure : failures) say(failure);
  char summary[200];
  std::snprintf(summary, sizeof summary,
                "%zu matching, %zu differing, %zu missing, %zu orphaned, %zu failed, %.2f s",
                matching, differing, missing, orphaned, failures.size(),
                std::chrono::duration<double>(Clock::now() - start).count());
  say(summary);
  if (write_error != 0) {
    say(Failure("write error", write_error).what());
    return kTreeUsage;
  }
  return matching == tasks.size() && orphaned == 0 && failures.empty() ? kTreeConverted
                                                                       : kTreeFailed;
}

}  // namespace

int check_trees(const std::vector<std::unique_ptr<Tree>>& trees, const TreeOptions& options,
                const FaultSeam* seam) {
  // Want of memory stops the check wherever it is met, here or where no
  // worker could be started and the copies are checked here, as it does
  // in a worker.
  try {
    return check_all(trees, options, seam);
  } catch (const std::bad_alloc&) {
    throw Failure("the check stopped", "out of memory");
  }
}

}  // namespace mmconv
