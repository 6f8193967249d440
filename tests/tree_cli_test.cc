// mmconv-tree's command line as a lab uses it every day, end to end on the
// built binary: a glob run again, the converted trees in a folder of their
// own (--into), the messages of a bad option, an empty tree and a dry run,
// and the list of the images that failed (--failed). Every converted file
// is checked against the reference model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "file.h"
#include "image_fixture.h"
#include "model.h"
#include "test_support.h"
#include "tree_driver.h"
#include "tree_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::read_file;
using testing_support::run_tree;
using testing_support::WorkDir;
using testing_support::write_file;
using tree_files::broken;
using tree_files::Bytes;
using tree_files::comes;
using tree_files::converted;
using tree_files::files_below;
using tree_files::folders_of;
using tree_files::holds;
using tree_files::image;
using tree_files::kShort;
using tree_files::lines;
using tree_files::link;
using tree_files::named_below;
using tree_files::Names;
using tree_files::run_tree_in_process;
using tree_files::text;

// A folder only its owner may write in, which everyone may read (0755).
constexpr fs::perms kOwnersFolder = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;

// Whether `line` is the summary of `counts` ("1 converted, 0 up to date,
// 0 failed"), whatever the time taken.
bool is_summary(const std::string& line, const std::string& counts) {
  return std::regex_match(line, std::regex("mmconv-tree: " + counts + ", [0-9]+\\.[0-9][0-9] s"));
}

// The lines said before the summary, which must be `counts`.
std::vector<std::string> said_before(const testing_support::Outcome& outcome,
                                     const std::string& counts) {
  std::vector<std::string> said = lines(outcome.err);
  if (said.empty()) {
    ADD_FAILURE() << "no summary";
    return said;
  }
  EXPECT_TRUE(is_summary(said.back(), counts)) << outcome.err;
  said.pop_back();
  return said;
}

// Each copy (from the working folder) is the model's copy of its image.
void expect_copies(const std::map<std::string, std::string>& copies) {
  for (const auto& [copy, from] : copies) {
    SCOPED_TRACE(copy);
    ASSERT_TRUE(exists(copy));
    EXPECT_TRUE(read_file(copy) == converted(from));
  }
}

std::string skipped(const std::string& dir) {
  return "mmconv-tree: " + dir + ": a converted tree (its name begins with SUN_): not converted";
}

