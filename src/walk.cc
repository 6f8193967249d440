#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "converted_file.h"
#include "file.h"

namespace mmconv {
namespace {

using Ancestors = std::set<Identity>;

int open_folder(int at, const char* name) {
  return system_call(nullptr, Operation::open,
                     [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// The names in the folder open as `fd`, in byte order, with their types
// where the file system tells them.
std::vector<std::pair<std::string, unsigned char>> names_in(int fd) {
  std::vector<std::pair<std::string, unsigned char>> names;
  DIR* const dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) throw Failure("", errno);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (is_entered_name(name)) names.emplace_back(name, entry->d_type);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw Failure("", error);
  std::sort(names.begin(), names.end());
  return names;
}

class Walker {
 public:
  explicit Walker(const WalkVisitor& visitor) : visitor_(visitor) {}

  // The folder open as `fd`, at `relative`, below `ancestors`.
  void folder(int fd, const std::string& relative, Ancestors& ancestors) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return visitor_.problem(relative, std::strerror(errno), true);
    const Identity self{st.st_dev, st.st_ino};
    if (!ancestors.insert(self).second) {
      return visitor_.problem(relative, "not entered: a symbolic link back to a folder above it",
                              false);
    }
    if (visitor_.folder) visitor_.folder(relative, fd);
    std::vector<std::pair<std::string, unsigned char>> names;
    try {
      names = names_in(fd);
    } catch (const Failure& failure) {
      visitor_.problem(relative, failure.cause(), true);
    }
    for (const auto& [name, type] : names) entry(fd, relative, name, type, ancestors);
    ancestors.erase(self);
  }

 private:
  void entry(int fd, const std::string& relative, const std::string& name, unsigned char type,
             Ancestors& ancestors) {
    const std::string path = path_below(relative, name);
    bool is_folder = type == DT_DIR;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // Followed: a link to a folder is a folder, one to an image an image.
      struct stat st {};
      is_folder = ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_folder) {
      const int sub = open_folder(fd, name.c_str());
      if (sub < 0) return visitor_.problem(path, std::strerror(errno), true);
      folder(sub, path, ancestors);
      ::close(sub);
    } else if (is_image_name(name)) {
      // Whatever it leads to: one that is not a regular file fails, named.
      visitor_.image(path);
    }
  }

  const WalkVisitor& visitor_;
};

}  // namespace

bool is_entered_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.rfind(kConvertedPrefix, 0) != 0;
}

std::string path_below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool is_image_name(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".im") == 0;
}

void walk(const std::string& top, const std::string& relative, const WalkVisitor& visitor) {
  // The folders above the start, for the loop check.
  Ancestors ancestors;
  int fd = open_folder(AT_FDCWD, top.c_str());
  if (fd < 0) throw Failure(top, errno);
  std::string reached;
  std::size_t from = 0;
  while (!relative.empty() && from <= relative.size()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) ancestors.insert({st.st_dev, st.st_ino});
    const std::size_t slash = std::min(relative.find('/', from), relative.size());
    const std::string name = relative.substr(from, slash - from);
    reached = path_below(reached, name);
    const int sub = open_folder(fd, name.c_str());
    ::close(fd);
    if (sub < 0) return visitor.problem(reached, std::strerror(errno), true);
    fd = sub;
    from = slash + 1;
  }
  Walker(visitor).folder(fd, relative, ancestors);
  ::close(fd);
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
