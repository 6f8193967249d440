#include "tree_driver.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "output.h"
#include "signals.h"
#include "tree_check.h"
#include "tree_options.h"
#include "tree_run.h"
#include "tree_tasks.h"
#include "watch.h"
#include "watch_loop.h"

namespace mmconv {
namespace {

int run_trees(const TreeOptions& options, const FaultSeam* seam) {
  std::vector<std::unique_ptr<Tree>> trees;
  for (const std::string& dir : options.dirs) trees.push_back(locate(dir));
  if (options.check) return check_trees(trees, options, seam);
  // Watched from before the first walk: what is finished during the sweep
  // is told too. It lives until the process ends.
  Watch* const watch = options.watch ? new Watch(seam) : nullptr;
  TreeRun run(options, seam, watch);
  const int status = run.sweep(trees);
  if (watch == nullptr || status == kTreeUsage) return status;
  return watch_trees(*watch, trees, {options.part, options.parts}, run);
}

}  // namespace

int tree_program(int argc, const char* const* argv, const FaultSeam* seam) {
  hold_standard_descriptors();
  TreeOptions options;
  if (const int status = parse_tree_options(argc, argv, options); status >= 0) return status;
  try {
    wait_for_signals("mmconv-tree");
    return run_trees(options, seam);
  } catch (const std::bad_alloc&) {
    complain(stderr, "mmconv-tree", "out of memory");
  } catch (const std::system_error& e) {  // what the threads' start throws
    complain(stderr, "mmconv-tree", std::string("cannot start a thread: ") + e.what());
  } catch (const std::exception& e) {
    complain(stderr, "mmconv-tree", e.what());
  }
  return kTreeUsage;
}

}  // namespace mmconv
