#include "converted_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "converted_file.h"
#include "file.h"
#include "walk.h"

namespace mmconv {
namespace {

// Folders whose hidden names are remembered.
constexpr std::size_t kFoldersRead = 1024;

int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Failure("", errno);
  return copy;
}

}  // namespace

ConvertedTree::ConvertedTree(std::string holder, std::string name, std::string shown)
    : holder_(std::move(holder)), name_(std::move(name)), shown_(std::move(shown)) {}

ConvertedTree::~ConvertedTree() { close_open(); }

void ConvertedTree::close_open() { open_.clear(); }

void ConvertedTree::limit_open_folders(std::size_t count) {
  const std::lock_guard<std::shared_mutex> locked(lock_);
  open_limit_ = count;
  if (open_.size() > open_limit_) close_open();
}

std::string ConvertedTree::shown(const std::string& relative) const {
  return relative.empty() ? shown_ : shown_ + "/" + relative;
}

std::uint32_t ConvertedTree::file_system_type() const {
  struct statfs status {};
  if (::statfs(holder_.empty() ? "." : holder_.c_str(), &status) != 0) return 0;
  return static_cast<std::uint32_t>(status.f_type);
}

namespace {

// The missing folders whose answer check_can_make keeps at most.
constexpr std::size_t kMakeableKept = 4096;

// Whether faccessat2 answers here. Some containers' system call filters
// refuse it (EPERM or ENOSYS), and such an EPERM could not be told from the
// answer for an immutable folder: it is asked once, of the root folder,
// which is there for every process.
bool faccessat2_answers() {
  static const bool answers = ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, AT_EACCESS) == 0;
  return answers;
}

}  // namespace

