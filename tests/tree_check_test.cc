// mmconv-tree --check on converted trees written from the reference model
// and then spoiled one way at a time: what it names, its exit status, and
// that it writes nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "image_fixture.h"
#include "model.h"
#include "test_support.h"
#include "tree_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_tree;
using testing_support::WorkDir;
using testing_support::write_file;
using tree_files::Bytes;
using tree_files::folders_of;
using tree_files::image;
using tree_files::link;
using tree_files::run_tree_in_process;
using Lines = std::vector<std::string>;

// The model's conversion of the image `path` as its copy `copy`.
void copy_of(const std::string& path, const std::string& copy) {
  const model::Result result = model::convert(read_file(path));
  ASSERT_TRUE(result.accepted) << path;
  folders_of(copy);
  write_file(copy, result.converted);
}

// The images: the sample at the top, every seed below "sub", one in a
// folder of its own below that; and their copies as the model converts
// them.
void good_tree() {
  image("data/sample.im", fixture::sample());
  for (const fixture::Seed& seed : fixture::seeds()) image("data/sub/" + seed.name, seed.image);
  image("data/sub/deep/odd.im", fixture::seeds()[3].image);
  for (const auto& entry : fs::recursive_directory_iterator("data")) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    copy_of(path, "SUN_" + path);
  }
}

// The byte at `at` of `path` changed.
void edit(const std::string& path, std::size_t at) {
  Bytes bytes = read_file(path);
  bytes.at(at) ^= 0x5A;
  write_file(path, bytes);
}

void resize(const std::string& path, std::size_t size) {
  Bytes bytes = read_file(path);
  bytes.resize(size, 0);
  write_file(path, bytes);
}

// Every entry below the working folder, links not followed: its type,
// length, modification time and extended attributes.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string path = entry.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    char names[256] = {};
    const ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
    std::ostringstream said;
    said << (st.st_mode & S_IFMT) << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec << ' '
         << std::string(names, listed > 0 ? static_cast<std::size_t>(listed) : 0);
    entries[path] = said.str();
  }
  return entries;
}

