#include "tree_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "tree_driver.h"

namespace mmconv {
namespace {

// Files converted at once by default, however many processors there are.
// More only queue longer in the kernel, on the file system's locks for
// making files (a tree of 10,000 small images took as long with 4 to 8
// workers as with 15, and with 15 longer before its groups were named and
// synced in turn); 4 already keep a disk busy with large images. Fewer,
// as many as the processors, leave the disk idle where the images are read
// from it rather than from the page cache, since each worker waits for its
// reads: on two processors 8 workers converted 10,000 such images on ext4
// in 0.67 s where 2 took 0.99 s, and cached ones at most 7% slower than 2
// (on tmpfs, where nothing is read from a disk, 15% at 100,000 images).
constexpr unsigned kDefaultJobs = 8;

// Reads a whole number from 1 into `jobs`; "" or why not. One of more than
// nine digits is taken as 999,999,999: the batch runs as many as fit.
std::string read_jobs(const std::string& text, unsigned& jobs) {
  const std::size_t digits = text.find_first_not_of('0');
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      digits == std::string::npos) {
    return "--jobs takes a whole number from 1, not '" + text + "'";
  }
  jobs = text.size() - digits > 9 ? 999999999U : static_cast<unsigned>(std::stoul(text));
  return "";
}

// Each line of `text` broken at spaces to fit `width` columns, where its
// words do.
std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\n') {
      out += '\n';
      column = 0;
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::size_t length = end - at;
    if (column > 0 && column + 1 + length > width) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out.append(text, at, length);
    column += length;
    at = end < text.size() && text[end] == ' ' ? end + 1 : end;
  }
  return out;
}

// CLI11's help with every description broken to fit 80 columns, as a
// terminal shows it.
class Formatter : public CLI::Formatter {
 public:
  static constexpr std::size_t kColumns = 80;

  std::string make_description(const CLI::App* app) const override {
    return wrapped(CLI::Formatter::make_description(app), kColumns);
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrapped(CLI::Formatter::make_option_desc(option), kColumns - get_column_width());
  }
};

// Reads K/N, 1 <= K <= N <= 999,999,999, into `part` and `parts`; "" or why
// not.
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
    return "--part takes K/N, two whole numbers with 1 <= K <= N <= 999999999, not '" + text + "'";
  }
  return "";
}

// Why an empty value of `option` is refused; "" for an option of no value.
std::string empty_value(std::string_view option) {
  unsigned number = 0;
  unsigned other = 0;
  if (option == "--jobs") return read_jobs("", number);
  if (option == "--part") return read_part("", number, other);
  if (option == "--into") return "--into takes a folder, not ''";
  if (option == "--failed") return "--failed takes a file, not ''";
  return "";
}

// Why `value` given to the flag `flag` is refused.
std::string no_value(const std::string& flag, const std::string& value) {
  return flag + " takes no value, not '" + value + "'";
}

}  // namespace

int parse_tree_options(int argc, const char* const* argv, TreeOptions& options) {
  CLI::App app{
      "Converts every image file (*.im) under each DIR into the same path under SUN_ + DIR's "
      "name, beside DIR, as mmconv converts one, skipping those whose copy is up to date.",
      "mmconv-tree"};
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("--version", "mmconv-tree " MMCONV_VERSION);
  std::string jobs;
  CLI::Option* const jobs_given =
      app.add_option("-j,--jobs", jobs,
                     "Files converted at once, from 1 (default: 8; 2 for cached small images into "
                     "XFS or btrfs)")
          ->type_name("N");
  CLI::Option* report =
      app.add_flag("--report", options.report,
                   "Print each converted file's report on standard output, as mmconv prints it");
  CLI::Option* dry_run =
      app.add_flag("-n,--dry-run", options.dry_run,
                   "List the files that would be converted, and name those that would fail");
  std::string part;
  CLI::Option* const part_given =
      app.add_option("--part", part,
                     "Take only the files that fall to part K of N, by a fixed hash of their "
                     "path below DIR, so that N tasks share the trees")
          ->type_name("K/N");
  CLI::Option* watch =
      app.add_flag("--watch", options.watch,
                   "After converting, go on converting the files that are finished in the trees")
          ->excludes(dry_run);
  CLI::Option* const into =
      app.add_option("-t,--into", options.into,
                     "Make each converted tree SUN_ + DIR's name in FOLDER, which must exist, "
                     "not beside DIR")
          ->type_name("FOLDER");
  CLI::Option* failed =
      app.add_option("--failed", options.failed,
                     "Write the paths of the images that failed to FILE, one a line, once the "
                     "run is over (with --watch, after each round)")
          ->type_name("FILE");
  app.add_flag("-0,--null", options.null,
               "End each path of --failed with a NUL byte, not a line break")
      ->needs(failed);
  app.add_flag("--check", options.check,
               "Convert nothing: compare each copy with its image's conversion, byte for byte, "
               "and name each that differs or is missing, and each whose image is gone")
      ->excludes(dry_run, watch, report, failed);
  app.add_option("DIR", options.dirs, "Folders of image files")->required();
  // Each takes one value: given twice, the user is told so in words of
  // this program's, not the parser's count of values.
  CLI::Option* const once[] = {jobs_given, part_given, into, failed};
  for (CLI::Option* option : once) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Why the value given to --jobs or --part is refused, read into
  // `options`; "" where each is right or not given.
  const auto wrong_number = [&]() -> std::string {
    if (jobs_given->count() > 0) {
      if (std::string why = read_jobs(jobs, options.jobs); !why.empty()) return why;
    }
    if (part_given->count() > 0) return read_part(part, options.part, options.parts);
    return "";
  };
  try {
    // The parser takes "--into=" for the option with the next word as its
    // value, and "--check=no" for the flag left out, which converts,
    // writing every copy it was meant to compare: both are refused first.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
      const std::string_view word = argv[i];
      const std::size_t equals = word.find('=');
      if (word.substr(0, 2) != "--" || equals == std::string_view::npos) continue;
      const std::string name(word.substr(0, equals));
      const std::string value(word.substr(equals + 1));
      if (const CLI::Option* const option = app.get_option_no_throw(name);
          option != nullptr && option->get_expected_max() == 0)
        throw CLI::ValidationError(no_value(name, value));
      if (value.empty()) {
        if (const std::string why = empty_value(name); !why.empty())
          throw CLI::ValidationError(why);
      }
    }
    try {
      app.parse(argc, argv);
    } catch (const CLI::RequiredError&) {
      // In "--jobs data" the folder was taken for the number: the number
      // is the fault.
      if (const std::string why = wrong_number(); !why.empty()) throw CLI::ValidationError(why);
      throw;
    }
    for (const CLI::Option* option : once) {
      if (option->count() > 1)
        throw CLI::ValidationError(option->get_name() + " is given more than once");
    }
    if (const std::string why = wrong_number(); !why.empty()) throw CLI::ValidationError(why);
    options.jobs_given = jobs_given->count() > 0;
    // An empty value (an unset variable in a script) is not the option
    // left out.
    if (into->count() > 0 && options.into.empty())
      throw CLI::ValidationError(empty_value("--into"));
    if (failed->count() > 0 && options.failed.empty())
      throw CLI::ValidationError(empty_value("--failed"));
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "mmconv-tree: %s\nTry 'mmconv-tree --help' for more information.\n",
                 e.what());
    return kTreeUsage;
  }
  if (options.jobs == 0) options.jobs = kDefaultJobs;
  return -1;
}

}  // namespace mmconv
