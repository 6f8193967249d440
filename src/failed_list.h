// The list of the images that failed, which --failed writes for a script
// to take up: each path as the user names it (the tree's folder as given,
// then the path below it), byte for byte, followed by a line break or a
// NUL byte.
//
// The list replaces its file whole, as a converted file replaces its old
// copy: written under a hidden name beside it, "." and its name (as much
// as fits) and "." and 6 random characters, made durable, renamed over
// it, and its folder synced; so a reader finds the old list or the new
// one, never a part of one. A signal removes the hidden name.
#pragma once

#include <set>
#include <string>

#include "file.h"

namespace mmconv {

// Checks, before a run, that the list can be put at `path`: its name is
// not an image's, its folder exists and may be written to, and `path` is
// a regular file or nothing (a link is not followed: it would be
// replaced) that may be replaced. Throws `Failure`.
void check_list_place(const std::string& path);

// Replaces the file `path` with `paths`, each followed by `end`. Throws
// `Failure` naming `path` and the cause, with nothing left behind.
void write_list(const std::string& path, const std::set<std::string>& paths, char end,
                const FaultSeam* seam);

}  // namespace mmconv