Lines lines(const std::string& text) {
  Lines result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The summary's counts, without the time.
std::string counts(const std::string& summary) { return summary.substr(0, summary.rfind(", ")); }

const char* const kLinkNotFollowed = "a symbolic link, which is not followed in a converted tree";

TEST(Check, TableOfSpoiledCopies) {
  const struct {
    const char* label;
    std::function<void()> spoil;
    int status;
    Lines out;     // standard output, in order
    Lines failed;  // the lines on standard error before the summary
    std::string summary;
  } cases[] = {
      {"every copy as the model converts it",
       [] {},
       0,
       {},
       {},
       "mmconv-tree: 7 matching, 0 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a byte of a header field (the mass count, carried to 411)",
       [] { edit("SUN_data/sample.im", 411); },
       1,
       {"SUN_data/sample.im: differs at byte 411"},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a byte the conversion leaves zero",
       [] { edit("SUN_data/sample.im", 100); },
       1,
       {"SUN_data/sample.im: differs at byte 100"},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a pixel's byte, and the last byte of another copy",
       [] {
         edit("SUN_data/sample.im", 2048 + 7);
         edit("SUN_data/sub/sample.im", 2527);
       },
       1,
       {"SUN_data/sample.im: differs at byte 2055", "SUN_data/sub/sample.im: differs at byte 2527"},
       {},
       "mmconv-tree: 5 matching, 2 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a pixel of an odd header size, in a folder of its own",
       [] { edit("SUN_data/sub/deep/odd.im", 601 + 3); },
       1,
       {"SUN_data/sub/deep/odd.im: differs at byte 604"},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 0 orphaned, 0 failed"},
      {"copies cut short, one to nothing",
       [] {
         resize("SUN_data/sample.im", 2000);
         resize("SUN_data/sub/sample.im", 0);
       },
       1,
       {"SUN_data/sample.im: differs at byte 2000, where the copy ends (2528 bytes expected)",
        "SUN_data/sub/sample.im: differs at byte 0, where the copy ends (2528 bytes expected)"},
       {},
       "mmconv-tree: 5 matching, 2 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a copy longer than the conversion, the bytes past it zero",
       [] { resize("SUN_data/sample.im", 2531); },
       1,
       {"SUN_data/sample.im: differs at byte 2528, where the conversion ends (the copy has 2531 "
        "bytes)"},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a copy missing, and a folder of copies missing",
       [] {
         fs::remove("SUN_data/sample.im");
         fs::remove_all("SUN_data/sub/deep");
       },
       1,
       {"SUN_data/sample.im: missing", "SUN_data/sub/deep/odd.im: missing"},
       {},
       "mmconv-tree: 5 matching, 0 differing, 2 missing, 0 orphaned, 0 failed"},
      {"no converted tree at all: none is made",
       [] { fs::remove_all("SUN_data"); },
       1,
       {"SUN_data/sample.im: missing", "SUN_data/sub/deep/odd.im: missing",
        "SUN_data/sub/header-78.im: missing", "SUN_data/sub/no-masses.im: missing",
        "SUN_data/sub/odd-header.im: missing", "SUN_data/sub/sample.im: missing",
        "SUN_data/sub/twelve-masses.im: missing"},
       {},
       "mmconv-tree: 0 matching, 0 differing, 7 missing, 0 orphaned, 0 failed"},
      {"orphans: a copy whose image is gone, one in a folder of no image, one a link",
       [] {
         fs::remove("data/sub/no-masses.im");
         fs::create_directory("SUN_data/old");
         fs::copy_file("SUN_data/sample.im", "SUN_data/old/gone.im");
       },
       1,
       {"SUN_data/old/gone.im: orphaned: no image data/old/gone.im",
        "SUN_data/sub/no-masses.im: orphaned: no image data/sub/no-masses.im"},
       {},
       "mmconv-tree: 6 matching, 0 differing, 0 missing, 2 orphaned, 0 failed"},
      {"no orphans among what is not named as a copy",
       [] {
         write_file("SUN_data/notes.txt", {1, 2, 3});
         write_file("SUN_data/.hidden.im", {1});
         write_file("SUN_data/.mmconv-sample.im.Ab3xYz", {1});
         write_file("SUN_data/SUN_sample.im", {1});
         fs::create_directories("SUN_data/SUN_old/a.im");
         write_file("SUN_data/SUN_old/b.im", {1});
         fs::create_directories("SUN_data/.hidden/c.im");
         fs::create_directories("SUN_data/folder.im");
       },
       0,
       {},
       {},
       "mmconv-tree: 7 matching, 0 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a copy that is a symbolic link to a good copy, and an orphan link",
       [] {
         fs::rename("SUN_data/sample.im", "SUN_data/elsewhere");
         link("elsewhere", "SUN_data/sample.im");
         link("elsewhere", "SUN_data/lost.im");
       },
       1,
       {std::string("SUN_data/sample.im: differs: ") + kLinkNotFollowed,
        "SUN_data/lost.im: orphaned: no image data/lost.im"},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 1 orphaned, 0 failed"},
      {"a copy that is a folder, and one that is a FIFO, which is not opened",
       [] {
         fs::remove("SUN_data/sample.im");
         fs::create_directory("SUN_data/sample.im");
         fs::remove("SUN_data/sub/sample.im");
         ASSERT_EQ(::mkfifo("SUN_data/sub/sample.im", 0644), 0) << std::strerror(errno);
       },
       1,
       {"SUN_data/sample.im: differs: a folder",
        "SUN_data/sub/sample.im: differs: not a regular file"},
       {},
       "mmconv-tree: 5 matching, 2 differing, 0 missing, 0 orphaned, 0 failed"},
      {"a folder of the converted tree that is a link to good copies, an orphan among them",
       [] {
         fs::rename("SUN_data/sub/deep", "moved");
         link("../../moved", "SUN_data/sub/deep");
         fs::copy_file("moved/odd.im", "moved/orphan.im");
       },
       1,
       {std::string("SUN_data/sub/deep/odd.im: differs: SUN_data/sub/deep: ") + kLinkNotFollowed},
       {},
       "mmconv-tree: 6 matching, 1 differing, 0 missing, 0 orphaned, 0 failed"},
      {"the converted tree a link to good copies",
       [] {
         fs::rename("SUN_data", "elsewhere");
         link("elsewhere", "SUN_data");
       },
       1,
       {std::string("SUN_data/sample.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/deep/odd.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/header-78.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/no-masses.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/odd-header.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/sample.im: differs: SUN_data: ") + kLinkNotFollowed,
        std::string("SUN_data/sub/twelve-masses.im: differs: SUN_data: ") + kLinkNotFollowed},
       {},
       "mmconv-tree: 0 matching, 7 differing, 0 missing, 0 orphaned, 0 failed"},
      {"an image that cannot be converted: failed, its copy no orphan",
       [] { resize("data/sub/sample.im", 2000); },
       1,
       {},
       {"mmconv-tree: data/sub/sample.im: file too short: 2000 bytes, its header and pixel block "
        "need 2528"},
       "mmconv-tree: 6 matching, 0 differing, 0 missing, 0 orphaned, 1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    good_tree();
    c.spoil();
    const auto before = snapshot();
    const auto outcome = run_tree(dir, {"--check", "data"});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(lines(outcome.out), c.out);
    Lines said = lines(outcome.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(counts(said.back()), c.summary);
    said.pop_back();
    EXPECT_EQ(said, c.failed);
    EXPECT_EQ(snapshot(), before) << "the check wrote something";
  }
}

// An odd header size (601) and a pixel block of several of the
// comparison's chunks: two masses of 400 rows of 700 pixels, which end at
// 601 + 1,120,000.
fixture::Image large_image() {
  fixture::Image large = fixture::seeds()[3].image;
  large.plane_count_field = 1;
  large.width = 700;
  large.height = 400;
  return large;
}

TEST(Check, ACopyMadeByMmconvTreeMatches) {
  WorkDir dir;
  good_tree();
  fs::remove_all("SUN_data");
  ASSERT_EQ(run_tree(dir, {"data"}).status, 0);
  const auto outcome = run_tree(dir, {"--check", "-j", "3", "data"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

TEST(Check, ALargeImageIsComparedChunkByChunk) {
  // A difference in a late chunk is found at its byte, and a good copy
  // matches across every chunk's end.
  WorkDir dir;
  const fixture::Image large = large_image();
  image("data/large.im", large);
  image("data/other.im", large);
  copy_of("data/large.im", "SUN_data/large.im");
  copy_of("data/other.im", "SUN_data/other.im");
  edit("SUN_data/other.im", 601 + 1'120'000 - 3);
  const auto outcome = run_tree(dir, {"--check", "data"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(lines(outcome.out), Lines{"SUN_data/other.im: differs at byte 1120598"});
}

TEST(Check, AnImageChangedWhileItIsCheckedIsAFailureNeverAMatch) {
  // Rewritten: the copy is of a version with another last pixel, and once
  // the first chunk is read the image is rewritten with that pixel and
  // another first pixel, so that the bytes read match the copy all
  // through, though no version of the image ever did. Its status changed
  // alone: it may have been rewritten and given its old time back.
  const Bytes original = fixture::image_bytes(large_image());
  Bytes copied = original;
  copied[601 + 1'120'000 - 2] ^= 0x5A;
  Bytes rewritten = copied;
  rewritten[601] ^= 0x5A;
  const struct {
    const char* label;
    const Bytes& copy_of;  // the version the copy is made from
    std::function<void()> change;
    const char* said;
  } cases[] = {
      {"rewritten", copied, [&] { write_file("data/large.im", rewritten); },
       "the image file changed while it was checked"},
      {"made read-only", original, [] { fs::permissions("data/large.im", fs::perms::owner_read); },
       "the image file's status changed while it was checked (permissions, owner, links or "
       "attributes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fs::create_directories("data");
    write_file("data/large.im", original);
    write_file("version.im", c.copy_of);
    copy_of("version.im", "SUN_data/large.im");
    // The header's read, the first chunk's of the image and of the copy.
    int reads = 0;
    const auto outcome =
        run_tree_in_process(dir, {"--check", "-j", "1", "data"}, [&](mmconv::Operation op) {
          if (op == mmconv::Operation::read && ++reads == 4) c.change();
          return 0;
        });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    const Lines said = lines(outcome.err);
    ASSERT_EQ(said.size(), 2U) << outcome.err;
    EXPECT_EQ(said[0], "mmconv-tree: data/large.im: " + std::string(c.said));
    EXPECT_EQ(
        said[1].rfind("mmconv-tree: 0 matching, 0 differing, 0 missing, 0 orphaned, 1 failed, ", 0),
        0U)
        << said[1];
  }
}

TEST(Check, ACopyWhoseImageComesDuringTheCheckIsNoOrphan) {
  // As where a run beside the check converts an image just made: the
  // image is made once the images are walked, its copy is there.
  WorkDir dir;
  image("data/a.im", fixture::sample());
  copy_of("data/a.im", "SUN_data/a.im");
  write_file("new.im", read_file("data/a.im"));
  copy_of("new.im", "SUN_data/new.im");
  bool made = false;
  const auto outcome =
      run_tree_in_process(dir, {"--check", "-j", "1", "data"}, [&](mmconv::Operation op) {
        if (op == mmconv::Operation::read && !made) made = ::link("new.im", "data/new.im") == 0;
        return 0;
      });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(fs::exists("data/new.im"));
}

TEST(Check, PartsShareTheCopiesAndTheOrphans) {
  // Each copy and each orphan is said by exactly one part of three, and all
  // of them together are what the whole check says.
  WorkDir dir;
  for (int i = 0; i < 30; ++i) {
    const std::string number = std::to_string(i);
    image("data/f" + number + ".im", fixture::sample());
    copy_of("data/f" + number + ".im", "SUN_data/f" + number + ".im");
    if (i % 2 == 0) edit("SUN_data/f" + number + ".im", 2100);
    if (i % 3 == 0) copy_of("data/f" + number + ".im", "SUN_data/gone" + number + ".im");
  }
  const auto whole = run_tree(dir, {"--check", "data"});
  ASSERT_EQ(whole.status, 1);
  const Lines all = lines(whole.out);
  ASSERT_EQ(all.size(), 25U);
  std::multiset<std::string> together;
  for (int k = 1; k <= 3; ++k) {
    const auto part = run_tree(dir, {"--check", "--part", std::to_string(k) + "/3", "data"});
    EXPECT_LE(part.status, 1);
    for (const std::string& line : lines(part.out)) together.insert(line);
  }
  EXPECT_EQ(together, std::multiset<std::string>(all.begin(), all.end()));
}

TEST(Check, NoOrphansWhereTheImagesAreNotWalked) {
  // The same tree twice, and a link back to a folder above: the copies
  // below what is not entered are not taken for orphans; a real orphan is
  // said once.
  WorkDir dir;
  good_tree();
  link("..", "data/sub/loop");
  fs::create_directory("SUN_data/sub/loop");
  fs::copy_file("SUN_data/sample.im", "SUN_data/sub/loop/sample.im");
  fs::copy_file("SUN_data/sample.im", "SUN_data/gone.im");
  const auto outcome = run_tree(dir, {"--check", "data", "./data"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(lines(outcome.out), Lines{"SUN_data/gone.im: orphaned: no image data/gone.im"});
  const Lines said = lines(outcome.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(counts(said.back()),
            "mmconv-tree: 7 matching, 0 differing, 0 missing, 1 orphaned, 0 failed");
}

TEST(Check, StatusAndMessages) {
  WorkDir dir;
  good_tree();
  edit("SUN_data/sample.im", 2100);
  // Standard output that cannot be written ends the check with status 2.
  const auto closed = run_tree(dir, {"--check", "data"}, testing_support::kClosed);
  EXPECT_EQ(closed.status, 2);
  EXPECT_NE(closed.err.find("mmconv-tree: write error: Bad file descriptor\n"), std::string::npos)
      << closed.err;
  for (const char* other : {"--watch", "--dry-run", "--report"}) {
    SCOPED_TRACE(other);
    const auto outcome = run_tree(dir, {"--check", other, "data"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Check, FewOpenFilesAndADeepConvertedTree) {
  // 60 folders one in the next, checked with 32 open files at most: the
  // converted tree is read one folder at a time.
  WorkDir dir;
  std::string path = "data";
  for (int level = 0; level < 60; ++level) path += "/d";
  image(path + "/x.im", fixture::sample());
  image("data/y.im", fixture::sample());
  copy_of(path + "/x.im", "SUN_" + path + "/x.im");
  copy_of("data/y.im", "SUN_" + path + "/gone.im");
  const int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(run_tree(dir, {"--check", "data"}, dir.side_file("stdout")).status);
  }
  EXPECT_EQ(testing_support::wait_for(pid), 1);
  const std::string said = [&] {
    const Bytes bytes = read_file(dir.side_file("stdout"));
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_EQ(lines(said),
            (Lines{"SUN_data/y.im: missing",
                   "SUN_" + path + "/gone.im: orphaned: no image " + path + "/gone.im"}));
}

}  // namespace

TEST(Check, ATreeWhoseConvertedNameIsTooLong) {
  // SUN_ and a name of 253 bytes is longer than a name may be: there can be
  // no copy and no orphan, and each image fails once, as a run fails it.
  WorkDir dir;
  const std::string top(253, 'a');
  image(top + "/x.im", fixture::sample());
  image(top + "/sub/y.im", fixture::sample());
  const auto outcome = run_tree(dir, {"--check", top});
  EXPECT_EQ(outcome.status, 1);
  Lines said = lines(outcome.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(counts(said.back()),
            "mmconv-tree: 0 matching, 0 differing, 0 missing, 0 orphaned, 2 failed");
  said.pop_back();
  const std::string shown = "mmconv-tree: SUN_" + top;
  EXPECT_EQ(said, (Lines{shown + "/sub/y.im: cannot be read in SUN_" + top + ": File name too long",
                         shown + "/x.im: cannot be read in SUN_" + top + ": File name too long"}));
}

TEST(Check, AFolderOfCopiesThatCannotBeRead) {
  constexpr int kCannotRun = 77;
  // Each copy in it fails, named with the folder and the cause, and the
  // folder once more for its orphans, which cannot be looked for; root,
  // who reads every folder, runs the check as nobody.
  WorkDir dir;
  good_tree();
  if (::geteuid() == 0) {
    const passwd* const nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run the check as";
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(dir.path() + ".side", fs::perms::all);
  }
  fs::permissions("SUN_data/sub/deep", fs::perms::owner_all);
  if (::geteuid() != 0) fs::permissions("SUN_data/sub/deep", fs::perms::none);
  const int pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      const passwd* const nobody = ::getpwnam("nobody");
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0)
        ::_exit(100);
      // A build in a folder that only root may enter cannot be run so.
      if (::access(MMCONV_TREE_BINARY, X_OK) != 0) ::_exit(kCannotRun);
    }
    ::_exit(run_tree(dir, {"--check", "data"}, dir.side_file("stdout")).status);
  }
  const int status = testing_support::wait_for(pid);
  fs::permissions("SUN_data/sub/deep", fs::perms::owner_all);
  if (status == kCannotRun) GTEST_SKIP() << "nobody cannot run " << MMCONV_TREE_BINARY;
  EXPECT_EQ(status, 1);
  fs::permissions("SUN_data/sub/deep", fs::perms::owner_all);
  const auto text = [&](const char* name) {
    const Bytes bytes = read_file(dir.side_file(name));
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text("stdout"), "");
  Lines said = lines(text("stderr"));
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(counts(said.back()),
            "mmconv-tree: 6 matching, 0 differing, 0 missing, 0 orphaned, 2 failed");
  said.pop_back();
  EXPECT_EQ(said, (Lines{"mmconv-tree: SUN_data/sub/deep/odd.im: cannot be read in "
                         "SUN_data/sub/deep: Permission denied",
                         "mmconv-tree: SUN_data/sub/deep: Permission denied"}));
}
