// How a batch shares the descriptors that the process may hold open.
//
// Every descriptor a run holds is counted: those open when it starts, the
// folders each converted tree keeps open, what each worker holds while it
// converts a file, the converted files waiting to be put in place and the
// committing thread's own. A low limit means fewer at once, never a
// failure: the least is one worker and one converted file.
#pragma once

#include <cstddef>

namespace mmconv {

struct OpenFilesBudget {
  unsigned workers = 1;              // files converted at once
  std::size_t converted = 1;         // converted files held open at most
  std::size_t folders_per_tree = 0;  // folders each converted tree keeps open
};

// The share of `limit` descriptors, `open_now` of them open already, for
// `jobs` workers wanted and `trees` converted trees.
OpenFilesBudget share_open_files(std::size_t limit, std::size_t open_now, unsigned jobs,
                                 std::size_t trees);

// The same from the process's limit on open files, raised first to what
// the system allows, and the descriptors open now.
OpenFilesBudget open_files_budget(unsigned jobs, std::size_t trees);

}  // namespace mmconv
