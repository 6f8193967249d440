// End-to-end runs of the built mmconv-tree on trees made in a fresh folder:
// every converted file against the reference model, the failures it names,
// what it skips, and what signals leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "image_fixture.h"
#include "model.h"
#include "test_support.h"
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
using tree_files::converted;
using tree_files::file;
using tree_files::files_below;
using tree_files::folders_of;
using tree_files::image;
using tree_files::kShort;
using tree_files::lines;
using tree_files::link;
using tree_files::Names;
using tree_files::text;

// Hidden converted files left anywhere below the working folder.
Names hidden_files() { return tree_files::named_below(".mmconv-"); }

TEST(Tree, TableOfTrees) {
  const struct {
    const char* label;
    std::function<void()> make;
    std::string from;  // the folder it runs in
    std::vector<std::string> args;
    int status;
    // Each converted file (from the working folder) and the image it is
    // made from; no other file may be in the converted tree.
    std::map<std::string, std::string> copies;
    std::string top;                // the converted tree
    std::vector<std::string> said;  // the lines before the summary, in order
  } cases[] = {
      {"names with spaces, line breaks, leading dashes and other bytes; what is not entered",
       [] {
         image("data/sample.im");
         image("data/a b/x.im", fixture::seeds()[4].image);
         image("data/line\nbreak.im");
         image("data/-dash.im");
         image("data/caf\xe9.im");
         image("data/.hidden.im");
         image("data/.hid/x.im");
         image("data/SUN_old.im");
         image("data/SUN_sub/x.im");
         image("data/notes.txt");
         fs::create_directories("data/empty");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/sample.im", "data/sample.im"},
        {"SUN_data/a b/x.im", "data/a b/x.im"},
        {"SUN_data/line\nbreak.im", "data/line\nbreak.im"},
        {"SUN_data/-dash.im", "data/-dash.im"},
        {"SUN_data/caf\xe9.im", "data/caf\xe9.im"}},
       "SUN_data",
       {}},
      {"broken images, a dangling link and a FIFO, named as the user can use them",
       [] {
         image("data/ok.im");
         broken("data/broken.im");
         broken("data/bad\nname.im");
         link("../nowhere.im", "data/gone.im");
         ::mkfifo("data/pipe.im", 0644);
       },
       "",
       {"data"},
       1,
       {{"SUN_data/ok.im", "data/ok.im"}},
       "SUN_data",
       {std::string("mmconv-tree: data/bad\\nname.im: ") + kShort,
        std::string("mmconv-tree: data/broken.im: ") + kShort,
        "mmconv-tree: data/gone.im: No such file or directory",
        "mmconv-tree: data/pipe.im: not a regular file"}},
      {"a symbolic link to a folder and one to an image, followed",
       [] {
         image("elsewhere/real/x.im");
         image("elsewhere/y.im", fixture::seeds()[3].image);
         image("data/a.im");
         link("../elsewhere/real", "data/linked");
         link("../elsewhere/y.im", "data/y.im");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/a.im", "data/a.im"},
        {"SUN_data/linked/x.im", "elsewhere/real/x.im"},
        {"SUN_data/y.im", "elsewhere/y.im"}},
       "SUN_data",
       {}},
      {"a top that is a symbolic link",
       [] {
         image("real/x.im");
         link("real", "data");
       },
       "",
       {"data/"},
       0,
       {{"SUN_data/x.im", "real/x.im"}},
       "SUN_data",
       {}},
      {"a loop of symbolic links",
       [] {
         image("data/x.im");
         image("data/sub/y.im");
         link("..", "data/sub/back");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/x.im", "data/x.im"}, {"SUN_data/sub/y.im", "data/sub/y.im"}},
       "SUN_data",
       {"mmconv-tree: data/sub/back: not entered: a symbolic link back to a folder above it"}},
      {"empty folders: nothing made, and said",
       [] { fs::create_directories("data/e/f"); },
       "",
       {"data"},
       0,
       {},
       "SUN_data",
       {"mmconv-tree: data: no image file (*.im) in it"}},
      {"a folder whose name begins with a dash, after --",
       [] { image("-top/x.im"); },
       "",
       {"--", "-top"},
       0,
       {{"SUN_-top/x.im", "-top/x.im"}},
       "SUN_-top",
       {}},
      {"./-top",
       [] { image("-top/x.im"); },
       "",
       {"./-top"},
       0,
       {{"SUN_-top/x.im", "-top/x.im"}},
       "SUN_-top",
       {}},
      {"../x/data, from a sibling folder",
       [] {
         image("x/data/a b/x.im");
         broken("x/data/a b/broken.im");
         fs::create_directories("elsewhere");
       },
       "elsewhere",
       {"../x/data"},
       1,
       {{"x/SUN_data/a b/x.im", "x/data/a b/x.im"}},
       "x/SUN_data",
       {std::string("mmconv-tree: ../x/data/a b/broken.im: ") + kShort}},
      {"a converted tree's place taken by a file",
       [] {
         image("data/x.im");
         image("data/sub/y.im");
         write_file("SUN_data", Bytes{1, 2, 3});
       },
       "",
       {"data"},
       1,
       {},
       "SUN_data",
       {"mmconv-tree: SUN_data/sub/y.im: cannot be made in SUN_data: not a folder",
        "mmconv-tree: SUN_data/x.im: cannot be made in SUN_data: not a folder"}},
      {"symbolic links planted in the converted tree",
       [] {
         image("data/a/x.im");
         image("data/b.im");
         image("data/c.im");
         file("outside/b.im", Bytes{'k', 'e', 'e', 'p'});
         link("../outside", "SUN_data/a");
         link("../outside/b.im", "SUN_data/b.im");
       },
       "",
       {"data"},
       1,
       {{"SUN_data/c.im", "data/c.im"}},
       "SUN_data",
       {"mmconv-tree: SUN_data/a/x.im: cannot be made in SUN_data/a: a symbolic link, which is "
        "not followed in a converted tree",
        "mmconv-tree: SUN_data/b.im: a symbolic link, which is not replaced"}},
      {"a second path to a folder of the tree: not entered",
       [] {
         image("data/a/x.im");
         link("a", "data/b");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/a/x.im", "data/a/x.im"}},
       "SUN_data",
       {"mmconv-tree: data/b: not entered: the folder data/a, walked already"}},
      {"a link that comes before its folder: the folder's real path is the one walked",
       [] {
         image("data/z/x.im");
         link("z", "data/0");
         link("../z", "data/y/z");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/z/x.im", "data/z/x.im"}},
       "SUN_data",
       {"mmconv-tree: data/0: not entered: the folder data/z, walked already",
        "mmconv-tree: data/y/z: not entered: the folder data/z, walked already"}},
      {"links that branch: twelve folders, each with two links to the next, walked once each",
       [] {
         for (char c = 'a'; c < 'l'; ++c) {
           link(std::string("../") + static_cast<char>(c + 1), std::string("data/") + c + "/1");
           link(std::string("../") + static_cast<char>(c + 1), std::string("data/") + c + "/2");
         }
         image("data/l/x.im");
       },
       "",
       {"data"},
       0,
       {{"SUN_data/l/x.im", "data/l/x.im"}},
       "SUN_data",
       [] {
         std::vector<std::string> said;
         for (char c = 'a'; c < 'l'; ++c) {
           for (const char* name : {"/1", "/2"}) {
             said.push_back(std::string("mmconv-tree: data/") + c + name +
                            ": not entered: the folder data/" + static_cast<char>(c + 1) +
                            ", walked already");
           }
         }
         return said;
       }()},
      {"the same folder given twice: walked once",
       [] { image("data/x.im"); },
       "",
       {"data", "./data"},
       0,
       {{"SUN_data/x.im", "data/x.im"}},
       "SUN_data",
       {"mmconv-tree: ./data: not entered: the folder data, walked already"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    c.make();
    if (!c.from.empty()) fs::current_path(c.from);
    const auto outcome = run_tree(dir, c.args);
    fs::current_path(dir.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    std::vector<std::string> said = lines(outcome.err);
    ASSERT_FALSE(said.empty());
    const std::string summary = said.back();
    said.pop_back();
    EXPECT_EQ(said, c.said);
    const std::size_t failed = c.status == 0 ? 0 : c.said.size();
    EXPECT_EQ(summary.rfind("mmconv-tree: " + std::to_string(c.copies.size()) +
                                " converted, 0 up to date, " + std::to_string(failed) + " failed, ",
                            0),
              0U)
        << summary;
    Names expected;
    for (const auto& [copy, from] : c.copies) {
      SCOPED_TRACE(copy);
      expected.insert(copy);
      ASSERT_TRUE(exists(copy));
      EXPECT_TRUE(read_file(copy) == converted(from));
    }
    EXPECT_EQ(files_below(c.top), expected);
    EXPECT_EQ(hidden_files(), Names{});
    if (exists("outside/b.im")) {
      EXPECT_EQ(read_file("outside/b.im"), (Bytes{'k', 'e', 'e', 'p'}));
    }
    if (c.copies.empty() && c.status == 0) {
      EXPECT_FALSE(exists(c.top)) << "made " << c.top;
    }
  }
}

TEST(Tree, EachFormOfTheFolderLandsBesideIt) {
  WorkDir dir;
  const std::string absolute = dir.path() + "/x/data";
  const struct {
    std::string from;
    std::string form;
  } forms[] = {{"x", "data"},
               {"x", "./data"},
               {"x", "data/"},
               {"x", "data//"},
               {"elsewhere", "../x/data"},
               {"elsewhere", absolute}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    fs::remove_all("x");
    image("x/data/sub/a.im");
    broken("x/data/broken.im");
    fs::create_directories("elsewhere");
    fs::current_path(form.from);
    const auto outcome = run_tree(dir, {form.form});
    fs::current_path(dir.path());
    EXPECT_EQ(outcome.status, 1);
    std::string named = form.form;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    EXPECT_EQ(lines(outcome.err).front(), "mmconv-tree: " + named + "/broken.im: " + kShort);
    EXPECT_EQ(files_below("x/SUN_data"), Names{"x/SUN_data/sub/a.im"});
    EXPECT_TRUE(read_file("x/SUN_data/sub/a.im") == converted("x/data/sub/a.im"));
    EXPECT_EQ(files_below("elsewhere"), Names{});
  }
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void set_modified(const std::string& path, std::time_t seconds_ago) {
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - seconds_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Tree, UpToDateCopiesAreSkipped) {
  // Up to date: the image's modification time and the length its header
  // gives. Anything else is converted again.
  WorkDir dir;
  fixture::Image trailing = fixture::sample();
  trailing.trailing = 10;  // bytes after the pixel block are not carried
  image("data/a.im");
  image("data/b.im");
  image("data/c.im", trailing);
  image("data/d.im");
  ASSERT_EQ(run_tree(dir, {"data"}).status, 0);
  std::map<std::string, ino_t> before;
  for (const char* name : {"a", "b", "c", "d"}) {
    before[name] = inode(std::string("SUN_data/") + name + ".im");
  }
  auto outcome = run_tree(dir, {"data"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      lines(outcome.err).back().rfind("mmconv-tree: 0 converted, 4 up to date, 0 failed, ", 0), 0U)
      << outcome.err;

  // An older image moved in over a converted one; a copy cut short with
  // its time put back; an image touched.
  fixture::write_image("other.im", fixture::seeds()[4].image);
  set_modified("other.im", 3600);
  fs::rename("other.im", "data/a.im");
  struct stat st {};
  ::stat("SUN_data/b.im", &st);
  fs::resize_file("SUN_data/b.im", 100);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, "SUN_data/b.im", times, 0);
  set_modified("data/d.im", 10);
  outcome = run_tree(dir, {"data"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      lines(outcome.err).back().rfind("mmconv-tree: 3 converted, 1 up to date, 0 failed, ", 0), 0U)
      << outcome.err;
  for (const char* name : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(name);
    const std::string copy = std::string("SUN_data/") + name + ".im";
    EXPECT_TRUE(read_file(copy) == converted(std::string("data/") + name + ".im"));
    EXPECT_EQ(inode(copy) == before[name], std::string(name) == "c");
  }
}

// Whether a run's summary begins "mmconv-tree: " and `counts`.
bool says(const testing_support::Outcome& outcome, const std::string& counts) {
  const auto said = lines(outcome.err);
  return !said.empty() && said.back().rfind("mmconv-tree: " + counts + ", ", 0) == 0;
}

void set_time(const std::string& path, std::time_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// A file system of `type` made by `make` in a file and mounted on `folder`,
// unmounted when it goes.
class Mounted {
 public:
  Mounted(const std::string& make, const std::string& type, const std::string& folder)
      : folder_(folder) {
    fs::create_directories(folder);
    const std::string disk = folder + ".disk";
    const std::string command = "truncate -s 32M " + disk + " && " + make + " " + disk +
                                " >/dev/null 2>&1 && mount -o loop -t " + type + " " + disk + " " +
                                folder + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) why_not_ = "cannot make and mount " + type + " here";
  }
  ~Mounted() {
    if (why_not_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::string folder_;
  std::string why_not_;
};

TEST(Tree, CopiesOnAFileSystemOfCoarseTimes) {
  // The copies' file system keeps the images' times cut down to its step:
  // they are up to date all the same, and a touched image is not.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  WorkDir dir;
  const struct {
    const char* label;
    std::string make;
    std::string type;
    std::time_t step;  // in seconds
  } cases[] = {{"ext4 with 128-byte inodes", "mkfs.ext4 -q -F -I 128", "ext4", 1},
               {"ext2 with 128-byte inodes", "mkfs.ext2 -q -F -I 128", "ext2", 1},
               {"FAT", "mkfs.vfat", "vfat", 2}};
  std::string skipped;
  bool tried = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("data");
    fs::remove_all("SUN_data");
    const Mounted mounted(c.make, c.type, "SUN_data");
    if (!mounted.why_not().empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + mounted.why_not();
      continue;
    }
    tried = true;
    image("data/a.im");
    image("data/b.im", fixture::seeds()[4].image);
    const std::time_t seconds = (std::time(nullptr) - 1000) / 2 * 2 + 1;  // odd
    set_time("data/a.im", seconds, 123456789);
    set_time("data/b.im", seconds - 1, 999999999);
    auto outcome = run_tree(dir, {"data"});
    EXPECT_TRUE(says(outcome, "2 converted, 0 up to date, 0 failed")) << outcome.err;
    for (const char* name : {"a.im", "b.im"}) {
      SCOPED_TRACE(name);
      const std::string copy = std::string("SUN_data/") + name;
      EXPECT_TRUE(read_file(copy) == converted(std::string("data/") + name));
      const timespec image_time = modified(std::string("data/") + name);
      EXPECT_EQ(modified(copy).tv_sec, image_time.tv_sec / c.step * c.step);
      EXPECT_EQ(modified(copy).tv_nsec, 0);
    }
    outcome = run_tree(dir, {"data"});
    EXPECT_TRUE(says(outcome, "0 converted, 2 up to date, 0 failed")) << outcome.err;
    // A step later.
    set_time("data/b.im", seconds - 1 + c.step, 999999999);
    outcome = run_tree(dir, {"data"});
    EXPECT_TRUE(says(outcome, "1 converted, 1 up to date, 0 failed")) << outcome.err;
  }
  if (!tried) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "not tried: " << skipped << "\n";
}

TEST(Tree, ImagesDatedPast2262) {
  // 2300-01-01 00:00:00.5 UTC: past the end of a signed 64-bit count of
  // nanoseconds since the epoch.
  WorkDir dir;
  constexpr std::time_t k2300 = 10'413'792'000;
  image("data/a.im");
  set_time("data/a.im", k2300, 500000000);
  if (modified("data/a.im").tv_sec != k2300)
    GTEST_SKIP() << "the file system in " << dir.path() << " cannot hold the year 2300";
  auto outcome = run_tree(dir, {"data"});
  EXPECT_TRUE(says(outcome, "1 converted, 0 up to date, 0 failed")) << outcome.err;
  EXPECT_TRUE(read_file("SUN_data/a.im") == converted("data/a.im"));
  EXPECT_EQ(modified("SUN_data/a.im").tv_sec, k2300);
  EXPECT_EQ(modified("SUN_data/a.im").tv_nsec, 500000000);
  outcome = run_tree(dir, {"data"});
  EXPECT_TRUE(says(outcome, "0 converted, 1 up to date, 0 failed")) << outcome.err;
}

// Whether the file system at `path` keeps user attributes.
bool keeps_attributes(const std::string& path) {
  const char value = 1;
  if (::setxattr(path.c_str(), "user.mmconv.probe", &value, 1, 0) != 0) return errno != ENOTSUP;
  ::removexattr(path.c_str(), "user.mmconv.probe");
  return true;
}

TEST(Tree, CopiesNotMadeFromTheImage) {
  // Of the same size and time as an up-to-date copy, yet not made from
  // this image as it is: each is converted again.
  WorkDir dir;
  if (!keeps_attributes(".")) GTEST_SKIP() << "no user attributes in " << dir.path();
  fixture::Image other = fixture::sample();  // the same length, other bytes
  other.noise = 7;
  fixture::Image third = fixture::sample();
  third.noise = 9;
  const auto run = [](const char* command) { ASSERT_EQ(std::system(command), 0) << command; };
  const struct {
    const char* label;
    std::function<void()> change;
    std::string counts;
  } cases[] = {
      {"an image rewritten in place, its time set back",
       [&] {
         const timespec before = modified("data/a.im");
         write_file("data/a.im", fixture::image_bytes(third));
         set_time("data/a.im", before.tv_sec, before.tv_nsec);
       },
       "1 converted, 1 up to date"},
      {"an image replaced by another given its time (touch -r)",
       [&] {
         fixture::write_image("new.im", third);
         run("touch -r data/a.im new.im && mv new.im data/a.im");
       },
       "1 converted, 1 up to date"},
      {"the images copied as their own copies (cp -a data SUN_data)",
       [&] { run("rm -r SUN_data && cp -a data SUN_data"); }, "2 converted, 0 up to date"},
      {"the copy of another image of the same size and time",
       [&] { run("cp -a SUN_data/b.im SUN_data/a.im"); }, "1 converted, 1 up to date"},
      {"both trees renamed: still up to date",
       [&] { run("mv data d && mv d data && mv SUN_data S && mv S SUN_data"); },
       "0 converted, 2 up to date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("data");
    fs::remove_all("SUN_data");
    image("data/a.im");
    image("data/b.im", other);
    const std::time_t seconds = std::time(nullptr) - 100;
    set_time("data/a.im", seconds, 123456789);
    set_time("data/b.im", seconds, 123456789);
    ASSERT_TRUE(says(run_tree(dir, {"data"}), "2 converted, 0 up to date, 0 failed"));
    testing_support::next_tick();
    c.change();
    const auto outcome = run_tree(dir, {"data"});
    EXPECT_TRUE(says(outcome, c.counts + ", 0 failed")) << outcome.err;
    for (const char* name : {"a.im", "b.im"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(read_file(std::string("SUN_data/") + name) ==
                  converted(std::string("data/") + name));
    }
  }
}

TEST(Tree, LeftoversOfAKilledRunAreRemoved) {
  // SIGKILL between a hidden name and the rename onto the old copy leaves
  // that name; the next conversion of the file removes it.
  WorkDir dir;
  image("data/x.im");
  image("data/y.im");
  file("SUN_data/x.im", Bytes(3000, 0x5C));
  file("SUN_data/.mmconv-x.im.a1b2c3", Bytes(100, 0x11));
  file("SUN_data/.mmconv-other.im.a1b2c3", Bytes(100, 0x11));  // not this run's
  const auto outcome = run_tree(dir, {"data"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(read_file("SUN_data/x.im") == converted("data/x.im"));
  EXPECT_EQ(hidden_files(), Names{"./SUN_data/.mmconv-other.im.a1b2c3"});
}

TEST(Tree, ReportAndDryRun) {
  WorkDir dir;
  image("data/b.im");
  image("data/a/x.im", fixture::seeds()[3].image);
  image("data/c.im", fixture::seeds()[4].image);
  broken("data/d.im");
  // Tree order: a/x.im, b.im, c.im; d.im would fail, and is named.
  auto outcome = run_tree(dir, {"--dry-run", "data"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "data/a/x.im\ndata/b.im\ndata/c.im\n");
  EXPECT_EQ(lines(outcome.err).at(0), std::string("mmconv-tree: data/d.im: ") + kShort);
  EXPECT_FALSE(exists("SUN_data"));

  outcome = run_tree(dir, {"--report", "-j", "2", "data"});
  EXPECT_EQ(outcome.status, 1);
  std::string expected;
  for (const char* name : {"data/a/x.im", "data/b.im", "data/c.im"})
    expected += std::string(name) + "\n" + model::convert(read_file(name)).report;
  EXPECT_EQ(outcome.out, expected);

  set_modified("data/c.im", 20);
  outcome = run_tree(dir, {"-n", "data"});
  EXPECT_EQ(outcome.out, "data/c.im\n");

  // A report that cannot be written: the files are in place, but the run
  // says so and fails.
  outcome = run_tree(dir, {"--report", "data"}, testing_support::kClosed);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(lines(outcome.err).at(1), "mmconv-tree: write error: Bad file descriptor");
  EXPECT_TRUE(read_file("SUN_data/c.im") == converted("data/c.im"));
}

TEST(Tree, PartsShareTheTree) {
  // The part of a path is a fixed hash of it, the same on every machine.
  WorkDir dir;
  const struct {
    std::string relative;
    unsigned parts;
    unsigned part;
  } fixed[] = {{"x.im", 2, 2},
               {"a b/deep/odd-header.im", 7, 6},
               {"run12/plane\xe9.im", 16, 2},
               {"f1000.im", 3, 2}};
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.relative);
    fs::remove_all("data");
    fs::remove_all("SUN_data");
    image("data/" + f.relative);
    for (unsigned k = 1; k <= f.parts; ++k) {
      const auto outcome =
          run_tree(dir, {"--part", std::to_string(k) + "/" + std::to_string(f.parts), "data"});
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(exists("SUN_data/" + f.relative), k >= f.part) << "part " << k;
    }
  }
  // Three parts of twenty files: each converts its own, and together all.
  fs::remove_all("data");
  fs::remove_all("SUN_data");
  for (int i = 0; i < 20; ++i) image("data/f" + std::to_string(i) + ".im");
  Names seen;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(run_tree(dir, {"--part", std::to_string(k) + "/3", "data"}).status, 0);
    const Names now = files_below("SUN_data");
    for (const std::string& name : seen) EXPECT_EQ(now.count(name), 1U);
    EXPECT_GT(now.size(), seen.size()) << "part " << k << " converted nothing";
    seen = now;
  }
  EXPECT_EQ(seen.size(), 20U);
}

TEST(Tree, UsageErrors) {
  WorkDir dir;
  image("data/x.im");
  write_file("file.im", Bytes{1});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string said;  // the start of standard error, or of standard output for 0
  } cases[] = {
      {{}, 2, "mmconv-tree: DIR is required"},
      {{"--part", "0/3", "data"}, 2, "mmconv-tree: --part takes K/N"},
      {{"--part", "4/3", "data"}, 2, "mmconv-tree: --part takes K/N"},
      {{"--part", "1/x", "data"}, 2, "mmconv-tree: --part takes K/N"},
      {{"-j", "0", "data"}, 2, "mmconv-tree: "},
      {{"--bogus", "data"}, 2, "mmconv-tree: "},
      {{"--dry-run", "--watch", "data"}, 2, "mmconv-tree: "},
      {{"missing"}, 2, "mmconv-tree: missing: No such file or directory\n"},
      {{"data", "missing"}, 2, "mmconv-tree: missing: No such file or directory\n"},
      {{"file.im"}, 2, "mmconv-tree: file.im: Not a directory\n"},
      {{"/"}, 2, "mmconv-tree: /: the root folder has no name to put after SUN_\n"},
      {{"--help"}, 0, "Converts every image file"},
      {{"--version"}, 0, "mmconv-tree "},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    SCOPED_TRACE(label);
    const auto outcome = run_tree(dir, c.args);
    EXPECT_EQ(outcome.status, c.status);
    const std::string& said = c.status == 0 ? outcome.out : outcome.err;
    EXPECT_EQ(said.rfind(c.said, 0), 0U) << said;
    EXPECT_FALSE(exists("SUN_data"));
  }
}

TEST(Tree, OpenFilesStayWithinTheLimit) {
  // Any limit on open files, soft and hard, from 32 up converts every file,
  // slower where it is low: 300 files at 64, half of them replacing older
  // copies; 20,000 in 200 folders at 1,024 (a common default) and at 64;
  // 200 trees at once, each keeping its folders open.
  const struct {
    rlim_t limit;
    int trees;
    int folders;  // in each tree
    int files;    // in each folder
    std::string jobs;
  } cases[] = {
      {64, 1, 3, 100, "16"},    {32, 1, 20, 50, "4"},     {64, 1, 200, 100, "4"},
      {1024, 1, 200, 100, "8"}, {1024, 1, 200, 100, "1"}, {1024, 200, 2, 25, "8"},
  };
  fixture::Image small = fixture::sample();
  small.width = 16;
  small.height = 16;
  const Bytes image_bytes = fixture::image_bytes(small);
  const Bytes copy = model::convert(image_bytes).converted;
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.trees) +
                 " trees of " + std::to_string(c.folders * c.files) + " files, -j " + c.jobs);
    WorkDir dir;
    std::vector<std::string> args = {"-j", c.jobs};
    std::vector<std::string> names;
    for (int t = 0; t < c.trees; ++t) {
      const std::string top = "data" + std::to_string(t);
      args.push_back(top);
      for (int d = 0; d < c.folders; ++d) {
        fs::create_directories(top + "/d" + std::to_string(d));
        for (int f = 0; f < c.files; ++f) {
          const std::string name =
              top + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".im";
          write_file(name, image_bytes);
          if (f % 2 == 0 && c.trees * c.folders * c.files <= 300)
            file("SUN_" + name, Bytes(3000, 0x5C));
          names.push_back(name);
        }
      }
    }
    const int pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{c.limit, c.limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::_exit(run_tree(dir, args).status);
    }
    EXPECT_EQ(testing_support::wait_for(pid), 0) << text(read_file(dir.side_file("stderr")));
    std::size_t wrong = 0;
    for (const std::string& name : names) wrong += read_file("SUN_" + name) != copy ? 1 : 0;
    EXPECT_EQ(wrong, 0U);
  }
}

// A tree of `count` small images in one folder, every other one with an
// older converted copy; returns the converted copies it must end with.
std::map<std::string, Bytes> many_images(int count) {
  fixture::Image small = fixture::sample();
  small.width = 64;
  small.height = 16;
  const Bytes bytes = fixture::image_bytes(small);
  const Bytes copy = model::convert(bytes).converted;
  std::map<std::string, Bytes> copies;
  fs::create_directories("data");
  fs::create_directories("SUN_data");
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string("f") + std::to_string(1000 + i) + ".im";
    write_file("data/" + name, bytes);
    if (i % 2 == 0) write_file("SUN_data/" + name, Bytes(3000, 0x5C));
    copies["SUN_data/" + name] = copy;
  }
  return copies;
}

TEST(Tree, SignalsInTheMiddleOfABatch) {
  // Ended as it puts files in place: each copy is absent, old or new, no
  // hidden file is left by a signal it takes, and a second run converts
  // the rest.
  const bool emulated = !std::string_view(MMCONV_EMULATOR).empty();
  for (int signo :
       {SIGKILL, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGRTMIN, SIGSEGV}) {
    if (signo == SIGSEGV && emulated) continue;  // qemu-user can take it for a fault of its own
    SCOPED_TRACE(strsignal(signo));
    WorkDir dir;
    const std::map<std::string, Bytes> copies = many_images(600);
    // The first file put in place is the moment to stop it.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, "SUN_data", IN_MOVED_TO | IN_CREATE), 0);
    const int null = ::open("/dev/null", O_WRONLY);
    const int pid = testing_support::start_mmconv({"-j", "1", "data"}, null, dir.side_file("err"),
                                                  testing_support::Program::tree);
    ::close(null);
    alignas(inotify_event) char event[4096];
    ASSERT_GT(::read(watch, event, sizeof event), 0);
    ::kill(pid, signo);
    ::close(watch);
    EXPECT_EQ(testing_support::wait_for(pid), 128 + signo);
    int fresh = 0;
    for (const auto& [copy, bytes] : copies) {
      if (!exists(copy)) continue;
      const Bytes now = read_file(copy);
      EXPECT_TRUE(now == bytes || now == Bytes(3000, 0x5C)) << copy;
      fresh += now == bytes ? 1 : 0;
    }
    EXPECT_LT(fresh, 600) << "the run ended before the signal";
    if (signo != SIGKILL) {
      EXPECT_EQ(hidden_files(), Names{});
      // qemu-user says so when a signal dumps core.
      if (!emulated) {
        EXPECT_EQ(read_file(dir.side_file("err")), Bytes{});
      }
    }
    const auto outcome = run_tree(dir, {"data"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& [copy, bytes] : copies) EXPECT_TRUE(read_file(copy) == bytes) << copy;
    EXPECT_EQ(hidden_files(), Names{});
  }
}

}  // namespace

// Makes `levels` folders, each named `name` and in the one before, in the
// folder `top`, one name at a time: the path to the last may be longer
// than the system takes whole. Returns the folder at `levels - keep` open
// (the chain's last `keep` folders below it), or -1.
int make_chain(const std::string& top, const std::string& name, int levels, int keep) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int kept = -1;
  for (int level = 0; fd >= 0 && level < levels; ++level) {
    if (level == levels - keep) kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int sub = ::mkdirat(fd, name.c_str(), 0755) == 0
                        ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : -1;
    ::close(fd);
    fd = sub;
  }
  if (fd >= 0) ::close(fd);
  return kept;
}

TEST(Tree, FoldersDeeperThanTheOpenFileLimitAndThePathLimit) {
  // 100 folders of 50-byte names, one in the next: 5,100 bytes of path, past
  // the 4,096 the system takes whole, walked with 64 open files at most,
  // as a dry run lists them. The images are where their paths fit.
  WorkDir dir;
  const std::string name(50, 'd');
  fs::create_directory("data");
  const int kept = make_chain("data", name, 100, 40);
  ASSERT_GE(kept, 0);
  Names images;
  std::string path = "data";
  for (int level = 1; level <= 70; ++level) {
    path += "/" + name;
    if (level == 1 || level == 35 || level == 70) {
      image(path + "/x.im");
      images.insert(path + "/x.im");
    }
  }
  const int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(run_tree(dir, {"--dry-run", "data"}, dir.side_file("stdout")).status);
  }
  EXPECT_EQ(testing_support::wait_for(pid), 0) << text(read_file(dir.side_file("stderr")));
  const std::vector<std::string> listed = lines(text(read_file(dir.side_file("stdout"))));
  EXPECT_EQ(Names(listed.begin(), listed.end()), images);
  const std::vector<std::string> said = lines(text(read_file(dir.side_file("stderr"))));
  ASSERT_EQ(said.size(), 1U);
  EXPECT_EQ(said[0].rfind("mmconv-tree: 3 to convert, 0 up to date, 0 failed, ", 0), 0U) << said[0];
  // The chain's tail moved up, so that every path left fits the system's
  // limit and the working folder can be removed.
  ASSERT_EQ(::renameat(kept, name.c_str(), AT_FDCWD, "tail"), 0) << std::strerror(errno);
  ::close(kept);
}

namespace {

// The folder `levels` below the folder open as `at`, each named `name`,
// opened one at a time; -1 where one is missing.
int open_down(int at, const std::string& name, int levels) {
  int fd = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
  for (int level = 0; fd >= 0 && level < levels; ++level) {
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  return fd;
}

void write_in(int folder, const std::string& name, const Bytes& bytes) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

Bytes read_in(int folder, const std::string& name) {
  Bytes bytes;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  ::close(fd);
  return bytes;
}

TEST(Tree, ImagesBeyondThePathLimitAreConverted) {
  // 100 folders of 50-byte names, one in the next, made one at a time: the
  // images at levels 50 and 100 have paths of 2,561 and 5,111 bytes, the
  // second past the 4,096 the system takes whole. Each is converted, a
  // broken one is named by its whole path, and a second run finds every
  // copy up to date, as a check finds it.
  WorkDir dir;
  const std::string name(50, 'd');
  fs::create_directory("data");
  const int kept = make_chain("data", name, 100, 40);
  ASSERT_GE(kept, 0);
  const Bytes sample = fixture::image_bytes(fixture::sample());
  Bytes cut = sample;
  cut.resize(2000);
  std::string deepest = "data";
  for (int level = 1; level <= 100; ++level) deepest += "/" + name;
  const int top = ::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  for (const int level : {1, 50, 100}) {
    const int fd = open_down(top, name, level);
    ASSERT_GE(fd, 0) << level;
    write_in(fd, "x.im", sample);
    if (level == 100) write_in(fd, "broken.im", cut);
    ::close(fd);
  }
  ::close(top);
  const auto outcome = run_tree(dir, {"data"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::vector<std::string> said = lines(outcome.err);
  ASSERT_EQ(said.size(), 2U) << outcome.err;
  EXPECT_EQ(said[0], "mmconv-tree: " + deepest + "/broken.im: " + kShort);
  EXPECT_EQ(said[1].rfind("mmconv-tree: 3 converted, 0 up to date, 1 failed, ", 0), 0U) << said[1];
  const Bytes expected = model::convert(sample).converted;
  const int converted = ::open("SUN_data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(converted, 0);
  for (const int level : {1, 50, 100}) {
    SCOPED_TRACE(level);
    const int fd = open_down(converted, name, level);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(read_in(fd, "x.im") == expected);
    EXPECT_TRUE(read_in(fd, "broken.im").empty());
    ::close(fd);
  }
  const auto again = run_tree(dir, {"data"});
  EXPECT_EQ(lines(again.err).back().rfind("mmconv-tree: 0 converted, 3 up to date, 1 failed, ", 0),
            0U)
      << again.err;
  // A check reaches them the same way: only the broken image fails.
  const auto check = run_tree(dir, {"--check", "data"});
  EXPECT_EQ(lines(check.err).back().rfind(
                "mmconv-tree: 3 matching, 0 differing, 0 missing, 0 orphaned, 1 failed, ", 0),
            0U)
      << check.err;
  // Both chains' tails moved up, so that every path left fits the
  // system's limit and the working folder can be removed.
  const int converted_kept = open_down(converted, name, 60);
  ::close(converted);
  ASSERT_GE(converted_kept, 0);
  ASSERT_EQ(::renameat(kept, name.c_str(), AT_FDCWD, "tail"), 0) << std::strerror(errno);
  ASSERT_EQ(::renameat(converted_kept, name.c_str(), AT_FDCWD, "converted-tail"), 0)
      << std::strerror(errno);
  ::close(kept);
  ::close(converted_kept);
}

}  // namespace
