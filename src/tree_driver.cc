#include "tree_driver.h"

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "batch.h"
#include "converted_file.h"
#include "failed_list.h"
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
  std::map<std::string, const Tree*> converted;  // each converted tree, by its path
  for (const std::string& dir : options.dirs) {
    std::unique_ptr<Tree> tree = locate(dir, options.into);
    // A glob such as */ gives the converted trees made beside the others.
    if (is_converted_name(tree->name)) {
      complain(stderr, "mmconv-tree",
               dir + ": a converted tree (its name begins with " + kConvertedPrefix +
                   "): not converted");
      continue;
    }
    // The same folder given twice is walked once; two folders of one name
    // would share a converted tree in the folder --into names.
    const auto [first, fresh] = converted.try_emplace(tree->converted.shown(""), tree.get());
    if (!fresh && first->second->identity != tree->identity) {
      throw Failure(dir, "would share the converted tree " + first->first + " with " +
                             first->second->top + ": convert them into different folders");
    }
    trees.push_back(std::move(tree));
  }
  // A watch of converted trees alone would wait for nothing, silently.
  if (options.watch && trees.empty())
    throw Failure("--watch", "no tree to watch: each DIR is a converted tree");
  if (options.check) return check_trees(trees, options, seam);
  if (!options.into.empty()) check_into_can_be_written(trees, options.into);
  if (!options.failed.empty()) check_list_place(options.failed);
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
  try {
    if (const int status = parse_tree_options(argc, argv, options); status >= 0) return status;
    give_threads_enough_stack();
    keep_owner_rights_in_folders();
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
