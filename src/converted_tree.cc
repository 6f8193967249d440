#include "converted_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "converted_file.h"
#include "file.h"

namespace mmconv {
namespace {

// Folders kept open at a time; a tree converted in order needs few.
constexpr std::size_t kOpenFolders = 16;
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

ConvertedTree::~ConvertedTree() {
  for (const auto& [relative, fd] : open_) ::close(fd);
  for (const int fd : grown_) ::close(fd);
}

std::string ConvertedTree::shown(const std::string& relative) const {
  return relative.empty() ? shown_ : shown_ + "/" + relative;
}

int ConvertedTree::open_below(int at, const std::string& name, const std::string& relative,
                              bool make) {
  const auto open = [&] {
    return system_call(nullptr, Operation::open, [&] {
      return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
  };
  int fd = open();
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(at, name.c_str(), 0777) == 0) {
      grown_.push_back(duplicate(at));
    } else if (errno != EEXIST) {  // EEXIST: made by another task meanwhile
      throw Failure(shown(relative), errno);
    }
    fd = open();
  }
  if (fd >= 0 || (errno == ENOENT && !make)) return fd;
  const int error = errno;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    throw Failure(shown(relative), "a symbolic link, which is not followed in a converted tree");
  if (error == ENOTDIR) throw Failure(shown(relative), "not a folder");
  throw Failure(shown(relative), error);
}

int ConvertedTree::open_folder(const std::string& relative, bool make) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (open_.size() >= kOpenFolders) {
    for (const auto& [path, fd] : open_) ::close(fd);
    open_.clear();
  }
  // Each folder from the top down, opened unless it is open already.
  const auto folder = [&](const std::string& reached, auto open) {
    if (const auto found = open_.find(reached); found != open_.end()) return found->second;
    const int fd = open();
    if (fd >= 0) open_[reached] = fd;
    return fd;
  };
  int at = folder("", [&] {
    const std::string holder = holder_.empty() ? "." : holder_;
    const int fd = system_call(nullptr, Operation::open, [&] {
      return ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0) throw Failure(holder, errno);
    try {
      const int top = open_below(fd, name_, "", make);
      ::close(fd);
      return top;
    } catch (...) {
      ::close(fd);
      throw;
    }
  });
  for (std::size_t from = 0; at >= 0 && from < relative.size();) {
    const std::size_t slash = std::min(relative.find('/', from), relative.size());
    const std::string reached = relative.substr(0, slash);
    const int above = at;
    at = folder(reached, [&] {
      return open_below(above, relative.substr(from, slash - from), reached, make);
    });
    from = slash + 1;
  }
  return at < 0 ? -1 : duplicate(at);
}

std::vector<std::string> ConvertedTree::leftovers(const std::string& relative, int fd,
                                                  const std::string& name) {
  const std::lock_guard<std::mutex> locked(lock_);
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
    if (is_hidden_name_of(*it, name)) {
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
                                                         const FaultSeam* seam) {
  std::vector<std::string> problems;
  const std::string folder = shown(relative) + "/";
  for (const std::string& left : leftovers(relative, fd, name)) {
    if (std::string problem = remove_abandoned(fd, left, folder + left, seam); !problem.empty())
      problems.push_back(std::move(problem));
  }
  return problems;
}

std::vector<int> ConvertedTree::take_grown_folders() {
  const std::lock_guard<std::mutex> locked(lock_);
  return std::exchange(grown_, {});
}

}  // namespace mmconv
