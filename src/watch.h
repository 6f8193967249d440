// Watching trees of image files for the files that are finished in them.
//
// Every folder of the trees is watched with inotify. What is told is a name
// to look at: a file closed after a write, moved in, linked in (ln, or
// O_TMPFILE and linkat, which give a creation alone), whose status changed
// (a chmod after its last close), a folder made or moved in. A thread of
// its own reads the kernel's queue as it fills, so that the queue seldom
// overflows; when it does, when a watched folder is moved and the paths
// known for it no longer hold, or when a tree's own folder is removed, the
// trees must be swept again whole. A queue that can no longer be read ends
// the watch: it never stays up deaf.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "file.h"
#include "walk.h"

namespace mmconv {

class Watch {
 public:
  // Lives until the process ends: its thread reads the kernel's queue
  // until then. The system calls go through `seam`. Throws `Failure`.
  explicit Watch(const FaultSeam* seam);
  ~Watch() = delete;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Watches the folder `relative` of `tree`, open as `fd`; false where the
  // folder, watched by its path (without /proc), was moved once walked, and
  // is not watched. Throws `Failure` naming the folder where it cannot be
  // watched.
  bool add(Tree& tree, const std::string& relative, int fd);

  // The folders watched, each with its first path: a folder told later
  // that is one of them (a link to it) is not entered again.
  Walked walked();
  // Around a sweep of every tree, which adds every folder again: folders
  // not added since `begin_sweep` are no longer watched.
  void begin_sweep();
  void end_sweep();

  // A name below a tree's top to look at.
  using Name = std::pair<Tree*, std::string>;

  // Waits until there is a name to look at, and then until no more come for
  // a moment, and returns them. Returns none and sets `sweep` to the reason
  // when the trees must be swept again. Throws `Failure` naming the cause
  // once the kernel's queue cannot be read.
  std::set<Name> next(std::string& sweep);

  // Looks at `name` again with the next names.
  void again(const Name& name);

  // Looks at `name` again in a while: a file held open for writing, whose
  // writer may not tell when it lets go (a file made with O_TMPFILE and
  // linked in before it is closed).
  void later(const Name& name);

 private:
  void read_events();
  void take(const inotify_event& event);

  const FaultSeam* seam_;
  int fd_;
  // Guards every member below, which the reading thread changes too.
  std::mutex lock_;
  std::condition_variable told_;  // a name to look at, a sweep to make, or the queue lost
  // A folder watched: its device and inode, where known, and its paths.
  struct Folder {
    std::optional<Identity> identity;
    std::vector<Name> names;
  };
  std::map<int, Folder> folders_;  // by watch descriptor
  std::set<int> added_;            // since begin_sweep
  std::set<Name> names_;
  std::set<Name> later_;
  std::chrono::steady_clock::time_point looked_later_{};
  std::string sweep_;  // why the trees must be swept again, or ""
  // Why the kernel's queue can no longer be read (the errno value, or 0
  // at its end) or followed (what taking an event threw): kept as they
  // are and said by the thread that waits, as the reading thread may
  // have no memory to say it.
  std::optional<int> unread_;
  std::exception_ptr unfollowed_;
  bool lost() const { return unread_.has_value() || unfollowed_ != nullptr; }
};

}  // namespace mmconv
