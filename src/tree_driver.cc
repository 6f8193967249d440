#include "tree_driver.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "batch.h"
#include "file.h"
#include "signals.h"
#include "walk.h"
#include "watch.h"

namespace mmconv {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  unsigned jobs = 0;
  bool report = false;
  bool dry_run = false;
  bool watch = false;
  unsigned part = 1;
  unsigned parts = 1;
  std::vector<std::string> dirs;
};

unsigned processors_available() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

// Reads K/N, 1 <= K <= N, into `part` and `parts`; "" or why not.
std::string read_part(const std::string& text, unsigned& part, unsigned& parts) {
  const std::size_t slash = text.find('/');
  const auto number = [](const std::string& digits, unsigned& value) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    value = static_cast<unsigned>(std::stoul(digits));
    return true;
  };
  if (slash == std::string::npos || !number(text.substr(0, slash), part) ||
      !number(text.substr(slash + 1), parts) || part < 1 || part > parts) {
    return "--part takes K/N, two whole numbers with 1 <= K <= N, not '" + text + "'";
  }
  return "";
}

// Fills `options` from the command line; returns an exit status when the
// run ends there (help, version, a usage error), or -1.
int parse(int argc, const char* const* argv, Options& options) {
  CLI::App app{
      "Converts every image file (*.im) under each DIR into the same path under SUN_ + DIR's "
      "name, beside DIR, as mmconv converts one, skipping those whose copy is up to date.",
      "mmconv-tree"};
  app.set_version_flag("--version", "mmconv-tree " MMCONV_VERSION);
  app.add_option("-j,--jobs", options.jobs,
                 "Files converted at once (default: the processors this process may use)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--report", options.report,
               "Print each converted file's report on standard output, as mmconv prints it");
  CLI::Option* dry_run =
      app.add_flag("-n,--dry-run", options.dry_run, "List the files that would be converted");
  std::string part;
  app.add_option("--part", part,
                 "K/N: take only the files that fall to part K of N, by a fixed hash of their "
                 "path below DIR, so that N tasks share the trees");
  app.add_flag("--watch", options.watch,
               "After converting, go on converting the files that are finished in the trees")
      ->excludes(dry_run);
  app.add_option("DIR", options.dirs, "Folders of image files")->required();
  try {
    app.parse(argc, argv);
    if (!part.empty()) {
      if (const std::string why = read_part(part, options.part, options.parts); !why.empty())
        throw CLI::ValidationError(why);
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "mmconv-tree: %s\nTry 'mmconv-tree --help' for more information.\n",
                 e.what());
    return kTreeUsage;
  }
  if (options.jobs == 0) options.jobs = processors_available();
  return -1;
}

void complain(const std::string& message) {
  std::fprintf(stderr, "mmconv-tree: %s\n", escaped(message).c_str());
}

// Writes all of `text` to standard output; a reader that has gone ends the
// process by SIGPIPE, as for any command in a pipe. Returns the errno
// value of a write that failed otherwise, or 0.
int put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) end_by(SIGPIPE);
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// DIR as given, and its converted tree: SUN_ and DIR's last name, beside
// it. For a DIR named by "." or "..", the name is its real one. Throws
// `Failure` for a DIR that cannot be read.
std::unique_ptr<Tree> locate(const std::string& dir) {
  std::string top = dir;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  const auto split = [](const std::string& path, std::string& holder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    holder = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  };
  std::string holder, name;
  split(top, holder, name);
  if (name.empty() || name == "." || name == "..") {
    char* const real = ::realpath(top.c_str(), nullptr);
    if (real == nullptr) throw Failure(dir, errno);
    const std::string canonical = real;
    std::free(real);
    split(canonical, holder, name);
    if (name.empty()) throw Failure(dir, "the root folder has no name to put after SUN_");
  }
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure(dir, errno);
  ::close(fd);
  const std::string converted = "SUN_" + name;
  const std::string shown =
      holder.empty() ? converted : (holder == "/" ? holder : holder + "/") + converted;
  return std::unique_ptr<Tree>(new Tree{top, {holder, converted, shown}});
}

// One line on a terminal's standard error, redrawn a few times a second.
class Progress {
 public:
  explicit Progress(Clock::time_point start) : start_(start), shown_(::isatty(2) == 1) {}

  void draw(std::size_t done, std::size_t all, std::uint64_t bytes) {
    const Clock::time_point now = Clock::now();
    if (!shown_ || now - drawn_ < std::chrono::milliseconds(250)) return;
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    if (all == 0) {  // watching
      std::snprintf(line, sizeof line, "\rmmconv-tree: %zu converted, watching\x1b[K", done);
    } else {
      const double left =
          done == 0 ? 0 : seconds * static_cast<double>(all - done) / static_cast<double>(done);
      const auto minutes = static_cast<unsigned long>(left) / 60;
      std::snprintf(line, sizeof line,
                    "\rmmconv-tree: %zu of %zu files, %.1f MB/s, %lu:%02lu left\x1b[K", done, all,
                    seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0, minutes,
                    static_cast<unsigned long>(left) % 60);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_line_ = true;
  }

  void clear() {
    if (drawn_line_) std::fputs("\r\x1b[K", stderr);
    drawn_line_ = false;
  }

 private:
  Clock::time_point start_;
  Clock::time_point drawn_{};
  bool shown_;
  bool drawn_line_ = false;
};

class TreeRun {
 public:
  TreeRun(const Options& options, std::vector<std::unique_ptr<Tree>> trees)
      : options_(options), trees_(std::move(trees)), start_(Clock::now()), progress_(start_) {
    settings_.jobs = options.jobs;
    settings_.report = options.report;
    settings_.dry_run = options.dry_run;
    // Watched from before the first walk: what is finished during the
    // sweep is told too.
    if (options.watch) watch_ = new Watch;  // lives until the process ends
    settings_.leave_busy = options.watch;
  }

