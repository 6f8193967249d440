#include "tree_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <tuple>
#include <utility>

#include "converted_file.h"
#include "converted_tree.h"
#include "file.h"
#include "walk.h"
#include "watch.h"

namespace mmconv {

bool Part::takes(const std::string& relative) const {
  return parts == 1 || part_of(relative, parts) == part;
}

namespace {

// `path` with no final slashes, but for the root folder.
std::string without_final_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The identity of the folder `path`, as it is given. Throws `Failure`
// naming `given` where it cannot be read as a folder.
Identity folder_identity(const std::string& path, const std::string& given) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure(given, errno);
  struct stat st {};
  const int status = ::fstat(fd, &st);
  const int error = errno;
  ::close(fd);
  if (status != 0) throw Failure(given, error);
  return identity_of(st);
}

}  // namespace

bool is_converted_name(const std::string& name) { return name.rfind(kConvertedPrefix, 0) == 0; }

std::unique_ptr<Tree> locate(const std::string& dir, const std::string& into) {
  const std::string top = without_final_slashes(dir);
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
  const Identity identity = folder_identity(top, dir);
  // Of the folder that holds the converted tree: the one --into names, as
  // it is checked, or the one that holds the tree (none where it cannot be
  // looked up).
  Identity converted_in{};
  if (!into.empty()) {
    converted_in = folder_identity(into, into);
    holder = without_final_slashes(into);
  } else if (struct stat in{}; ::stat(holder.empty() ? "." : holder.c_str(), &in) == 0) {
    converted_in = identity_of(in);
  }
  const std::string converted = kConvertedPrefix + name;
  const std::string shown =
      holder.empty() ? converted : (holder == "/" ? holder : holder + "/") + converted;
  return std::unique_ptr<Tree>(
      new Tree{top, {holder, converted, shown}, name, identity, converted_in});
}

void check_into_can_be_written(const std::vector<std::unique_ptr<Tree>>& trees,
                               const std::string& into) {
  for (const auto& tree : trees) {
    const std::string path = into + "/" + tree->converted.name();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Asked as the dry run asks of a folder that would hold a new one.
    const int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(into, errno);
    const int error = may_make_in(fd, nullptr);
    ::close(fd);
    if (error != 0) throw Failure(into, error);
    return;
  }
}

std::optional<std::size_t> find_tasks(Tree& tree, const std::string& relative, const Part& part,
                                      Watch* watch, Found& found, Walked& walked,
                                      const FaultSeam* seam) {
  std::size_t images = 0;
  bool entered = false;
  WalkVisitor visitor;
  visitor.image = [&](const std::string& image) {
    ++images;
    if (part.takes(image)) found.tasks.add(&tree, image);
  };
  visitor.folder = [&](const std::string& folder, int fd) {
    if (folder == relative) entered = true;
    if (watch == nullptr) return;
    // A tree whose own folder is not watched would never be heard of; a
    // folder below that cannot be watched fails: its images would not be
    // converted as they are finished.
    bool watched = false;
    try {
      watched = watch->add(tree, folder, fd);
    } catch (const Failure& failure) {
      if (folder.empty()) throw;
      found.failures.emplace_back(failure.what());
      return;
    }
    if (watched) return;
    const Failure moved(tree.image(folder), "moved while it was walked: not watched");
    if (folder.empty()) throw moved;
    found.notes.emplace_back(moved.what());
  };
  // Some folder could not be read through, or was walked already, perhaps
  // with images: those of a loop are counted where it leads.
  bool uncounted = false;
  visitor.problem = [&](const std::string& folder, const std::string& why,
                        WalkVisitor::Missed missed) {
    if (may_hide_images(missed)) uncounted = true;
    (missed == WalkVisitor::Missed::unread ? found.failures : found.notes)
        .push_back(tree.image(folder) + ": " + why);
  };
  walk(tree.top, relative, visitor, walked, seam);
  if (!entered || uncounted) return std::nullopt;
  return images;
}

std::string no_image_note(const std::string& top) { return top + ": no image file (*.im) in it"; }

void drop_repeats(TaskList& tasks) {
  const auto key = [&](std::size_t i) { return std::pair(tasks.tree(i), tasks.relative(i)); };
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  TaskList kept;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || key(order[k]) != key(order[k - 1]))
      kept.add(tasks.tree(order[k]), tasks.relative(order[k]));
  }
  tasks = std::move(kept);
}

}  // namespace mmconv