TEST(TreeCli, AGlobRunTwiceConvertsNothingTheSecondTime) {
  // */ gives the converted trees beside the others the second time, in
  // the order the shell sorts them.
  WorkDir dir;
  image("run1/a.im");
  image("run2/sub/b.im", fixture::seeds()[4].image);
  auto outcome = run_tree(dir, {"run1/", "run2/"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(said_before(outcome, "2 converted, 0 up to date, 0 failed"),
            std::vector<std::string>{});
  outcome = run_tree(dir, {"SUN_run1/", "SUN_run2/", "run1/", "run2/"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(said_before(outcome, "0 converted, 2 up to date, 0 failed"),
            (std::vector<std::string>{skipped("SUN_run1/"), skipped("SUN_run2/")}));
  EXPECT_EQ(named_below("SUN_SUN_"), Names{});
  EXPECT_EQ(files_below("SUN_run1"), Names{"SUN_run1/a.im"});
  EXPECT_EQ(files_below("SUN_run2"), Names{"SUN_run2/sub/b.im"});
  expect_copies({{"SUN_run1/a.im", "run1/a.im"}, {"SUN_run2/sub/b.im", "run2/sub/b.im"}});

  // Each form of a converted tree's name, alone or with --into.
  fs::create_directories("out");
  const struct {
    std::string from;  // the folder it runs in
    std::vector<std::string> args;
    std::string said;
  } forms[] = {{"", {"SUN_run1"}, skipped("SUN_run1")},
               {"", {"./SUN_run2//"}, skipped("./SUN_run2//")},
               {"SUN_run1", {"."}, skipped(".")},
               {"SUN_run2/sub", {".."}, skipped("..")},
               {"", {"-t", "out", "SUN_run1"}, skipped("SUN_run1")}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.args.back() + " from " + form.from);
    if (!form.from.empty()) fs::current_path(form.from);
    outcome = run_tree(dir, form.args);
    fs::current_path(dir.path());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(said_before(outcome, "0 converted, 0 up to date, 0 failed"),
              std::vector<std::string>{form.said});
    EXPECT_EQ(named_below("SUN_SUN_"), Names{});
    EXPECT_EQ(fs::is_empty("out"), true);
  }
}

TEST(TreeCli, TheSameFolderGivenTwiceIsConvertedOnce) {
  WorkDir dir;
  const struct {
    std::vector<std::string> args;
    std::string copy;
    std::string said;
  } cases[] = {
      {{"data", "data"},
       "SUN_data/x.im",
       "mmconv-tree: data: not entered: the folder data, walked already"},
      {{"data", "./data/"},
       "SUN_data/x.im",
       "mmconv-tree: ./data: not entered: the folder data, walked already"},
      {{"-t", "out", "data", "./data"},
       "out/SUN_data/x.im",
       "mmconv-tree: ./data: not entered: the folder data, walked already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove_all("SUN_data");
    fs::remove_all("out");
    fs::create_directories("out");
    image("data/x.im");
    const auto outcome = run_tree(dir, c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(said_before(outcome, "1 converted, 0 up to date, 0 failed"),
              std::vector<std::string>{c.said});
    expect_copies({{c.copy, "data/x.im"}});
  }
}

TEST(TreeCli, IntoAFolderOfConvertedTrees) {
  // Each form of the folder and of the tree: the converted tree is made in
  // the folder, nothing beside the tree, the failures named by the
  // image's path as given; the second run finds every copy up to date.
  WorkDir dir;
  const std::string absolute = dir.path() + "/out";
  const struct {
    std::string from;
    std::vector<std::string> args;
    std::string failure;  // the broken image, as named
  } forms[] = {
      {"", {"-t", "out", "x/data"}, "x/data/broken.im"},
      {"", {"--into", "out/", "x/data/"}, "x/data/broken.im"},
      {"", {"--into=" + absolute, "./x/data"}, "./x/data/broken.im"},
      {"x/data", {"-t", "../../out", "."}, "./broken.im"},
      {"elsewhere", {"-t", "../out", "../x/data"}, "../x/data/broken.im"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.args.back() + " from " + form.from);
    for (const char* folder : {"x", "out", "elsewhere"}) fs::remove_all(folder);
    fs::create_directories("out");
    fs::create_directories("elsewhere");
    image("x/data/a.im");
    image("x/data/sub/b.im", fixture::seeds()[3].image);
    broken("x/data/broken.im");
    if (!form.from.empty()) fs::current_path(form.from);
    auto outcome = run_tree(dir, form.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(said_before(outcome, "2 converted, 0 up to date, 1 failed"),
              std::vector<std::string>{"mmconv-tree: " + form.failure + ": " + kShort});
    outcome = run_tree(dir, form.args);
    EXPECT_EQ(said_before(outcome, "0 converted, 2 up to date, 1 failed").size(), 1U);
    fs::current_path(dir.path());
    EXPECT_EQ(files_below("out"), (Names{"out/SUN_data/a.im", "out/SUN_data/sub/b.im"}));
    expect_copies(
        {{"out/SUN_data/a.im", "x/data/a.im"}, {"out/SUN_data/sub/b.im", "x/data/sub/b.im"}});
    EXPECT_EQ(named_below("SUN_"), Names{"./out/SUN_data"});
    EXPECT_EQ(named_below(".mmconv-"), Names{});
  }
}

TEST(TreeCli, IntoAFolderThatCannotBeUsed) {
  // Refused before anything is made, as a DIR that cannot be read is.
  WorkDir dir;
  image("a/data/x.im");
  image("b/data/y.im");
  write_file("file", Bytes{1});
  fs::create_directories("out");
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"-t", "missing", "a/data"}, "mmconv-tree: missing: No such file or directory"},
      {{"-t", "file", "a/data"}, "mmconv-tree: file: Not a directory"},
      {{"-t", "out", "a/data", "b/data"},
       "mmconv-tree: b/data: would share the converted tree out/SUN_data with a/data: convert "
       "them into different folders"},
      {{"--watch", "-t", "out", "a/data", "b/data/"},
       "mmconv-tree: b/data/: would share the converted tree out/SUN_data with a/data: convert "
       "them into different folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const auto outcome = run_tree(dir, c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(lines(outcome.err), std::vector<std::string>{c.said});
    EXPECT_EQ(named_below("SUN_"), Names{});
  }
}

// Runs the built mmconv-tree through setpriv with the ids and capabilities
// `as` names, standard error into `err_path`: its exit status (-1 where it
// cannot be started) and what it said.
testing_support::Outcome run_as(const std::vector<std::string>& as,
                                const std::vector<std::string>& args, const std::string& err_path) {
  testing_support::Outcome outcome;
  const int pid = testing_support::start_as(as, args, err_path);
  outcome.status = pid > 0 ? testing_support::wait_for(pid) : -1;
  outcome.err = text(read_file(err_path));
  return outcome;
}

testing_support::Outcome run_as_nobody(const std::vector<std::string>& args,
                                       const std::string& err_path) {
  return run_as({"--reuid=nobody", "--regid=nogroup", "--clear-groups"}, args, err_path);
}

// Where the test is root, whom no right stops, `run_as_user` runs the
// built mmconv-tree as nobody, with the work folder only root may write
// in: "" or why nobody cannot run it.
std::string prepare_user_runs(const std::string& err_path) {
  if (::geteuid() != 0) return "";
  fs::permissions(".", kOwnersFolder);
  const testing_support::Outcome probe = run_as_nobody({"--version"}, err_path);
  return probe.status == 0 ? "" : "cannot run the built mmconv-tree as nobody: " + probe.err;
}

testing_support::Outcome run_as_user(WorkDir& dir, const std::vector<std::string>& args,
                                     const std::string& err_path) {
  return ::geteuid() == 0 ? run_as_nobody(args, err_path) : run_tree(dir, args);
}

TEST(TreeCli, ADryRunFailsWhatTheRunFailsWhateverItsRights) {
  // The rights a run makes folders with are its effective ones: the
  // effective user where it is not the real one, and the capabilities of
  // an account that is not root. The tree is root's, beside it only root
  // may write.
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run with other ids and capabilities";
  WorkDir dir;
  fs::permissions(".", kOwnersFolder);
  image("share/data/a.im");
  fs::permissions("share", kOwnersFolder);
  const std::string err = dir.side_file("err");
  const std::string denied =
      "mmconv-tree: share/SUN_data/a.im: cannot be made in share/SUN_data: Permission denied";
  const struct {
    const char* label;
    std::vector<std::string> as;
    std::vector<std::string> said;  // by the dry run and the run alike
    const char* dry_counts;
    const char* counts;
  } cases[] = {
      {"nobody in effect, root in name",
       {"--euid=65534", "--egid=65534", "--clear-groups"},
       {denied},
       "0 to convert, 0 up to date, 1 failed",
       "0 converted, 0 up to date, 1 failed"},
      {"nobody with the capability to override rights",
       {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
        "--ambient-caps=+dac_override"},
       {},
       "1 to convert, 0 up to date, 0 failed",
       "1 converted, 0 up to date, 0 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
#ifdef MMCONV_SANITIZED
    // The leak check stops the threads through ptrace, which a process
    // whose effective user is not its real one refuses.
    if (c.as[0].rfind("--euid", 0) == 0) continue;
#endif
    fs::remove_all("share/SUN_data");
    const testing_support::Outcome dry = run_as(c.as, {"-n", "share/data"}, err);
    if (dry.status == 127 || dry.err.find("setpriv") != std::string::npos)
      GTEST_SKIP() << "setpriv cannot give these ids and capabilities here: " << dry.err;
    EXPECT_EQ(said_before(dry, c.dry_counts), c.said);
    const testing_support::Outcome converted = run_as(c.as, {"share/data"}, err);
    EXPECT_EQ(said_before(converted, c.counts), c.said);
    EXPECT_EQ(dry.status, converted.status);
  }
}

TEST(TreeCli, ACopyThatCannotBeReplacedFailsTheDryRunAsTheRun) {
  // An old copy that may not go: the run refuses it before converting, and
  // the dry run refuses it in the same words; the copy stays as it was.
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to set the flags and to run as nobody";
  WorkDir dir;
  fs::permissions(".", kOwnersFolder);
  const std::string err = dir.side_file("err");
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  const struct {
    const char* label;
    const char* flagged;  // the copy or its folder, or none
    int flag;
    bool as_nobody;    // the copy and its folder are root's
    fs::perms folder;  // of the copy
    const char* why;
  } cases[] = {
      {"an immutable copy", "data/SUN_data/a.im", FS_IMMUTABLE_FL, false, sticky,
       "it is immutable, so it cannot be replaced"},
      {"an append-only copy", "data/SUN_data/a.im", FS_APPEND_FL, false, sticky,
       "it is append-only, so it cannot be replaced"},
      {"an append-only folder", "data/SUN_data", FS_APPEND_FL, false, sticky,
       "its folder is append-only, so no file there can be replaced or renamed"},
      {"another user's copy in a sticky folder", nullptr, 0, true, sticky,
       "it is another user's, in a sticky folder, so it cannot be replaced"},
      // Nothing can be made there either: the copy is named first.
      {"an immutable copy in a folder that cannot be written", "data/SUN_data/a.im",
       FS_IMMUTABLE_FL, true, kOwnersFolder, "it is immutable, so it cannot be replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("data");
    image("data/data/a.im");
    fs::permissions("data", fs::perms::all);
    ASSERT_EQ(run_tree(dir, {"data/data"}).status, 0);
    const Bytes old = read_file("data/SUN_data/a.im");
    image("data/data/a.im", fixture::seeds()[4].image);
    fs::permissions("data/SUN_data", c.folder);
    if (c.flagged != nullptr && !testing_support::set_flag(c.flagged, c.flag, true))
      GTEST_SKIP() << "no such flag on this file system";
    const auto run = [&](const std::vector<std::string>& args) {
      return c.as_nobody ? run_as_nobody(args, err) : run_tree(dir, args);
    };
    const std::vector<std::string> said{"mmconv-tree: data/SUN_data/a.im: " + std::string(c.why)};
    const testing_support::Outcome dry = run({"-n", "data/data"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(said_before(dry, "0 to convert, 0 up to date, 1 failed"), said);
    const testing_support::Outcome converted = run({"data/data"});
    EXPECT_EQ(converted.status, 1);
    EXPECT_EQ(said_before(converted, "0 converted, 0 up to date, 1 failed"), said);
    if (c.flagged != nullptr) testing_support::set_flag(c.flagged, c.flag, false);
    EXPECT_EQ(read_file("data/SUN_data/a.im"), old);
    EXPECT_EQ(named_below(".mmconv-"), Names{});
  }
}

TEST(TreeCli, FoldersMadeUnderAUmaskThatLeavesOutTheOwnersRights) {
  // A umask of 0222 keeps the copies read-only, and would keep the folders
  // the run makes so too, where nothing could then be made; one that takes
  // the owner's reading too would keep the run from opening them. The
  // folders have their owner's rights, as mkdir -p gives them; the copies
  // keep the umask's permissions. Run as nobody where the test is root,
  // whom no right stops.
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  WorkDir dir;
  const std::string err = dir.side_file("err");
  if (const std::string why = prepare_user_runs(err); !why.empty()) GTEST_SKIP() << why;
  image("data/a.im");
  image("data/sub/deep/b.im", fixture::seeds()[4].image);
  const struct {
    mode_t umask;
    fs::perms folders;
    fs::perms copies;
  } cases[] = {
      {0222, fs::perms(0755), fs::perms(0444)},
      {0277, fs::perms(0700), fs::perms(0400)},
      {0577, fs::perms(0700), fs::perms(0200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    fs::remove_all("out");
    fs::create_directories("out");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown("out", 65534, 65534), 0) << std::strerror(errno);
    }
    const mode_t previous = ::umask(c.umask);
    const testing_support::Outcome outcome = run_as_user(dir, {"-t", "out", "data"}, err);
    ::umask(previous);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(said_before(outcome, "2 converted, 0 up to date, 0 failed"),
              std::vector<std::string>{});
    for (const char* folder : {"out/SUN_data", "out/SUN_data/sub", "out/SUN_data/sub/deep"})
      EXPECT_EQ(fs::status(folder).permissions(), c.folders) << folder;
    for (const char* copy : {"out/SUN_data/a.im", "out/SUN_data/sub/deep/b.im"})
      EXPECT_EQ(fs::status(copy).permissions(), c.copies) << copy;
    fs::permissions("out/SUN_data/a.im", fs::perms::owner_read, fs::perm_options::add);
    fs::permissions("out/SUN_data/sub/deep/b.im", fs::perms::owner_read, fs::perm_options::add);
    expect_copies(
        {{"out/SUN_data/a.im", "data/a.im"}, {"out/SUN_data/sub/deep/b.im", "data/sub/deep/b.im"}});
  }
}

TEST(TreeCli, IntoAFolderFromAReadOnlyTree) {
  // Raw data kept read-only: beside it nothing can be made; into a folder
  // of its own every file converts, and a link planted in the converted
  // tree is refused there as it is beside a tree. Run as nobody where the
  // test is root (who may write anywhere), else with the tree made
  // read-only.
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  WorkDir dir;
  const bool root = ::geteuid() == 0;
  const std::string err = dir.side_file("err");
  if (const std::string why = prepare_user_runs(err); !why.empty()) GTEST_SKIP() << why;
  const auto run = [&](const std::vector<std::string>& args) {
    return run_as_user(dir, args, err);
  };
  const auto read_only = [](const std::string& path) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  };
  image("raw/data/a.im");
  image("raw/data/sub/b.im", fixture::seeds()[4].image);
  for (const char* path : {"raw/data/sub", "raw/data", "raw"}) read_only(path);
  fs::create_directories("out");
  if (root) {
    ASSERT_EQ(::chown("out", 65534, 65534), 0) << std::strerror(errno);
  }

  // Beside it, the dry run names the copies that the run then fails.
  testing_support::Outcome outcome;
  for (const auto& [args, counts] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-n", "raw/data"}, "0 to convert, 0 up to date, 2 failed"},
           {{"raw/data"}, "0 converted, 0 up to date, 2 failed"}}) {
    outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(said_before(outcome, counts),
              (std::vector<std::string>{
                  "mmconv-tree: raw/SUN_data/a.im: cannot be made in raw/SUN_data: Permission "
                  "denied",
                  "mmconv-tree: raw/SUN_data/sub/b.im: cannot be made in raw/SUN_data: Permission "
                  "denied"}));
  }
  // Into a folder that cannot be written or searched, the run, or a dry
  // run, is refused once, before anything is converted.
  fs::create_directories("unsearchable");
  fs::permissions("unsearchable", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "raw", "raw/data"},
                                               {"-n", "-t", "raw", "raw/data"},
                                               {"-t", "unsearchable", "raw/data"}}) {
    SCOPED_TRACE(args[args.size() - 2]);
    outcome = run(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(lines(outcome.err), std::vector<std::string>{"mmconv-tree: " + args[args.size() - 2] +
                                                           ": Permission denied"});
  }
  outcome = run({"-t", "out", "raw/data"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(said_before(outcome, "2 converted, 0 up to date, 0 failed"),
            std::vector<std::string>{});
  expect_copies(
      {{"out/SUN_data/a.im", "raw/data/a.im"}, {"out/SUN_data/sub/b.im", "raw/data/sub/b.im"}});
  outcome = run({"--into", "out", "raw/data"});
  EXPECT_EQ(said_before(outcome, "0 converted, 2 up to date, 0 failed"),
            std::vector<std::string>{});
  // A copy's folder that cannot be written: the dry run names the copy
  // that the run then fails.
  fs::remove("out/SUN_data/sub/b.im");
  read_only("out/SUN_data/sub");
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"-n", "-t", "out", "raw/data"}, "0 to convert, 1 up to date, 1 failed"},
      {{"-t", "out", "raw/data"}, "0 converted, 1 up to date, 1 failed"}};
  for (const auto& [args, counts] : runs) {
    outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(said_before(outcome, counts),
              std::vector<std::string>{"mmconv-tree: out/SUN_data/sub/b.im: Permission denied"});
  }
  fs::permissions("out/SUN_data/sub", fs::perms::owner_write, fs::perm_options::add);
  // A copy's folder missing, in a folder that cannot be written: the same.
  fs::remove_all("out/SUN_data/sub");
  read_only("out/SUN_data");
  for (const auto& [args, counts] : runs) {
    outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(said_before(outcome, counts),
              std::vector<std::string>{"mmconv-tree: out/SUN_data/sub/b.im: cannot be made in "
                                       "out/SUN_data/sub: Permission denied"});
  }
  fs::permissions("out/SUN_data", fs::perms::owner_write, fs::perm_options::add);

  // Links planted in the converted tree, beside a writable tree and in the
  // folder: the same refusals, and nothing written through them.
  image("data/a.im");
  image("data/sub/b.im", fixture::seeds()[4].image);
  folders_of("outside/b.im");
  write_file("outside/b.im", Bytes{'k', 'e', 'e', 'p'});
  if (root) {
    ASSERT_EQ(::chown(".", 65534, 65534), 0) << std::strerror(errno);
  }
  const char* const kLink = "a symbolic link, which is not followed in a converted tree";
  for (const std::string folder : {"", "out/"}) {
    SCOPED_TRACE(folder.empty() ? "beside" : "into");
    const std::string top = folder + "SUN_data";
    const std::vector<std::string> args = folder.empty()
                                              ? std::vector<std::string>{"data"}
                                              : std::vector<std::string>{"-t", "out", "raw/data"};
    fs::remove_all(top);
    fs::create_directories(top);
    link(fs::absolute("outside").string(), top + "/sub");
    link(fs::absolute("outside/b.im").string(), top + "/a.im");
    if (root) {
      ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
    }
    outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    // What is said of the copy `copy` below the converted tree.
    const auto said = [&](const char* copy, const std::string& why) {
      std::string line = "mmconv-tree: ";
      line += top;
      line += copy;
      line += ": ";
      line += why;
      return line;
    };
    const std::string link_below = "cannot be made in " + top + "/sub: " + kLink;
    EXPECT_EQ(said_before(outcome, "0 converted, 0 up to date, 2 failed"),
              (std::vector<std::string>{said("/a.im", "a symbolic link, which is not replaced"),
                                        said("/sub/b.im", link_below)}));
    // The converted tree itself a link.
    fs::remove_all(top);
    link(fs::absolute("outside").string(), top);
    outcome = run(args);
    EXPECT_EQ(outcome.status, 1);
    const std::string link_top = "cannot be made in " + top + ": " + kLink;
    EXPECT_EQ(said_before(outcome, "0 converted, 0 up to date, 2 failed"),
              (std::vector<std::string>{said("/a.im", link_top), said("/sub/b.im", link_top)}));
    EXPECT_EQ(files_below("outside"), Names{"outside/b.im"});
    EXPECT_EQ(read_file("outside/b.im"), (Bytes{'k', 'e', 'e', 'p'}));
    fs::remove(top);
  }
  for (const char* path : {"raw", "raw/data", "raw/data/sub"})
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

TEST(TreeCli, IntoAFolderTakesPartsAndWatches) {
  WorkDir dir;
  fs::create_directories("out");
  for (int i = 0; i < 12; ++i) image("data/f" + std::to_string(i) + ".im");
  // Two parts: each its own files, together all.
  Names seen;
  for (const char* part : {"1/2", "2/2"}) {
    SCOPED_TRACE(part);
    const auto outcome = run_tree(dir, {"--part", part, "-t", "out", "data"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Names now = files_below("out/SUN_data");
    EXPECT_GT(now.size(), seen.size());
    EXPECT_LT(now.size(), 12U + (seen.empty() ? 0U : 1U));
    seen = now;
  }
  EXPECT_EQ(seen.size(), 12U);
  for (const std::string& copy : seen) EXPECT_TRUE(read_file(copy) == converted("data/f0.im"));

  // A watch: an image finished in the tree lands in the folder.
  const int out = ::open("/dev/null", O_WRONLY);
  const int pid =
      testing_support::start_mmconv({"--watch", "-t", "out", "data"}, out,
                                    dir.side_file("watch.err"), testing_support::Program::tree);
  ::close(out);
  ASSERT_TRUE(comes([&] {
    return exists(dir.side_file("watch.err")) &&
           text(read_file(dir.side_file("watch.err"))).find(" up to date") != std::string::npos;
  }));
  const Bytes other = fixture::image_bytes(fixture::seeds()[4].image);
  write_file("data/new.im.part", other);
  fs::rename("data/new.im.part", "data/new.im");
  const Bytes expected = model::convert(other).converted;
  EXPECT_TRUE(comes([&] { return holds("out/SUN_data/new.im", expected); }))
      << text(read_file(dir.side_file("watch.err")));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::wait_for(pid), 128 + SIGTERM);
  EXPECT_EQ(named_below("SUN_"), Names{"./out/SUN_data"});
}

TEST(TreeCli, IntoAFolderMakesTheConvertedTreeDurableThere) {
  // The converted tree's name is durable once the folder that holds it is
  // synced: strace shows the sync of the folder named by --into, after the
  // converted tree is made in it.
  if (!std::string_view(MMCONV_EMULATOR).empty())
    GTEST_SKIP() << "strace cannot trace through an emulator";
#ifdef MMCONV_SANITIZED
  GTEST_SKIP() << "strace beside the sanitizers' runtime";
#endif
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  WorkDir dir;
  fs::create_directories("out");
  image("data/sub/a.im");
  const std::string trace = dir.side_file("trace");
  const std::string command = "strace -f -qq -y -o " + trace +
                              " -e trace=mkdirat,fsync " MMCONV_TREE_BINARY
                              " -t out data 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string out = fs::canonical("out").string();
  std::size_t made = std::string::npos;
  std::size_t synced = std::string::npos;
  const std::vector<std::string> calls = lines(text(read_file(trace)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].find("mkdirat(") != std::string::npos &&
        calls[i].find("<" + out + ">, \"SUN_data\"") != std::string::npos)
      made = i;
    if (made != std::string::npos && synced == std::string::npos &&
        std::regex_search(calls[i], std::regex("fsync\\([0-9]+<" + out + ">\\)")))
      synced = i;
  }
  EXPECT_NE(made, std::string::npos) << "no mkdirat of SUN_data in " << out;
  EXPECT_NE(synced, std::string::npos) << "no fsync of " << out << " after it";
  expect_copies({{"out/SUN_data/sub/a.im", "data/sub/a.im"}});
}

// `words`, then "data", are a usage error that says `said` and makes
// nothing.
void expect_usage_error(const WorkDir& dir, std::vector<std::string> words,
                        const std::string& said) {
  words.emplace_back("data");
  const auto outcome = run_tree(dir, words);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "mmconv-tree: " + said + "\nTry 'mmconv-tree --help' for more information.\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(named_below("SUN_"), Names{});
}

TEST(TreeCli, JobsTakeAWholeNumberFromOne) {
  WorkDir dir;
  image("data/x.im");
  for (const std::string bad : {"0", "-1", "x", "", "1.5", "+2", "2x", "00"}) {
    SCOPED_TRACE(bad);
    const auto outcome = run_tree(dir, {"-j", bad, "data"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "mmconv-tree: --jobs takes a whole number from 1, not '" + bad +
                               "'\nTry 'mmconv-tree --help' for more information.\n");
    EXPECT_FALSE(exists("SUN_data"));
  }
  // The folder taken for the number: the number is the fault, not DIR.
  expect_usage_error(dir, {"--jobs"}, "--jobs takes a whole number from 1, not 'data'");
  for (const std::string good : {"1", "007", "99999999999999999999"}) {
    SCOPED_TRACE(good);
    fs::remove_all("SUN_data");
    const auto outcome = run_tree(dir, {"--jobs=" + good, "data"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    expect_copies({{"SUN_data/x.im", "data/x.im"}});
  }
}

TEST(TreeCli, AnOptionOfOneValueGivenTwiceIsAUsageError) {
  WorkDir dir;
  image("data/x.im");
  fs::create_directories("out");
  const struct {
    std::vector<std::string> args;
    const char* option;
  } cases[] = {
      {{"-j", "1", "--jobs=2"}, "--jobs"},
      {{"-t", "out", "--into", "out"}, "--into"},
      {{"--part", "1/2", "--part", "2/2"}, "--part"},
      {{"--failed", "a.txt", "--failed", "b.txt"}, "--failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    expect_usage_error(dir, c.args, std::string(c.option) + " is given more than once");
  }
}

TEST(TreeCli, AnEmptyValueIsAUsageErrorNotTheOptionLeftOut) {
  // As a script's unset variable gives it: taken as left out, the run
  // would write beside the tree, keep no list or convert every part.
  WorkDir dir;
  image("data/x.im");
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"-t", ""}, "--into takes a folder, not ''"},
      // Else the parser would take the next word for the value.
      {{"--into=", "data"}, "--into takes a folder, not ''"},
      {{"--failed=", "list"}, "--failed takes a file, not ''"},
      {{"--jobs=", "data"}, "--jobs takes a whole number from 1, not ''"},
      {{"--failed", ""}, "--failed takes a file, not ''"},
      {{"-n", "--part", ""},
       "--part takes K/N, two whole numbers with 1 <= K <= N <= 999999999, not ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    expect_usage_error(dir, c.args, c.said);
  }
}

TEST(TreeCli, AFlagGivenAValueIsAUsageError) {
  // The parser would take "--check=no" for the flag left out: a run that
  // writes every copy it was asked to compare.
  WorkDir dir;
  image("data/x.im");
  for (const char* flag : {"--check", "--dry-run", "--watch", "--report"}) {
    for (const std::string value : {"no", ""}) {
      SCOPED_TRACE(flag + ("=" + value));
      expect_usage_error(dir, {flag + ("=" + value)},
                         flag + (" takes no value, not '" + value + "'"));
    }
  }
}

TEST(TreeCli, HelpFitsEightyColumns) {
  WorkDir dir;
  const auto outcome = run_tree(dir, {"--help"});
  EXPECT_EQ(outcome.status, 0);
  for (const std::string& line : lines(outcome.out)) EXPECT_LE(line.size(), 80U) << line;
  for (const char* option :
       {"--jobs", "--report", "--dry-run", "--part", "--watch", "--into", "--failed", "--null"})
    EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
}

TEST(TreeCli, ATreeWithNoImageFileIsSaid) {
  // A warning; the exit status is what the other trees make it.
  WorkDir dir;
  const struct {
    const char* label;
    std::function<void()> make;
    std::vector<std::string> args;
    int status;
    std::string counts;
    std::vector<std::string> said;
  } cases[] = {
      {"an empty folder",
       [] { fs::create_directories("empty"); },
       {"empty"},
       0,
       "0 converted, 0 up to date, 0 failed",
       {"mmconv-tree: empty: no image file (*.im) in it"}},
      {"names that are not images, and images that are not entered",
       [] {
         image("upper/A.IM");
         image("upper/x.im.txt");
         image("upper/.hidden/x.im");
         image("upper/SUN_x/y.im");
       },
       {"upper/"},
       0,
       "0 converted, 0 up to date, 0 failed",
       {"mmconv-tree: upper: no image file (*.im) in it"}},
      {"beside a tree that fails",
       [] {
         fs::create_directories("empty");
         broken("data/broken.im");
       },
       {"empty", "data"},
       1,
       "0 converted, 0 up to date, 1 failed",
       {"mmconv-tree: empty: no image file (*.im) in it",
        std::string("mmconv-tree: data/broken.im: ") + kShort}},
      {"a dry run",
       [] { fs::create_directories("empty"); },
       {"-n", "empty"},
       0,
       "0 to convert, 0 up to date, 0 failed",
       {"mmconv-tree: empty: no image file (*.im) in it"}},
      {"a check",
       [] { fs::create_directories("empty"); },
       {"--check", "empty"},
       0,
       "0 matching, 0 differing, 0 missing, 0 orphaned, 0 failed",
       {"mmconv-tree: empty: no image file (*.im) in it"}},
      {"a watch, which may begin on an empty folder: not said",
       [] { fs::create_directories("empty"); },
       {"--watch", "empty"},
       -1,
       "0 converted, 0 up to date, 0 failed",
       {}},
      {"images, none of this part: not said",
       [] { image("data/x.im"); },
       {"--part", "1/2", "data"},
       0,
       "0 converted, 0 up to date, 0 failed",
       {}},
      {"a folder walked already: not said",
       [] { image("data/sub/x.im"); },
       {"data", "data/sub"},
       0,
       "1 converted, 0 up to date, 0 failed",
       {"mmconv-tree: data/sub: not entered: the folder data/sub, walked already"}},
      {"a loop back to the top alone: said",
       [] {
         fs::create_directories("empty/sub");
         fs::create_directory_symlink("..", "empty/sub/up");
       },
       {"empty"},
       0,
       "0 converted, 0 up to date, 0 failed",
       {"mmconv-tree: empty/sub/up: not entered: a symbolic link back to a folder above it",
        "mmconv-tree: empty: no image file (*.im) in it"}},
      {"a tree whose images were all walked already: not said",
       [] { image("data/sub/x.im"); },
       {"data/sub", "data"},
       0,
       "1 converted, 0 up to date, 0 failed",
       {"mmconv-tree: data/sub: not entered: the folder data/sub, walked already"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* folder : {"empty", "upper", "data", "SUN_data", "SUN_empty", "SUN_upper"})
      fs::remove_all(folder);
    c.make();
    testing_support::Outcome outcome;
    if (c.status >= 0) {
      outcome = run_tree(dir, c.args);
    } else {  // a watch, stopped once its first sweep is said
      const int out = ::open("/dev/null", O_WRONLY);
      const int pid = testing_support::start_mmconv(c.args, out, dir.side_file("err"),
                                                    testing_support::Program::tree);
      ::close(out);
      // Under an emulator the child may open it after the start returns.
      EXPECT_TRUE(comes([&] {
        return exists(dir.side_file("err")) &&
               text(read_file(dir.side_file("err"))).find(" s\n") != std::string::npos;
      }));
      ::kill(pid, SIGTERM);
      outcome.status = testing_support::wait_for(pid) == 128 + SIGTERM ? -1 : 0;
      outcome.err = text(read_file(dir.side_file("err")));
      // Stopped, it says a summary of the whole watch: the same counts.
      const std::vector<std::string> said = lines(outcome.err);
      EXPECT_TRUE(said.size() >= 2 && is_summary(said.back(), c.counts)) << outcome.err;
      outcome.err.erase(outcome.err.rfind('\n', outcome.err.size() - 2) + 1);
    }
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(said_before(outcome, c.counts), c.said);
    EXPECT_FALSE(exists("SUN_empty"));
    EXPECT_FALSE(exists("SUN_upper"));
  }
}

TEST(TreeCli, ADryRunTellsTheFilesThatWouldFail) {
  // What a dry run lists is what the run then converts; what it names as
  // failing fails the same way: a header it cannot take, and a copy's
  // name held by what the run will not replace.
  WorkDir dir;
  // The sample with a header size of 50 (bytes 8 to 11, little-endian).
  Bytes low = fixture::image_bytes(fixture::sample());
  low[8] = 50;
  low[9] = 0;
  image("data/a.im");
  image("data/sub/b.im", fixture::seeds()[4].image);
  broken("data/short.im");
  write_file("data/one.im", Bytes{7});
  write_file("data/low.im", low);
  image("data/done.im");
  image("data/folder.im");
  image("data/linked.im");
  ASSERT_EQ(run_tree(dir, {"data/"}).status, 1);
  for (const char* name : {"a.im", "sub/b.im", "folder.im", "linked.im"})
    fs::remove(std::string("SUN_data/") + name);
  fs::create_directory("SUN_data/folder.im");
  write_file("outside.im", Bytes{'k', 'e', 'e', 'p'});
  link("../outside.im", "SUN_data/linked.im");
  broken("data/done.im.part");
  fs::rename("data/done.im.part", "data/cut.im");  // was whole, now short
  const std::vector<std::string> said = {
      std::string("mmconv-tree: data/cut.im: ") + kShort,
      "mmconv-tree: SUN_data/folder.im: Is a directory",
      "mmconv-tree: SUN_data/linked.im: a symbolic link, which is not replaced",
      "mmconv-tree: data/low.im: header size 50 is below 78, too small for the image fields",
      "mmconv-tree: data/one.im: file too short: 1 byte, an image file holds at least 409",
      std::string("mmconv-tree: data/short.im: ") + kShort};
  auto outcome = run_tree(dir, {"-n", "data"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "data/a.im\ndata/sub/b.im\n");
  EXPECT_EQ(said_before(outcome, "2 to convert, 1 up to date, 6 failed"), said);
  EXPECT_EQ(files_below("SUN_data"), Names{"SUN_data/done.im"});
  outcome = run_tree(dir, {"data"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(said_before(outcome, "2 converted, 1 up to date, 6 failed"), said);
  expect_copies({{"SUN_data/a.im", "data/a.im"}, {"SUN_data/sub/b.im", "data/sub/b.im"}});
  EXPECT_EQ(text(read_file("outside.im")), "keep");
}

std::string list_of(const std::vector<std::string>& paths, char end) {
  std::string list;
  for (const std::string& path : paths) list += path + end;
  return list;
}

TEST(TreeCli, TheFailedListNamesEachImageThatFailed) {
  WorkDir dir;
  image("data/ok.im");
  broken("data/broken.im");
  broken("data/bad\nname.im");
  broken("data/sub/deep.im");
  link("../nowhere.im", "data/gone.im");
  ::mkfifo("data/pipe.im", 0644);
  const std::vector<std::string> failed = {"data/bad\nname.im", "data/broken.im", "data/gone.im",
                                           "data/pipe.im", "data/sub/deep.im"};
  for (const bool null : {false, true}) {
    SCOPED_TRACE(null ? "-0" : "lines");
    write_file("failed.txt", Bytes(10000, 'x'));  // an older list, longer
    std::vector<std::string> args = {"--failed", "failed.txt", "data"};
    if (null) args.insert(args.begin(), "-0");
    const auto outcome = run_tree(dir, args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(said_before(outcome, null ? "0 converted, 1 up to date, 5 failed"
                                        : "1 converted, 0 up to date, 5 failed")
                  .size(),
              5U);
    EXPECT_EQ(text(read_file("failed.txt")), list_of(failed, null ? '\0' : '\n'));
  }
  // A dry run lists what would fail.
  auto outcome = run_tree(dir, {"-n", "--failed", "dry.txt", "data"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(text(read_file("dry.txt")), list_of(failed, '\n'));
  // Mended, the list is empty; the retry is the same command.
  fs::remove_all("data");
  image("data/ok.im");
  image("data/broken.im");
  outcome = run_tree(dir, {"--failed", "failed.txt", "data"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(exists("failed.txt"));
  EXPECT_EQ(read_file("failed.txt"), Bytes{});
  EXPECT_EQ(testing_support::list_dir("."), (Names{"SUN_data", "data", "dry.txt", "failed.txt"}));
}

TEST(TreeCli, AFailedListThatCannotBeWrittenIsExitStatusTwo) {
  WorkDir dir;
  image("data/ok.im");
  broken("data/broken.im");
  fs::create_directories("folder");
  link("data/ok.im", "linked");
  // Places refused before the run: nothing is converted.
  const struct {
    std::string list;
    std::string said;
  } places[] = {
      {"nowhere/list", "mmconv-tree: nowhere/list: No such file or directory"},
      {"folder", "mmconv-tree: folder: not a regular file, which the list replaces"},
      {"folder/", "mmconv-tree: folder/: Is a directory"},
      {"linked", "mmconv-tree: linked: not a regular file, which the list replaces"},
      {"/dev/null", "mmconv-tree: /dev/null: not a regular file, which the list replaces"},
      // It would replace an image or be taken for one by the next run.
      {"data/ok.im", "mmconv-tree: data/ok.im: an image file's name (*.im), not the list's"},
      {"failed.im", "mmconv-tree: failed.im: an image file's name (*.im), not the list's"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.list);
    const auto outcome = run_tree(dir, {"--failed", place.list, "data"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(lines(outcome.err), std::vector<std::string>{place.said});
    EXPECT_FALSE(exists("SUN_data"));
  }
  // A write that fails: the old list stays whole, no hidden name is left,
  // and the files are converted all the same.
  const struct {
    mmconv::Operation operation;
    int error;
  } faults[] = {{mmconv::Operation::rename, EIO},
                {mmconv::Operation::report, ENOSPC},
                {mmconv::Operation::sync, EIO}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(std::strerror(fault.error));
    fs::remove_all("SUN_data");
    write_file("list", Bytes{'o', 'l', 'd', '\n'});
    // Only the list's own calls of this kind fail: the converted files are
    // linked in, not renamed, and their data made durable by syncfs.
    std::atomic<bool> converting = true;
    const auto outcome =
        run_tree_in_process(dir, {"--failed", "list", "data"}, [&](mmconv::Operation op) {
          if (op == mmconv::Operation::sync_folder) converting = false;
          return !converting && op == fault.operation ? fault.error : 0;
        });
    EXPECT_EQ(outcome.status, 2);
    const std::vector<std::string> said = lines(outcome.err);
    ASSERT_EQ(said.size(), 3U) << outcome.err;
    EXPECT_EQ(said[0], std::string("mmconv-tree: data/broken.im: ") + kShort);
    EXPECT_EQ(said[1], "mmconv-tree: list: " + std::string(std::strerror(fault.error)));
    EXPECT_TRUE(is_summary(said[2], "1 converted, 0 up to date, 1 failed")) << said[2];
    EXPECT_EQ(read_file("list"), (Bytes{'o', 'l', 'd', '\n'}));
    EXPECT_EQ(named_below(".list"), Names{});
    expect_copies({{"SUN_data/ok.im", "data/ok.im"}});
  }
}

TEST(TreeCli, AFailedListThatCouldNotBeReplacedIsRefusedBeforeTheRun) {
  // The list is renamed over its file from a hidden name: what the rename
  // would be refused is refused before anything is converted.
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to set the flags and to run as nobody";
  WorkDir dir;
  fs::permissions(".", kOwnersFolder);
  const std::string err = dir.side_file("err");
  const struct {
    const char* label;
    const char* flagged;  // the list or its folder, or none
    int flag;
    bool as_nobody;  // the list is root's, in a sticky folder
    const char* why;
  } cases[] = {
      {"an immutable list", "lists/list", FS_IMMUTABLE_FL, false,
       "it is immutable, so it cannot be replaced"},
      {"an append-only list", "lists/list", FS_APPEND_FL, false,
       "it is append-only, so it cannot be replaced"},
      {"an append-only folder", "lists", FS_APPEND_FL, false,
       "its folder is append-only, so no file there can be replaced or renamed"},
      {"another user's list in a sticky folder", nullptr, 0, true,
       "it is another user's, in a sticky folder, so it cannot be replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("data");
    fs::remove_all("lists");
    image("data/data/a.im");
    fs::permissions("data", fs::perms::all);
    fs::create_directories("lists");
    fs::permissions("lists", fs::perms::all | fs::perms::sticky_bit);
    write_file("lists/list", Bytes{'o', 'l', 'd', '\n'});
    if (c.flagged != nullptr && !testing_support::set_flag(c.flagged, c.flag, true))
      GTEST_SKIP() << "no such flag on this file system";
    const std::vector<std::string> args{"--failed", "lists/list", "data/data"};
    const testing_support::Outcome outcome =
        c.as_nobody ? run_as_nobody(args, err) : run_tree(dir, args);
    if (c.flagged != nullptr) testing_support::set_flag(c.flagged, c.flag, false);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(lines(outcome.err),
              std::vector<std::string>{"mmconv-tree: lists/list: " + std::string(c.why)});
    EXPECT_FALSE(exists("data/SUN_data"));
    EXPECT_EQ(read_file("lists/list"), (Bytes{'o', 'l', 'd', '\n'}));
  }
  // A name as long as a name may be: its hidden name is cut to fit.
  const std::string longest(255, 'L');
  broken("data/data/broken.im");
  const auto outcome = run_tree(dir, {"--failed", longest, "data/data"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(text(read_file(longest)), "data/data/broken.im\n");
  EXPECT_EQ(named_below(".L"), Names{});
}

TEST(TreeCli, AFolderThatCannotBeReadThroughFailsWithItsCauseAlone) {
  // A folder opens but its names cannot be read: it is named once with the
  // cause, and the tree is not said to hold no image, for it may.
  WorkDir dir;
  image("data/sub/a.im");
  // Names are read one a call, and the end: the top's four calls read
  // ".", "..", "sub" and the end, and every call from the first that fails
  // fails.
  const struct {
    const char* folder;
    int read;
  } folders[] = {{"data", 1}, {"data/sub", 5}};
  const struct {
    std::vector<std::string> args;
    const char* counts;
  } runs[] = {{{"data"}, "0 converted, 0 up to date, 1 failed"},
              {{"-n", "data"}, "0 to convert, 0 up to date, 1 failed"}};
  for (const auto& folder : folders) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(folder.folder) + ", " + run.args[0]);
      int reads = 0;
      const auto outcome = run_tree_in_process(dir, run.args, [&](mmconv::Operation op) {
        return op == mmconv::Operation::read_folder && ++reads >= folder.read ? EIO : 0;
      });
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(said_before(outcome, run.counts),
                std::vector<std::string>{"mmconv-tree: " + std::string(folder.folder) + ": " +
                                         std::strerror(EIO)});
    }
  }
  EXPECT_FALSE(exists("SUN_data"));
}

TEST(TreeCli, AnImageCutShortWhileItIsConvertedHasChanged) {
  // The read that finds its end too soon is not the cause: the change is,
  // and a later try may succeed.
  WorkDir dir;
  image("data/a.im", fixture::single_plane(512, 1024));
  int reads = 0;  // the header's, then the pixels' first
  const auto outcome = run_tree_in_process(dir, {"-j", "1", "data"}, [&](mmconv::Operation op) {
    if (op == mmconv::Operation::read && ++reads == 2) fs::resize_file("data/a.im", 4096);
    return 0;
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(said_before(outcome, "0 converted, 0 up to date, 1 failed"),
            std::vector<std::string>{
                "mmconv-tree: data/a.im: the image file changed while it was converted"});
  EXPECT_FALSE(exists("SUN_data/a.im"));
}

TEST(TreeCli, AWatchKeepsTheFailedListToDate) {
  WorkDir dir;
  image("data/ok.im");
  broken("data/broken.im");
  const int out = ::open("/dev/null", O_WRONLY);
  const int pid =
      testing_support::start_mmconv({"--watch", "--failed", "failed.txt", "data"}, out,
                                    dir.side_file("watch.err"), testing_support::Program::tree);
  ::close(out);
  EXPECT_TRUE(comes(
      [] { return exists("failed.txt") && text(read_file("failed.txt")) == "data/broken.im\n"; }));
  broken("data/new.im.part");
  fs::rename("data/new.im.part", "data/new.im");
  EXPECT_TRUE(
      comes([] { return text(read_file("failed.txt")) == "data/broken.im\ndata/new.im\n"; }));
  // Mended by a whole image moved in over it.
  image("data/whole.part");
  fs::rename("data/whole.part", "data/broken.im");
  EXPECT_TRUE(comes([] { return text(read_file("failed.txt")) == "data/new.im\n"; }))
      << text(read_file(dir.side_file("watch.err")));
  EXPECT_TRUE(comes([] { return holds("SUN_data/broken.im", converted("data/broken.im")); }));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::wait_for(pid), 128 + SIGTERM);
  EXPECT_EQ(named_below(".failed.txt"), Names{});
}

}  // namespace
