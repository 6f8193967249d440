// The command line of mmconv-tree: every image file of whole trees, each
// into SUN_ and its tree's name beside the tree, in one process.
#pragma once

#include "file.h"

namespace mmconv {

inline constexpr int kTreeConverted = 0;  // every image converted or up to date
inline constexpr int kTreeFailed = 1;     // some image failed
inline constexpr int kTreeUsage = 2;      // a usage error, a folder that cannot be read, a
                                          // report that cannot be written, or a watch lost

// Runs mmconv-tree, every system call through `seam`; returns the exit
// status. A signal that ends it ends it by that signal, nothing partial
// left behind.
int tree_program(int argc, const char* const* argv, const FaultSeam* seam = nullptr);

}  // namespace mmconv
