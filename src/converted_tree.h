// The converted tree of a folder: SUN_ and the folder's name, beside it.
//
// Its folders are opened one name at a time from the folder that holds it,
// never through a symbolic link (O_NOFOLLOW), and made where they are
// missing: a link planted anywhere in it cannot send a converted file
// elsewhere. The folders opened last stay open for the files that follow.
//
// A folder made by the run is not durable until the folder that holds it
// is synced: until then, each file opened below it depends on that sync,
// and is told which folders it depends on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "converted_file.h"
#include "file.h"

namespace mmconv {

// The causes of a `Failure` of `open_folder` for a name on the way that is
// there but cannot be a folder of the tree.
inline constexpr const char* kLinkNotFollowed =
    "a symbolic link, which is not followed in a converted tree";
inline constexpr const char* kNotAFolder = "not a folder";

// 0 where this process may make files and folders in the folder open as
// `fd`, else the errno value that says why not.
int may_make_in(int fd, const FaultSeam* seam);

class ConvertedTree {
 public:
  // The tree `name` in the folder `holder` (a path, "" for the current
  // folder), shown in messages as `shown`.
  ConvertedTree(std::string holder, std::string name, std::string shown);
  ~ConvertedTree();
  ConvertedTree(const ConvertedTree&) = delete;
  ConvertedTree& operator=(const ConvertedTree&) = delete;

  // The folder `relative` below the top ("" is the top), open, with its
  // identity; made, with the folders above it, where `make`, and otherwise
  // null where it does not exist. Adds to
  // `unsynced` the folders on the way, the top and `relative` included,
  // that this run made and whose names are not yet durable. Throws
  // `Failure` naming the folder that is a link, a file or cannot be opened.
  SharedFolder open_folder(const std::string& relative, bool make, const FaultSeam* seam,
                           std::vector<std::string>* unsynced = nullptr);

  // Where the folder `relative` is missing: throws the `Failure` that
  // making it would throw for want of the rights to make a folder in the
  // one that would hold the first of them made. Throws `Failure` as
  // `open_folder` does.
  void check_can_make(const std::string& relative, const FaultSeam* seam);

  // Makes the name of the folder `relative`, made by this run, durable:
  // syncs the folder that holds it. Returns "" or the cause of the failure;
  // a folder already durable costs nothing.
  std::string make_folder_durable(const std::string& relative, const FaultSeam* seam);
  // Takes the name of the folder `relative` as durable: a sync of the
  // whole file system, begun after it was made, has returned.
  void folder_made_durable(const std::string& relative);

  // `relative` as the user names it: the tree's name and the path below.
  std::string shown(const std::string& relative) const;
  // SUN_ and the folder's name.
  const std::string& name() const { return name_; }
  // The type of the file system of the folder that holds the converted
  // tree (statfs's f_type, whose magic numbers are 32 bits), or 0 where it
  // cannot be told.
  std::uint32_t file_system_type() const;

  // Keeps at most `count` folders open between calls (0: none).
  void limit_open_folders(std::size_t count);

  // The hidden names of converted files of the name `name` in the folder
  // `relative`, open as `fd`: left by a run that was killed while it
  // replaced one. The folder is read once; the names are dropped as they
  // are returned. `own` is the hidden name that this run's file of `name`
  // had until it was named: read with the folder while the file was still
  // being made, it is no leftover.
  std::vector<std::string> leftovers(const std::string& relative, int fd, const std::string& name,
                                     const std::string& own = "");

  // Removes those of them that no live run owns (see remove_abandoned):
  // called once the file `name` is in place. Returns the messages of
  // removals that failed.
  std::vector<std::string> remove_leftovers(const std::string& relative, int fd,
                                            const std::string& name, const FaultSeam* seam,
                                            const std::string& own = "");

 private:
  int open_below(int at, const std::string& name, const std::string& relative, bool make,
                 const FaultSeam* seam);
  int open_holder(const FaultSeam* seam) const;
  // `relative` where it and every folder above it are kept open, adding
  // to `unsynced` as `open_folder` does; null where one of them is not.
  // Under `lock_`, shared.
  SharedFolder open_kept(const std::string& relative, std::vector<std::string>* unsynced) const;
  // Closes every folder kept open. Under `lock_`.
  void close_open();

  std::string holder_;
  std::string name_;
  std::string shown_;
  // Guards open_ and unsynced_: shared to find a folder where every folder
  // on its path is kept open, which is how most files find theirs.
  std::shared_mutex lock_;
  std::mutex hidden_lock_;                    // guards hidden_
  std::map<std::string, SharedFolder> open_;  // folders kept open, by their path below the top
  std::size_t open_limit_ = 16;               // folders kept open at most
  std::set<std::string> unsynced_;            // folders made, whose names are not yet durable
  // The hidden names found in each folder read; only the latest folders
  // are kept, and those are seldom read again.
  std::map<std::string, std::vector<std::string>> hidden_;
  // What check_can_make found for each missing folder, as the folder shown
  // in the failure and its errno value (0: it can be made).
  std::mutex makeable_lock_;  // guards makeable_
  std::map<std::string, std::pair<std::string, int>> makeable_;

 public:
  // Closes the folders kept open: the next open_folder looks each folder up
  // again by name, as it is now (moved, removed or made again meanwhile).
  void forget_folders();
};

}  // namespace mmconv
