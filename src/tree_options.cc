#include "tree_options.h"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "tree_driver.h"

namespace mmconv {
namespace {

// Files converted at once by default, at most: more workers only queue
// longer in the kernel, on the file system's locks for making files (a
// tree of 10,000 small images took as long with 4 to 8 workers as with 15,
// and with 15 longer before its groups were named and synced in turn); 4
// already keep a disk busy with large images.
constexpr unsigned kDefaultJobsAtMost = 8;

unsigned processors_available() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

// Reads K/N, 1 <= K <= N, into `part` and `parts`; "" or why not.
std::string read_part(const std::string& text, unsigned& part, unsigned& parts) {
  const std::size_t slash = text.find('/');
  const auto number = [](const std::string& digits, unsigned& value) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    value = static_cast<unsigned>(std::stoul(digits));
    return true;
  };
  if (slash == std::string::npos || !number(text.substr(0, slash), part) ||
      !number(text.substr(slash + 1), parts) || part < 1 || part > parts) {
    return "--part takes K/N, two whole numbers with 1 <= K <= N, not '" + text + "'";
  }
  return "";
}

}  // namespace

int parse_tree_options(int argc, const char* const* argv, TreeOptions& options) {
  CLI::App app{
      "Converts every image file (*.im) under each DIR into the same path under SUN_ + DIR's "
      "name, beside DIR, as mmconv converts one, skipping those whose copy is up to date.",
      "mmconv-tree"};
  app.set_version_flag("--version", "mmconv-tree " MMCONV_VERSION);
  app.add_option("-j,--jobs", options.jobs,
                 "Files converted at once (default: the processors this process may use, "
                 "at most 8)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--report", options.report,
               "Print each converted file's report on standard output, as mmconv prints it");
  CLI::Option* dry_run =
      app.add_flag("-n,--dry-run", options.dry_run, "List the files that would be converted");
  std::string part;
  app.add_option("--part", part,
                 "K/N: take only the files that fall to part K of N, by a fixed hash of their "
                 "path below DIR, so that N tasks share the trees");
  app.add_flag("--watch", options.watch,
               "After converting, go on converting the files that are finished in the trees")
      ->excludes(dry_run);
  app.add_option("DIR", options.dirs, "Folders of image files")->required();
  try {
    app.parse(argc, argv);
    if (!part.empty()) {
      if (const std::string why = read_part(part, options.part, options.parts); !why.empty())
        throw CLI::ValidationError(why);
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "mmconv-tree: %s\nTry 'mmconv-tree --help' for more information.\n",
                 e.what());
    return kTreeUsage;
  }
  if (options.jobs == 0) options.jobs = std::min(processors_available(), kDefaultJobsAtMost);
  return -1;
}

}  // namespace mmconv
