#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "converted_file.h"
#include "file.h"

namespace mmconv {
namespace {

using Ancestors = std::set<Identity>;
using Names = FolderNames;

int open_folder(int at, const char* name, const FaultSeam* seam) {
  return system_call(seam, Operation::open,
                     [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

bool identity_of(int fd, Identity& identity, const FaultSeam* seam) {
  struct stat st {};
  if (system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); }) != 0) return false;
  identity = mmconv::identity_of(st);
  return true;
}

}  // namespace

FolderNames names_in(int fd, const FaultSeam* seam) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Failure("", errno);
  DIR* const dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    throw Failure("", error);
  }
  Names names;
  const dirent* entry = nullptr;
  const auto next = [&] {
    errno = 0;
    entry = ::readdir(dir);
    return entry == nullptr && errno != 0 ? -1 : 0;
  };
  int error = 0;
  while ((error = system_call(seam, Operation::read_folder, next) != 0 ? errno : 0) == 0 &&
         entry != nullptr) {
    const std::string name = entry->d_name;
    if (is_entered_name(name)) names.emplace_back(name, entry->d_type);
  }
  ::closedir(dir);
  if (error != 0) throw Failure("", error);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A walk from one start: first every real folder below it, depth first,
// then each symbolic link to a folder that they hold, in the order met, as
// a start of its own, and so on. A folder is entered once, at its real
// path wherever it has one in the walk. One folder is open at a time: each
// is opened again from its subfolder's "..", so that no depth runs out of
// descriptors nor any path needs to fit the system's limit.
class Walker {
 public:
  Walker(const std::string& top, const WalkVisitor& visitor, Walked& walked, const FaultSeam* seam)
      : top_(top), visitor_(visitor), walked_(walked), seam_(seam) {}

  void run(const std::string& start) {
    starts_.push_back(start);
    for (bool first = true; !starts_.empty(); first = false) {
      path_ = starts_.front();
      starts_.pop_front();
      Ancestors above;
      std::string reached;
      const int fd = open_below(path_, &above, reached);
      if (fd < 0 && first && reached.empty()) throw Failure(top_, errno);
      if (fd < 0) {
        visitor_.problem(reached, std::strerror(errno), WalkVisitor::Missed::unread);
        continue;
      }
      walk_from(fd, above);
    }
  }

 private:
  bool status_at(int fd, const std::string& name, struct stat& st, int flags) const {
    return system_call(seam_, Operation::status,
                       [&] { return ::fstatat(fd, name.c_str(), &st, flags); }) == 0;
  }

  struct Level {
    Identity self;
    Names names;
    std::size_t next = 0;
    std::size_t path_size = 0;  // of `path_`, at this folder
  };

  // Opens the folder `relative` below the top one name at a time; the
  // folders on the way into `above` when given. On failure returns -1 with
  // errno set, `reached` the path below the top that failed ("" the top).
  int open_below(const std::string& relative, Ancestors* above, std::string& reached) const {
    int fd = open_folder(AT_FDCWD, top_.c_str(), seam_);
    std::size_t from = 0;
    while (fd >= 0 && !relative.empty() && from <= relative.size()) {
      Identity identity;
      if (above != nullptr && identity_of(fd, identity, seam_)) above->insert(identity);
      const std::size_t slash = std::min(relative.find('/', from), relative.size());
      const std::string name = relative.substr(from, slash - from);
      reached = path_below(reached, name);
      const int sub = open_folder(fd, name.c_str(), seam_);
      const int error = errno;
      ::close(fd);
      errno = error;
      fd = sub;
      from = slash + 1;
    }
    return fd;
  }

  // Enters the folder open as `fd` at `path_` unless it closes a loop or
  // is walked already: true with a level for it on `levels`.
  bool enter(int fd, Ancestors& ancestors, std::vector<Level>& levels) {
    Identity self;
    if (!identity_of(fd, self, seam_)) {
      visitor_.problem(path_, std::strerror(errno), WalkVisitor::Missed::unread);
      return false;
    }
    if (ancestors.count(self) != 0) {
      visitor_.problem(path_, "not entered: a symbolic link back to a folder above it",
                       WalkVisitor::Missed::loop);
      return false;
    }
    const auto [first, fresh] =
        walked_.try_emplace(self, path_.empty() ? top_ : top_ + "/" + path_);
    if (!fresh) {
      visitor_.problem(path_, "not entered: the folder " + first->second + ", walked already",
                       WalkVisitor::Missed::walked_already);
      return false;
    }
    ancestors.insert(self);
    if (visitor_.folder) visitor_.folder(path_, fd);
    Level level{self, {}, 0, path_.size()};
    try {
      level.names = names_in(fd, seam_);
    } catch (const Failure& failure) {
      visitor_.problem(path_, failure.cause(), WalkVisitor::Missed::unread);
    }
    levels.push_back(std::move(level));
    return true;
  }

