#include "watch_loop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "tree_driver.h"
#include "walk.h"

namespace mmconv {
namespace {

// Finds the tasks below `relative` of `tree`; a tree whose own folder is
// gone (moved away or removed) can no longer be watched.
void find_watched(Tree& tree, const std::string& relative, const Part& part, Watch& watch,
                  Found& found, Walked& walked, const FaultSeam* seam) {
  try {
    find_tasks(tree, relative, part, &watch, found, walked, seam);
  } catch (const Failure& failure) {
    throw Failure(tree.top, "can no longer be watched: " + failure.cause());
  }
}

// The tasks of one round: every tree swept again when the watch asks for
// it, and the names told.
Found round_tasks(Watch& watch, const std::vector<std::unique_ptr<Tree>>& trees, const Part& part,
                  const std::set<Watch::Name>& names, const std::string& sweep,
                  const FaultSeam* seam) {
  Found found;
  if (!sweep.empty()) {
    watch.begin_sweep();
    Walked walked;
    for (const auto& tree : trees) find_watched(*tree, "", part, watch, found, walked, seam);
    watch.end_sweep();
  }
  // The folders watched and those walked this round, once a folder is
  // told.
  std::optional<Walked> watched;
  for (const auto& [tree, relative] : names) {
    const std::string path = tree->image(relative);
    const bool image = is_image_name(split_path(relative).second) && part.takes(relative);
    // Looked at as the walk looks, whatever the length of the path: a link
    // followed, but a name that leads nowhere or cannot be looked at is an
    // image's failure to name (converting it says why), or else a folder's
    // that cannot be read.
    const PathAt at(path, seam);
    struct stat st {};
    const auto look = [&](int flags) {
      return at.reached() && system_call(seam, Operation::status, [&] {
                               return ::fstatat(at.folder(), at.name(), &st, flags);
                             }) == 0;
    };
    if (!look(AT_SYMLINK_NOFOLLOW)) {
      const int error = at.reached() ? errno : at.error();
      if (error == ENOENT || error == ENOTDIR) continue;  // gone meanwhile
      if (image) {
        found.tasks.add(tree, relative);
      } else if (error != EACCES) {
        // A folder that cannot be searched is the walk's to name, as
        // what it holds is not known.
        found.failures.emplace_back(Failure(path, error).what());
      }
      continue;
    }
    if (S_ISLNK(st.st_mode) && !look(0)) {
      if (image) found.tasks.add(tree, relative);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Not entered where it is watched by another path (a link to it);
      // walked again where told by its own (its rights changed, say). A
      // folder moved within a tree keeps its device and inode, and the
      // watch asks for a sweep, which finds it by its new path.
      if (!watched) watched = watch.walked();
      if (const auto self = watched->find(identity_of(st));
          self != watched->end() && self->second == path) {
        // It and the folders below it are walked again.
        std::erase_if(*watched, [&](const auto& folder) { return is_within(folder.second, path); });
      }
      find_watched(*tree, relative, part, watch, found, *watched, seam);
    } else if (image) {
      found.tasks.add(tree, relative);
    }
  }
  drop_repeats(found.tasks);
  return found;
}

}  // namespace

int watch_trees(Watch& watch, const std::vector<std::unique_ptr<Tree>>& trees, const Part& part,
                TreeRun& run) {
  // A watch that ends by itself says why, then, as one stopped by a
  // signal, the summary of all it converted.
  try {
    for (;;) {
      std::string sweep;
      run.watching();
      const std::set<Watch::Name> names = watch.next(sweep);
      // The converted trees as they are now: moved, removed or made again
      // since the last round.
      for (const auto& tree : trees) tree->converted.forget_folders();
      if (!sweep.empty()) run.say(sweep + ": sweeping every tree again");
      Found found = round_tasks(watch, trees, part, names, sweep, run.seam());
      if (const int status = run.convert(found, 0); status >= 0) {
        run.say_summary();
        return status;
      }
    }
  } catch (const Failure& failure) {
    run.say(failure.what());
    run.say_summary();
    return kTreeUsage;
  } catch (const std::bad_alloc&) {
    run.say("out of memory");
    try {
      run.say_summary();
    } catch (const std::bad_alloc&) {  // the summary too needs memory
    }
    return kTreeUsage;
  }
}

}  // namespace mmconv
