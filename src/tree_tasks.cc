#include "tree_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "converted_file.h"
#include "file.h"
#include "walk.h"
#include "watch.h"

namespace mmconv {

bool Part::takes(const std::string& relative) const {
  return parts == 1 || part_of(relative, parts) == part;
}

std::unique_ptr<Tree> locate(const std::string& dir) {
  std::string top = dir;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  auto [holder, name] = split_path(top);
  if (name.empty() || name == "." || name == "..") {
    char* const real = ::realpath(top.c_str(), nullptr);
    if (real == nullptr) throw Failure(dir, errno);
    const std::string canonical = real;
    std::free(real);
    std::tie(holder, name) = split_path(canonical);
    if (name.empty()) {
      throw Failure(dir,
                    std::string("the root folder has no name to put after ") + kConvertedPrefix);
    }
  }
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure(dir, errno);
  ::close(fd);
  const std::string converted = kConvertedPrefix + name;
  const std::string shown =
      holder.empty() ? converted : (holder == "/" ? holder : holder + "/") + converted;
  return std::unique_ptr<Tree>(new Tree{top, {holder, converted, shown}});
}

void find_tasks(Tree& tree, const std::string& relative, const Part& part, Watch* watch,
                Found& found, Walked& walked, const FaultSeam* seam) {
  WalkVisitor visitor;
  visitor.image = [&](const std::string& image) {
    if (part.takes(image)) found.tasks.push_back({&tree, image});
  };
  if (watch != nullptr) {
    visitor.folder = [&](const std::string& folder, int fd) {
      try {
        watch->add(tree, folder, fd);
      } catch (const Failure& failure) {
        found.notes.emplace_back(failure.what());
      }
    };
  }
  visitor.problem = [&](const std::string& folder, const std::string& why, bool failed) {
    (failed ? found.failures : found.notes).push_back(tree.image(folder) + ": " + why);
  };
  walk(tree.top, relative, visitor, walked, seam);
}

void drop_repeats(std::vector<Task>& tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    return std::tie(a.tree, a.relative) < std::tie(b.tree, b.relative);
  });
  tasks.erase(std::unique(tasks.begin(), tasks.end(),
                          [](const Task& a, const Task& b) {
                            return a.tree == b.tree && a.relative == b.relative;
                          }),
              tasks.end());
}

}  // namespace mmconv
