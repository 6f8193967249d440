// mmconv-tree --watch after its first sweep: round after round, the names
// the watch tells are looked at and the image files among them, or in the
// folders among them, converted.
#pragma once

#include <memory>
#include <vector>

#include "tree.h"
#include "tree_run.h"
#include "tree_tasks.h"
#include "watch.h"

namespace mmconv {

// Converts with `run` what `watch` tells is finished in `trees`, the files
// that fall to `part`, until a signal ends the process. Returns the exit
// status where it ends by itself: standard output cannot be written, a
// tree's folder or the kernel's queue of file events is lost; the cause is
// said, then the summary.
int watch_trees(Watch& watch, const std::vector<std::unique_ptr<Tree>>& trees, const Part& part,
                TreeRun& run);

}  // namespace mmconv
