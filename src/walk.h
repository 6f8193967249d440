// The walk of a tree of image files.
//
// Every image file (a name ending in ".im": a regular file or a symbolic
// link to one) below a folder: first those of its real folders, in tree
// order (the names of each folder in byte order, a folder's contents at
// its name's place), then those behind each symbolic link to a folder that
// these hold, in the order met, and so on. A folder is entered once: not
// again by a second path (a link to a folder walked already, or a loop
// back to one above), so that a folder's real path is the one that counts
// wherever the walk has one. Names beginning with "SUN_" (converted trees
// and files) and hidden names (beginning with a dot) are not entered. The
// walk opens each folder from the one it is in, one at a time: no depth
// runs out of descriptors, and no path needs to fit the system's limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file.h"

namespace mmconv {

struct WalkVisitor {
  // An image file, by its path below the top ("a/b.im").
  std::function<void(const std::string& relative)> image;
  // A folder entered, by its path below the top ("" is the top itself) and
  // its descriptor, open while the call lasts.
  std::function<void(const std::string& relative, int folder)> folder;
  // Why a folder was not walked through: it could not be read, or was not
  // entered as it would close a loop, or as it was walked already.
  enum class Missed { unread, loop, walked_already };
  // Such a folder: its path below the top, why in words, and why.
  std::function<void(const std::string& relative, const std::string& why, Missed missed)> problem;
};

// Whether a folder so missed may hold images that the walk's count of its
// tree leaves out: one unread or walked already may; a loop leads to a
// folder whose images are counted there.
inline bool may_hide_images(WalkVisitor::Missed missed) {
  return missed != WalkVisitor::Missed::loop;
}

// The folders walked, by device and inode, each with its first path (the
// top as given, then the path below it): none of them is entered again.
// One of these kept across walks keeps them from entering a folder twice.
using Walked = std::map<Identity, std::string>;

// Walks the folder `relative` below the top folder `top` (a path, as given;
// `relative` is "" for the top itself), entering no folder of `walked`,
// and adds the folders it enters. Throws `Failure` naming `top` when the
// top cannot be read.
void walk(const std::string& top, const std::string& relative, const WalkVisitor& visitor,
          Walked& walked, const FaultSeam* seam);

// The names in the folder open as `fd` that a walk enters (see
// is_entered_name), in byte order, each with its type (a dirent's d_type)
// where the file system tells it. Throws `Failure` with no name.
using FolderNames = std::vector<std::pair<std::string, unsigned char>>;
FolderNames names_in(int fd, const FaultSeam* seam);

// Whether `name` is an image file's name.
bool is_image_name(const std::string& name);

// Whether a name in a tree is walked or watched: not a SUN_ name nor a
// hidden one.
bool is_entered_name(const std::string& name);

// The path of `name` in the folder `folder` below the top ("" the top).
std::string path_below(const std::string& folder, const std::string& name);

// Whether `path` is the folder `folder` or lies below it ("" the top,
// below which every path lies).
bool is_within(const std::string& path, const std::string& folder);

// `path` split at its last slash: the folder ("" where there is none, "/"
// for a name in the root folder) and the last name.
std::pair<std::string, std::string> split_path(const std::string& path);

// A fixed hash of a path below the top, the same on every machine, that
// shares a tree among `parts` tasks: the part, from 1 to `parts`, that
// takes the file `relative`.
unsigned part_of(const std::string& relative, unsigned parts);

}  // namespace mmconv
