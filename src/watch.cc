#include "watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "file.h"
#include "walk.h"

namespace mmconv {
namespace {

constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                                        IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Names come in bursts: one file's creation, writes and close, a thousand
// files copied at once. They are taken together once none has come for
// this long, or once the first has waited the longest.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kLongest = std::chrono::milliseconds(1000);
// A file held open for writing is looked at again this often.
constexpr auto kLater = std::chrono::milliseconds(1000);

}  // namespace

Watch::Watch(const FaultSeam* seam)
    : seam_(seam),
      fd_(system_call(seam, Operation::watch, [] { return ::inotify_init1(IN_CLOEXEC); })) {
  if (fd_ < 0) throw Failure("inotify", errno);
  std::thread([this] { read_events(); }).detach();
}

bool Watch::add(Tree& tree, const std::string& relative, int fd) {
  const auto watch = [&](const std::string& path) {
    return system_call(seam_, Operation::watch,
                       [&] { return ::inotify_add_watch(fd_, path.c_str(), kFolderEvents); });
  };
  // Through the descriptor, so that the folder watched is the one walked.
  int wd = watch("/proc/self/fd/" + std::to_string(fd));
  if (wd < 0 && errno == ENOENT) {
    // No /proc here: by the folder's path, which must still lead to the
    // folder walked once it is watched.
    const std::string path = tree.image(relative);
    wd = watch(path);
    struct stat walked {};
    struct stat there {};
    if (wd >= 0 && (::fstat(fd, &walked) != 0 || ::stat(path.c_str(), &there) != 0 ||
                    identity_of(walked) != identity_of(there))) {
      const std::lock_guard<std::mutex> locked(lock_);
      if (folders_.count(wd) == 0) ::inotify_rm_watch(fd_, wd);
      return false;
    }
  }
  if (wd < 0 && errno == ENOSPC) {
    throw Failure(tree.image(relative),
                  "cannot be watched: the limit on watched folders is reached "
                  "(sysctl fs.inotify.max_user_watches)");
  }
  if (wd < 0)
    throw Failure(tree.image(relative), "cannot be watched: " + std::string(std::strerror(errno)));
  struct stat walked {};
  const bool known = ::fstat(fd, &walked) == 0;
  const std::lock_guard<std::mutex> locked(lock_);
  Folder& watched = folders_[wd];
  if (known) watched.identity = identity_of(walked);
  std::vector<Name>& names = watched.names;
  if (added_.insert(wd).second) names.clear();  // the paths of an earlier sweep
  const Name name{&tree, relative};
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return true;
}

void Watch::begin_sweep() {
  const std::lock_guard<std::mutex> locked(lock_);
  added_.clear();
  names_.clear();
  sweep_.clear();
}

void Watch::end_sweep() {
  const std::lock_guard<std::mutex> locked(lock_);
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (added_.count(it->first) != 0) {
      ++it;
    } else {
      ::inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    }
  }
}

Walked Watch::walked() {
  const std::lock_guard<std::mutex> locked(lock_);
  Walked walked;
  for (const auto& [wd, folder] : folders_) {
    if (!folder.identity || folder.names.empty()) continue;
    const auto& [tree, relative] = folder.names.front();
    walked.emplace(*folder.identity, tree->image(relative));
  }
  return walked;
}

std::set<Watch::Name> Watch::next(std::string& sweep) {
  std::unique_lock<std::mutex> locked(lock_);
  const auto told = [&] { return !names_.empty() || !sweep_.empty() || lost(); };
  if (later_.empty()) {
    told_.wait(locked, told);
  } else {
    told_.wait_until(locked, looked_later_ + kLater, told);
  }
  if (!later_.empty() && std::chrono::steady_clock::now() >= looked_later_ + kLater) {
    names_.merge(later_);
    looked_later_ = std::chrono::steady_clock::now();
  }
  const auto first = std::chrono::steady_clock::now();
  for (std::size_t count = 0; count != names_.size() && sweep_.empty();) {
    count = names_.size();
    told_.wait_for(locked, kSettle, [&] { return names_.size() != count || !sweep_.empty(); });
    if (std::chrono::steady_clock::now() - first > kLongest) break;
  }
  // A moment for what a sweep is asked for to settle: a tree's folder
  // removed and made again at once (rm -rf, mkdir) is then found.
  if (!sweep_.empty()) told_.wait_for(locked, kSettle, [&] { return lost(); });
  if (unread_) {
    throw Failure("the kernel's queue of file events cannot be read",
                  *unread_ != 0 ? std::strerror(*unread_) : "end of file");
  }
  if (unfollowed_)
    throw Failure("the kernel's queue of file events cannot be followed", cause_of(unfollowed_));
  sweep = std::exchange(sweep_, "");
  std::set<Name> names = std::exchange(names_, {});
  if (!sweep.empty()) names.clear();
  return names;
}

void Watch::again(const Name& name) {
  const std::lock_guard<std::mutex> locked(lock_);
  names_.insert(name);
  told_.notify_all();
}

void Watch::later(const Name& name) {
  const std::lock_guard<std::mutex> locked(lock_);
  later_.insert(name);
}

void Watch::read_events() {
  alignas(inotify_event) char buffer[1 << 16];
  for (;;) {
    const ssize_t n =
        system_call(seam_, Operation::watch, [&] { return ::read(fd_, buffer, sizeof buffer); });
    const int error = errno;
    const std::lock_guard<std::mutex> locked(lock_);
    if (n <= 0) {
      unread_ = n < 0 ? error : 0;
      told_.notify_all();
      return;
    }
    try {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        take(*event);
      }
    } catch (...) {  // out of memory
      unfollowed_ = std::current_exception();
      told_.notify_all();
      return;
    }
    told_.notify_all();
  }
}

void Watch::take(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    sweep_ = "the kernel's queue of file events overflowed";
    return;
  }
  const auto found = folders_.find(event.wd);
  if (found == folders_.end()) return;
  if ((event.mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
    // The sweep finds whether the tree's folder is there again.
    for (const auto& [tree, folder] : found->second.names) {
      if (folder.empty()) sweep_ = "the folder " + tree->top + " was removed";
    }
    if ((event.mask & IN_IGNORED) != 0) folders_.erase(found);
    return;
  }
  if ((event.mask & IN_MOVE_SELF) != 0) {
    sweep_ = "a watched folder was moved";
    return;
  }
  const std::string name = event.len > 0 ? event.name : "";
  if (!is_entered_name(name)) return;
  // An image file, a folder made or moved in, or a new name that may lead
  // to a folder (a link).
  const bool may_be_folder = (event.mask & (IN_ISDIR | IN_CREATE | IN_MOVED_TO)) != 0;
  if (!is_image_name(name) && !may_be_folder) return;
  for (const auto& [tree, folder] : found->second.names)
    names_.insert({tree, path_below(folder, name)});
}

}  // namespace mmconv