  // The folder of `level` open again, from its subfolder open as `sub`
  // (closed), or from the top where that is no longer it; -1 when it cannot
  // be found again, `why` then saying why: moved away, or the error met.
  int back_to(int sub, const Level& level, std::string& why) const {
    int fd = sub < 0 ? -1 : open_folder(sub, "..", seam_);
    if (sub >= 0) ::close(sub);
    Identity identity;
    if (fd >= 0 && identity_of(fd, identity, seam_) && identity == level.self) return fd;
    if (fd >= 0) ::close(fd);
    std::string reached;
    fd = open_below(path_, nullptr, reached);
    if (fd < 0) {
      why = errno != ENOENT && errno != ENOTDIR ? std::strerror(errno) : kMoved;
      return -1;
    }
    if (!identity_of(fd, identity, seam_)) {
      why = std::strerror(errno);
    } else if (identity == level.self) {
      return fd;
    } else {
      why = kMoved;
    }
    ::close(fd);
    return -1;
  }

  void walk_from(int fd, Ancestors& ancestors) {
    std::vector<Level> levels;
    std::string lost;  // why the folder at hand could not be opened again
    if (!enter(fd, ancestors, levels)) {
      ::close(fd);
      return;
    }
    while (!levels.empty()) {
      Level& level = levels.back();
      path_.resize(level.path_size);
      if (fd < 0 || level.next == level.names.size()) {
        if (fd < 0)
          visitor_.problem(path_, lost + ": not walked further", WalkVisitor::Missed::unread);
        ancestors.erase(level.self);
        levels.pop_back();
        if (!levels.empty()) {
          path_.resize(levels.back().path_size);
          fd = back_to(fd, levels.back(), lost);
        } else if (fd >= 0) {
          ::close(fd);
        }
        continue;
      }
      const auto [name, type] = level.names[level.next++];  // a copy: `levels` may grow
      const std::string path = path_below(path_, name);
      struct stat st {};
      bool is_folder = type == DT_DIR;
      bool is_link = type == DT_LNK;
      if (type == DT_UNKNOWN && status_at(fd, name, st, AT_SYMLINK_NOFOLLOW)) {
        is_folder = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
      if (is_link) {
        // Followed: a link to a folder is a folder, one to an image an image.
        if (status_at(fd, name, st, 0) && S_ISDIR(st.st_mode)) {
          starts_.push_back(path);
          continue;
        }
      }
      if (is_folder) {
        const int sub = open_folder(fd, name.c_str(), seam_);
        if (sub < 0) {
          visitor_.problem(path, std::strerror(errno), WalkVisitor::Missed::unread);
          continue;
        }
        path_ = path;
        if (enter(sub, ancestors, levels)) {
          ::close(fd);
          fd = sub;
        } else {
          ::close(sub);
        }
      } else if (is_image_name(name)) {
        // Whatever it leads to: one that is not a regular file fails, named.
        visitor_.image(path);
      }
    }
  }

  const std::string& top_;
  const WalkVisitor& visitor_;
  Walked& walked_;
  const FaultSeam* seam_;
  std::deque<std::string> starts_;  // below the top
  std::string path_;                // of the folder at hand, below the top
  static constexpr const char* kMoved = "moved while it was walked";
};

}  // namespace

bool is_entered_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.rfind(kConvertedPrefix, 0) != 0;
}

std::string path_below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool is_within(const std::string& path, const std::string& folder) {
  return folder.empty() || (path.compare(0, folder.size(), folder) == 0 &&
                            (path.size() == folder.size() || path[folder.size()] == '/'));
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool is_image_name(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".im") == 0;
}

void walk(const std::string& top, const std::string& relative, const WalkVisitor& visitor,
          Walked& walked, const FaultSeam* seam) {
  Walker(top, visitor, walked, seam).run(relative);
}

unsigned part_of(const std::string& relative, unsigned parts) {
  // 64-bit FNV-1a over the path's bytes.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : relative) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<unsigned>(hash % parts) + 1;
}

}  // namespace mmconv
