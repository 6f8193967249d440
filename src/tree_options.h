// mmconv-tree's command line, parsed.
#pragma once

#include <string>
#include <vector>

namespace mmconv {

struct TreeOptions {
  unsigned jobs = 0;        // files converted at once; 0 until parsed: the default
  bool jobs_given = false;  // -j was given: `jobs` is the user's
  bool report = false;
  bool dry_run = false;
  bool watch = false;
  bool check = false;  // compare the copies with their images, writing nothing
  unsigned part = 1;   // --part K/N: K of N
  unsigned parts = 1;
  std::string into;    // --into: the folder that holds the converted trees, or "" beside each
  std::string failed;  // --failed: the file that lists the images that failed, or ""
  bool null = false;   // -0: that list's paths end with a NUL byte, not a line break
  std::vector<std::string> dirs;
};

// Fills `options` from the command line; returns an exit status when the
// run ends there (help, version, a usage error, said), or -1.
int parse_tree_options(int argc, const char* const* argv, TreeOptions& options);

}  // namespace mmconv
