// The walk of a tree of image files.
//
// Every image file (a name ending in ".im": a regular file or a symbolic
// link to one) below a folder, in tree order: the names of each folder in
// byte order, a folder's contents at its name's place. Symbolic links to
// folders are followed, but never into a folder that is already among the
// folders above (a loop). Names beginning with "SUN_" (converted trees
// and files) and hidden names (beginning with a dot) are not entered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mmconv {

struct WalkVisitor {
  // An image file, by its path below the top ("a/b.im").
  std::function<void(const std::string& relative)> image;
  // A folder entered, by its path below the top ("" is the top itself) and
  // its descriptor, open while the call lasts.
  std::function<void(const std::string& relative, int folder)> folder;
  // A folder that could not be read (`failed`), or one not entered because
  // it would close a loop: its path below the top and why.
  std::function<void(const std::string& relative, const std::string& why, bool failed)> problem;
};

// Walks the folder `relative` below the top folder `top` (a path, as given;
// `relative` is "" for the top itself). Throws `Failure` naming `top` when
// the top cannot be read.
void walk(const std::string& top, const std::string& relative, const WalkVisitor& visitor);

// Whether `name` is an image file's name.
bool is_image_name(const std::string& name);

// Whether a name in a tree is walked or watched: not a SUN_ name nor a
// hidden one.
bool is_entered_name(const std::string& name);

// The path of `name` in the folder `folder` below the top ("" the top).
std::string path_below(const std::string& folder, const std::string& name);

// A fixed hash of a path below the top, the same on every machine, that
// shares a tree among `parts` tasks: the part, from 1 to `parts`, that
// takes the file `relative`.
unsigned part_of(const std::string& relative, unsigned parts);

}  // namespace mmconv