  int sweep() {
    std::vector<Task> tasks;
    Walked walked;  // a folder in two trees, or twice in one, is walked once
    for (const auto& tree : trees_) find(*tree, "", tasks, walked);
    all_ = tasks.size();
    convert(tasks);
    progress_.clear();
    for (const std::string& failure : failures_) complain(failure);
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (write_error_ != 0) complain(Failure("write error", write_error_).what());
    std::fprintf(stderr, "mmconv-tree: %zu %s, %zu up to date, %zu failed, %.2f s\n",
                 options_.dry_run ? pending_ : converted_,
                 options_.dry_run ? "to convert" : "converted", up_to_date_, failures_.size(),
                 seconds);
    if (write_error_ != 0) return kTreeUsage;
    return failures_.empty() ? kTreeConverted : kTreeFailed;
  }

  [[noreturn]] void watch() {
    all_ = 0;
    for (;;) {
      std::string sweep;
      const std::set<Watch::Name> names = watch_->next(sweep);
      std::vector<Task> tasks;
      if (!sweep.empty()) {
        complain(sweep + ": sweeping every tree again");
        watch_->begin_sweep();
        Walked walked;
        for (const auto& tree : trees_) find(*tree, "", tasks, walked);
        watch_->end_sweep();
      }
      for (const auto& [tree, relative] : names) {
        struct stat st {};
        if (::stat(tree->image(relative).c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
          // Walked afresh: a folder moved in keeps its device and inode.
          Walked walked;
          find(*tree, relative, tasks, walked);
        } else if (is_image_name(relative.substr(relative.rfind('/') + 1)) && mine(relative)) {
          tasks.push_back({tree, relative});
        }
      }
      // A folder's walk and the names told inside it may find a file twice.
      std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
        return std::tie(a.tree, a.relative) < std::tie(b.tree, b.relative);
      });
      tasks.erase(std::unique(tasks.begin(), tasks.end(),
                              [](const Task& a, const Task& b) {
                                return a.tree == b.tree && a.relative == b.relative;
                              }),
                  tasks.end());
      convert(tasks);
      progress_.clear();
      for (const std::string& failure : failures_) complain(failure);
      failures_.clear();
    }
  }

 private:
  bool mine(const std::string& relative) const {
    return options_.parts == 1 || part_of(relative, options_.parts) == options_.part;
  }

  // The images below `relative` of `tree` that fall to this process, into
  // `tasks`; the folders to the watch. No folder of `walked` is entered.
  void find(Tree& tree, const std::string& relative, std::vector<Task>& tasks, Walked& walked) {
    WalkVisitor visitor;
    visitor.image = [&](const std::string& image) {
      if (mine(image)) tasks.push_back({&tree, image});
    };
    if (watch_ != nullptr) {
      visitor.folder = [&](const std::string& folder, int fd) {
        try {
          watch_->add(tree, folder, fd);
        } catch (const Failure& failure) {
          complain(failure.what());
        }
      };
    }
    visitor.problem = [&](const std::string& folder, const std::string& why, bool failed) {
      const std::string message = tree.image(folder) + ": " + why;
      if (failed) {
        failures_.push_back(message);
      } else {
        progress_.clear();
        complain(message);
      }
    };
    try {
      walk(tree.top, relative, visitor, walked);
    } catch (const Failure& failure) {
      failures_.push_back(failure.what());
    }
  }

  void convert(const std::vector<Task>& tasks) {
    convert_all(
        tasks, settings_, [&](const Task& task, Result& result) { deliver(task, result); },
        [&] { progress_.draw(watch_ != nullptr ? converted_ : done_, all_, bytes_); });
  }

  // Standard output, until a write to it fails.
  void print(std::string_view text) {
    if (write_error_ == 0) write_error_ = put(text);
  }

  void deliver(const Task& task, Result& result) {
    ++done_;
    switch (result.outcome) {
      case Outcome::converted:
        ++converted_;
        bytes_ += result.bytes;
        if (options_.report) print(result.report);
        break;
      case Outcome::up_to_date:
        ++up_to_date_;
        break;
      case Outcome::pending:
        ++pending_;
        print(escaped(task.tree->image(task.relative)) + "\n");
        break;
      case Outcome::busy:
        watch_->later({task.tree, task.relative});
        break;
      case Outcome::failed:
        if (watch_ != nullptr && result.changed) {
          watch_->again({task.tree, task.relative});
        } else {
          failures_.push_back(result.message);
        }
        break;
    }
  }

  const Options& options_;
  std::vector<std::unique_ptr<Tree>> trees_;
  Clock::time_point start_;
  Progress progress_;
  BatchSettings settings_;
  Watch* watch_ = nullptr;
  std::vector<std::string> failures_;
  int write_error_ = 0;  // of standard output
  std::size_t all_ = 0;
  std::size_t done_ = 0;
  std::size_t converted_ = 0;
  std::size_t up_to_date_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

int tree_program(int argc, const char* const* argv) {
  hold_standard_descriptors();
  Options options;
  if (const int status = parse(argc, argv, options); status >= 0) return status;
  wait_for_signals("mmconv-tree");
  std::vector<std::unique_ptr<Tree>> trees;
  try {
    for (const std::string& dir : options.dirs) trees.push_back(locate(dir));
  } catch (const Failure& failure) {
    complain(failure.what());
    return kTreeUsage;
  }
  try {
    TreeRun run(options, std::move(trees));
    const int status = run.sweep();
    if (options.watch) run.watch();
    return status;
  } catch (const Failure& failure) {
    complain(failure.what());
    return kTreeUsage;
  }
}

}  // namespace mmconv
