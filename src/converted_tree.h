// The converted tree of a folder: SUN_ and the folder's name, beside it.
//
// Its folders are opened one name at a time from the folder that holds it,
// never through a symbolic link (O_NOFOLLOW), and made where they are
// missing: a link planted anywhere in it cannot send a converted file
// elsewhere. The folders opened last stay open for the files that follow.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "file.h"

namespace mmconv {

class ConvertedTree {
 public:
  // The tree `name` in the folder `holder` (a path, "" for the current
  // folder), shown in messages as `shown`.
  ConvertedTree(std::string holder, std::string name, std::string shown);
  ~ConvertedTree();
  ConvertedTree(const ConvertedTree&) = delete;
  ConvertedTree& operator=(const ConvertedTree&) = delete;

  // The folder `relative` below the top ("" is the top), open as a new
  // descriptor that the caller closes; made, with the folders above it,
  // where `make`, and otherwise -1 where it does not exist. Throws
  // `Failure` naming the folder that is a link, a file or cannot be opened.
  int open_folder(const std::string& relative, bool make);

  // `relative` as the user names it: the tree's name and the path below.
  std::string shown(const std::string& relative) const;

  // Folders that hold a folder made since the last call, open: they are
  // synced before the files below are reported converted.
  std::vector<int> take_grown_folders();

  // The hidden names of converted files of the name `name` in the folder
  // `relative`, open as `fd`: left by a run that was killed while it
  // replaced one. The folder is read once; the names are dropped as they
  // are returned.
  std::vector<std::string> leftovers(const std::string& relative, int fd, const std::string& name);

  // Removes those of them that no live run owns (see remove_abandoned):
  // called once the file `name` is in place. Returns the messages of
  // removals that failed.
  std::vector<std::string> remove_leftovers(const std::string& relative, int fd,
                                            const std::string& name, const FaultSeam* seam);

 private:
  int open_below(int at, const std::string& name, const std::string& relative, bool make);

  std::string holder_;
  std::string name_;
  std::string shown_;
  std::mutex lock_;
  std::map<std::string, int> open_;  // folders by their path below the top
  std::vector<int> grown_;
  // The hidden names found in each folder read; only the latest folders
  // are kept, and those are seldom read again.
  std::map<std::string, std::vector<std::string>> hidden_;
};

}  // namespace mmconv
