#include "group_commit.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "quick_check.h"
#include "walk.h"

namespace mmconv {
namespace {

// One step for each file still to be put in place: whatever it throws
// fails that file alone.
template <typename Step>
void each_converted(std::vector<Converted>& group, Step step) {
  for (Converted& item : group) {
    if (item.result.outcome != Outcome::converted) continue;
    try {
      step(item);
    } catch (const ImageChanged& changed) {
      fail(item, changed.what());
      item.result.changed = true;
    } catch (const std::bad_alloc&) {
      throw;  // no file's fault: the batch stops
    } catch (const std::exception& e) {
      fail(item, e.what());
    }
  }
}

// Whether a syncfs of the file system that `fd` is on makes durable the
// data and the names of its files: where it commits the journal or the log
// to the disk (ext4, XFS, btrfs), commits each file's writes on the server
// (NFS), or has no disk to reach (tmpfs). A FUSE file system's syncfs
// reaches no server, and succeeds. On FUSE and any other file system, and
// wherever the file system cannot be told, each file and each folder is
// synced on its own, as mmconv syncs its file.
bool sync_of_file_system_holds(int fd, const FaultSeam* seam) {
  struct statfs status {};
  if (system_call(seam, Operation::file_system, [&] { return ::fstatfs(fd, &status); }) != 0)
    return false;
  switch (static_cast<std::uint32_t>(status.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// The data of every file durable. One syncfs for each file system where
// that holds; it reports through its descriptor only what went wrong since
// that descriptor was opened, so each file's own error is read after it.
// Where the syncfs fails or would not hold, or a file's error cannot be
// read, the file's own sync says; a group of one file takes its own sync
// alone. Returns the file systems whose syncfs succeeded.
std::set<dev_t> make_data_durable(std::vector<Converted>& group, const FaultSeam* seam) {
  // One file is synced alone, as mmconv syncs it: a file-system sync would
  // wait for whatever else is waiting on that file system as well.
  if (group.size() == 1) {
    each_converted(group, [](Converted& item) { item.file.make_durable(); });
    return {};
  }
  std::map<dev_t, int> file_systems;  // a descriptor on each
  for (const Converted& item : group)
    file_systems.emplace(item.folder_identity.device, item.file.descriptor());
  std::set<dev_t> synced;
  for (const auto& [device, fd] : file_systems) {
    if (sync_of_file_system_holds(fd, seam) &&
        system_call(seam, Operation::sync_file_system, [fd = fd] { return ::syncfs(fd); }) == 0)
      synced.insert(device);
  }
  each_converted(group, [&](Converted& item) {
    if (synced.count(item.folder_identity.device) == 0 || !item.file.check_written_back())
      item.file.make_durable();
  });
  return synced;
}

// Each folder that received a name synced once, unless a file-system sync
// begun since made it durable; a failure fails the files named there. Then
// the folders made above them, the same way: a failure fails the files
// below that folder. A file so failed is in place, made stale by `fail` so
// that the next run converts it again and syncs its folders.
void make_names_durable_in(std::vector<Converted>& group, const std::set<dev_t>& synced,
                           const FaultSeam* seam) {
  const auto covered = [&](const Converted& item) {
    return synced.count(item.folder_identity.device) != 0;
  };
  std::map<Identity, std::vector<Converted*>> folders;
  for (Converted& item : group) {
    if (item.result.outcome == Outcome::converted && !covered(item))
      folders[item.folder_identity].push_back(&item);
  }
  for (auto& [identity, items] : folders) {
    try {
      items.front()->file.make_name_durable();
    } catch (const Failure& failure) {
      for (Converted* item : items) fail(*item, item->file.target() + ": " + failure.cause());
    }
  }
  std::map<std::pair<Tree*, std::string>, std::string> made;  // each new folder: "" or why not
  each_converted(group, [&](Converted& item) {
    for (const std::string& folder : item.new_folders) {
      const auto [it, first] = made.try_emplace({item.tree, folder});
      if (first) {
        if (covered(item)) {
          item.tree->converted.folder_made_durable(folder);
        } else {
          it->second = item.tree->converted.make_folder_durable(folder, seam);
        }
      }
      if (!it->second.empty()) {
        fail(item, item.file.target() + ": in place, but the folder " +
                       item.tree->converted.shown(folder) +
                       " above it could not be made durable: " + it->second);
        return;
      }
    }
  });
}

// Where the free name of `item` was taken since it was prepared: whether
// what stands there now is a whole copy of the same version of its image,
// which another run on the tree made and named, and so stands in for this
// one, as the quick check of any run would take it. The copy is looked at
// through one descriptor, so that what is checked is what is kept.
//
// Its data is durable: only mmconv-tree gives a copy its record, before it
// names it, and it names a copy only once its data is durable, as this run
// does; the quick check trusts every copy with a record on the same ground.
// The copy's own write-back error is read all the same through the wait of
// sync_file_range, which writes back whatever is still dirty and, for a
// file already written back, costs no flush (its own fdatasync would
// flush the disk's cache for each file); where that cannot be read, its
// fdatasync decides. Its name is made durable by the folder's sync, as
// this run's own names are. Anything that fails here sends the file the
// way of a replacement: its own data is durable.
bool taken_by_same_copy(const Converted& item, const FaultSeam* seam) {
  const int fd = system_call(seam, Operation::open, [&] {
    return ::openat(item.file.folder(), item.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  // Read only: its close reports nothing that matters.
  const File copy(fd, item.file.target(), seam);
  if (!is_whole_copy_of(fd, item.file.image(), seam)) return false;
  try {
    if (!copy.write_back(0, 0, true)) copy.sync();
  } catch (const Failure&) {
    return false;
  }
  return true;
}

}  // namespace

void fail(Converted& item, const std::string& message) {
  // A copy in place whose name is not known durable: the next run must not
  // take it as up to date, whatever failed here; where it cannot be marked
  // so, that is said too.
  const int unmarked = item.file.named() || item.found_in_place ? item.file.make_stale() : 0;
  item.result.outcome = Outcome::failed;
  item.result.message = message;
  if (unmarked != 0) {
    item.result.message += "; and it could not be marked to be converted again: ";
    item.result.message += std::strerror(unmarked);
  }
  item.result.report.clear();
  // An image removed meanwhile is gone, not failed: a watch drops it.
  item.result.gone = is_gone(item.tree->image(path_below(item.folder, item.name)));
  if (const std::string problem = item.file.discard(); !problem.empty())
    item.result.message += "; " + problem;
}

std::set<dev_t> make_group_durable(std::vector<Converted>& group, const FaultSeam* seam) {
  for (Converted& item : group) item.result.outcome = Outcome::converted;
  return make_data_durable(group, seam);
}

void name_group(std::vector<Converted>& group, const FaultSeam* seam) {
  std::vector<std::string> hidden;  // each file's hidden name, before it is named
  hidden.reserve(group.size());
  for (const Converted& item : group) hidden.push_back(item.file.hidden_name());
  each_converted(group, [&](Converted& item) {
    if (item.file.name(ConvertedFile::Taken::kept)) return;
    item.found_in_place = taken_by_same_copy(item, seam);
    if (!item.found_in_place) item.file.name();
  });
  // What a killed run left beside each file now in place: hidden names of
  // its target that no live run holds. One that cannot be removed waits
  // for a later run.
  for (std::size_t i = 0; i < group.size(); ++i) {
    Converted& item = group[i];
    // Beside a copy that another run put in place, that run removes them.
    if (item.result.outcome != Outcome::converted || item.found_in_place) continue;
    try {
      item.tree->converted.remove_leftovers(item.folder, item.file.folder(), item.name, seam,
                                            hidden[i]);
    } catch (const std::exception&) {
    }
  }
}

void make_names_durable(std::vector<Converted>& group, const std::set<dev_t>& synced,
                        const FaultSeam* seam) {
  make_names_durable_in(group, synced, seam);
  for (Converted& item : group) {
    if (item.result.outcome != Outcome::converted) continue;
    item.file.name_made_durable();
    if (!item.found_in_place) continue;
    item.result.outcome = Outcome::up_to_date;
    item.result.report.clear();
    item.file.discard();
  }
}

void put_in_place(std::vector<Converted>& group, const FaultSeam* seam) {
  make_group_durable(group, seam);
  name_group(group, seam);
  make_names_durable(group, {}, seam);
}

}  // namespace mmconv
