// mmconv-tree --check: each copy in the converted trees compared, byte for
// byte, with the conversion of its image, and the copies whose image is
// gone found, writing nothing: no folder made, no attribute given, no
// hidden file.
//
// The images are those a run would convert (the same walk, the same
// --part). In a converted tree a file counts as a copy where the walk would
// take it for an image: a name ending in ".im", neither hidden nor
// beginning with "SUN_", of anything but a folder (a symbolic link counts,
// not followed), in folders that are real folders (no link is followed)
// whose names the walk enters. A copy with no image at its path is an
// orphan: with --part, only one whose path falls to the part, and none
// below a folder of images that the walk could not read or did not enter
// (walked already, or a loop), whose images are not known there.
//
// Each copy that differs or is missing, then each orphan, is said on
// standard output, one a line, in the order of the walks; failures (an
// image that cannot be converted, a file or folder that cannot be read) on
// standard error, then the summary.
#pragma once

#include <memory>
#include <vector>

#include "file.h"
#include "tree.h"
#include "tree_options.h"

namespace mmconv {

// Checks `trees` as `options` say, every system call through `seam`.
// Returns the exit status: 0 where every copy matches and no orphan is
// found, 1 otherwise, 2 where standard output cannot be written. Throws
// `Failure` where the check cannot go on (no thread to be had).
int check_trees(const std::vector<std::unique_ptr<Tree>>& trees, const TreeOptions& options,
                const FaultSeam* seam);

}  // namespace mmconv