int may_make_in(int fd, const FaultSeam* seam) {
  // Asked as mkdir and open's O_CREAT ask: with the effective ids and
  // capabilities (AT_EACCESS, which only faccessat2 takes). Where it does
  // not answer, the call of three arguments, which asks as the real user,
  // without the capabilities of one who is not root.
  const bool effective = faccessat2_answers();
  if (system_call(seam, Operation::status, [&] {
        return static_cast<int>(effective
                                    ? ::syscall(SYS_faccessat2, fd, ".", W_OK | X_OK, AT_EACCESS)
                                    : ::syscall(SYS_faccessat, fd, ".", W_OK | X_OK));
      }) == 0)
    return 0;
  const int error = errno;
  // A read-only mount refuses a new name before the rights are looked at.
  struct statvfs mounted {};
  if (::fstatvfs(fd, &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0) return EROFS;
  return error;
}

void ConvertedTree::check_can_make(const std::string& relative, const FaultSeam* seam) {
  // The missing folders walked, from `relative` up: each has the answer of
  // the first of them, whose folder is there, or of one already answered
  // for.
  std::vector<std::string> missing;
  std::pair<std::string, int> answer;
  for (std::string first = relative;; first = split_path(first).first) {
    {
      const std::lock_guard<std::mutex> locked(makeable_lock_);
      if (const auto found = makeable_.find(first); found != makeable_.end()) {
        answer = found->second;
        break;
      }
    }
    missing.push_back(first);
    // The first folder there, from the folder up, holds the first one made.
    if (first.empty()) {
      const int holder = open_holder(seam);
      try {
        answer = {shown(first), may_make_in(holder, seam)};
      } catch (...) {
        ::close(holder);
        throw;
      }
      ::close(holder);
      break;
    }
    if (const SharedFolder folder = open_folder(split_path(first).first, false, seam)) {
      answer = {shown(first), may_make_in(folder->fd, seam)};
      break;
    }
  }
  if (!missing.empty()) {
    const std::lock_guard<std::mutex> locked(makeable_lock_);
    // A first dry run of a large tree finds every folder missing: only the
    // latest answers are kept.
    if (makeable_.size() + missing.size() > kMakeableKept) makeable_.clear();
    for (const std::string& folder : missing) makeable_[folder] = answer;
  }
  if (answer.second != 0) throw Failure(answer.first, answer.second);
}

int ConvertedTree::open_holder(const FaultSeam* seam) const {
  const std::string holder = holder_.empty() ? "." : holder_;
  const int fd = system_call(seam, Operation::open, [&] {
    return ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) throw Failure(holder, errno);
  return fd;
}

int ConvertedTree::open_below(int at, const std::string& name, const std::string& relative,
                              bool make, const FaultSeam* seam) {
  const auto open = [&] {
    return system_call(seam, Operation::open, [&] {
      return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
  };
  int fd = open();
  if (fd < 0 && errno == ENOENT && make) {
    // EEXIST: made by another run meanwhile, whose sync this run cannot
    // count on.
    if (system_call(seam, Operation::make_folder,
                    [&] { return ::mkdirat(at, name.c_str(), 0777); }) == 0 ||
        errno == EEXIST) {
      unsynced_.insert(relative);
    } else {
      throw Failure(shown(relative), errno);
    }
    fd = open();
  }
  if (fd >= 0 || (errno == ENOENT && !make)) return fd;
  const int error = errno;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    throw Failure(shown(relative), kLinkNotFollowed);
  if (error == ENOTDIR) throw Failure(shown(relative), kNotAFolder);
  throw Failure(shown(relative), error);
}

SharedFolder ConvertedTree::open_kept(const std::string& relative,
                                      std::vector<std::string>* unsynced) const {
  // Every folder on the way, the top first.
  std::vector<std::string> path{""};
  for (std::size_t slash = 0; slash < relative.size(); ++slash) {
    slash = std::min(relative.find('/', slash), relative.size());
    path.push_back(relative.substr(0, slash));
  }
  SharedFolder at;
  for (const std::string& reached : path) {
    const auto found = open_.find(reached);
    if (found == open_.end()) return nullptr;
    at = found->second;
  }
  if (unsynced != nullptr) {
    for (const std::string& reached : path) {
      if (unsynced_.count(reached) != 0) unsynced->push_back(reached);
    }
  }
  return at;
}

SharedFolder ConvertedTree::open_folder(const std::string& relative, bool make,
                                        const FaultSeam* seam, std::vector<std::string>* unsynced) {
  {
    const std::shared_lock<std::shared_mutex> reading(lock_);
    if (SharedFolder kept = open_kept(relative, unsynced)) return kept;
  }
  const std::lock_guard<std::shared_mutex> locked(lock_);
  if (open_.size() >= open_limit_) close_open();
  // The folder reached so far; one not kept open is closed once the next
  // is open, or whatever happens, unless it is the one asked for.
  SharedFolder at;
  // Each folder from the top down, opened unless it is open already.
  const auto step = [&](const std::string& reached, auto open) {
    if (const auto found = open_.find(reached); found != open_.end()) {
      at = found->second;
    } else if (const int fd = open(); fd >= 0) {
      at = share_folder(fd, true, shown(reached), seam);
      if (open_.size() < open_limit_) open_[reached] = at;
    } else {
      at.reset();
      return false;
    }
    if (unsynced != nullptr && unsynced_.count(reached) != 0) unsynced->push_back(reached);
    return true;
  };
  bool found = step("", [&] {
    const int holder = open_holder(seam);
    try {
      const int top = open_below(holder, name_, "", make, seam);
      ::close(holder);
      return top;
    } catch (...) {
      ::close(holder);
      throw;
    }
  });
  for (std::size_t from = 0; found && from < relative.size();) {
    const std::size_t slash = std::min(relative.find('/', from), relative.size());
    const std::string reached = relative.substr(0, slash);
    const int outer = at->fd;
    found = step(reached, [&] {
      return open_below(outer, relative.substr(from, slash - from), reached, make, seam);
    });
    from = slash + 1;
  }
  return found ? at : nullptr;
}

std::string ConvertedTree::make_folder_durable(const std::string& relative, const FaultSeam* seam) {
  {
    const std::lock_guard<std::shared_mutex> locked(lock_);
    if (unsynced_.count(relative) == 0) return "";
  }
  try {
    const SharedFolder folder = relative.empty()
                                    ? share_folder(open_holder(seam), false, holder_, seam)
                                    : open_folder(split_path(relative).first, false, seam);
    if (!folder) return std::strerror(ENOENT);
    if (system_call(seam, Operation::sync_folder, [&] { return ::fsync(folder->fd); }) != 0)
      return std::strerror(errno);
  } catch (const Failure& failure) {
    return failure.cause();
  }
  const std::lock_guard<std::shared_mutex> locked(lock_);
  unsynced_.erase(relative);
  return "";
}

void ConvertedTree::folder_made_durable(const std::string& relative) {
  const std::lock_guard<std::shared_mutex> locked(lock_);
  unsynced_.erase(relative);
}

std::vector<std::string> ConvertedTree::leftovers(const std::string& relative, int fd,
                                                  const std::string& name, const std::string& own) {
  const std::lock_guard<std::mutex> locked(hidden_lock_);
  auto found = hidden_.find(relative);
  if (found == hidden_.end()) {
    if (hidden_.size() >= kFoldersRead) hidden_.clear();
    std::vector<std::string> names;
    if (DIR* const dir = ::fdopendir(duplicate(fd))) {
      while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(kHiddenPrefix))
          names.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    found = hidden_.emplace(relative, std::move(names)).first;
  }
  std::vector<std::string> taken;
  std::vector<std::string>& names = found->second;
  for (auto it = names.begin(); it != names.end();) {
    if (*it == own) {
      it = names.erase(it);
    } else if (is_hidden_name_of(*it, name)) {
      taken.push_back(std::move(*it));
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<std::string> ConvertedTree::remove_leftovers(const std::string& relative, int fd,
                                                         const std::string& name,
                                                         const FaultSeam* seam,
                                                         const std::string& own) {
  std::vector<std::string> problems;
  const std::string folder = shown(relative) + "/";
  for (const std::string& left : leftovers(relative, fd, name, own)) {
    if (std::string problem = remove_abandoned(fd, left, folder + left, seam); !problem.empty())
      problems.push_back(std::move(problem));
  }
  return problems;
}

void ConvertedTree::forget_folders() {
  const std::lock_guard<std::shared_mutex> locked(lock_);
  close_open();
}

}  // namespace mmconv
