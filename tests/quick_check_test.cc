// The quick check in-process: the comparison of times as coarse file
// systems keep them, the record's bytes, and each thing that makes a copy
// not up to date, on real files.
#include "quick_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "image_fixture.h"
#include "test_support.h"

namespace {

using mmconv::Time;
using testing_support::WorkDir;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 2300-01-01 00:00:00 UTC, past the end of a signed 64-bit count of
// nanoseconds (2262-04-11).
constexpr std::int64_t k2300 = 10'413'792'000;

TEST(QuickCheck, TimesAgreeWithinTheCopysStep) {
  const struct {
    const char* label;
    Time copy;
    Time copy_changed;  // set by the copy's file system
    Time image;
    bool same;
  } cases[] = {
      {"the same", {1000, 5}, {2000, 123456789}, {1000, 5}, true},
      {"a nanosecond apart", {1000, 5}, {2000, 123456789}, {1000, 6}, false},
      {"whole seconds, cut down", {1001, 0}, {2001, 0}, {1001, 999999999}, true},
      {"whole seconds, rounded up", {1001, 0}, {2001, 0}, {1000, 600000000}, true},
      {"whole seconds, the image a second later", {1001, 0}, {2001, 0}, {1002, 0}, false},
      {"whole seconds, a second and a nanosecond", {1001, 0}, {2001, 0}, {1002, 1}, false},
      {"whole seconds, the image a second before", {1001, 0}, {2001, 0}, {999, 999999999}, false},
      {"whole seconds, an even second is one second",
       {1000, 0},
       {2001, 0},
       {1001, 500000000},
       false},
      {"FAT's two seconds, cut down", {1000, 0}, {2000, 120000000}, {1001, 700000000}, true},
      {"FAT's two seconds, after a remount", {1000, 0}, {1000, 0}, {1001, 999999999}, true},
      {"FAT's two seconds, the image two seconds later",
       {1000, 0},
       {2000, 120000000},
       {1002, 0},
       false},
      {"FAT's two seconds, an odd second is one second",
       {1001, 0},
       {2000, 120000000},
       {1002, 500000000},
       false},
      {"a fine file system, a copy of whole seconds from an image of whole "
       "seconds since replaced",
       {1000, 0},
       {2000, 123456789},
       {1000, 500000000},
       false},
      {"a fine file system whose status change fell on 10 ns steps, 500 ns "
       "apart",
       {1000, 0},
       {2000, 123456780},
       {1000, 500},
       false},
      {"SMB's 100 nanoseconds", {1000, 123456700}, {2000, 987654300}, {1000, 123456789}, true},
      {"SMB's 100 nanoseconds, 200 apart",
       {1000, 123456600},
       {2000, 987654300},
       {1000, 123456789},
       false},
      {"whole seconds, past 2262", {k2300, 0}, {k2300 + 7, 0}, {k2300, 500000000}, true},
      {"past 2262, a second apart", {k2300 + 1, 0}, {k2300, 0}, {k2300, 0}, false},
      {"before the epoch, cut down", {-2, 0}, {-2, 0}, {-1, 700000000}, true},
      {"the earliest and the latest times", {kMin, 0}, {0, 0}, {kMax, 999999999}, false},
      {"the latest and the earliest times", {kMax, 0}, {0, 0}, {kMin, 0}, false},
      {"the latest time, cut down", {kMax - 1, 0}, {0, 0}, {kMax - 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mmconv::same_time(c.copy, c.copy_changed, c.image), c.same);
  }
}

TEST(QuickCheck, RecordBytes) {
  // Stored on every copy: a new layout converts every tree again.
  const mmconv::Version image{
      {99, 0x0102030405060708}, 0x0A0B, {0x11223344, 0x05667788}, {-2, 999999999}};
  const std::array<std::uint8_t, 40> expected = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // inode
      0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // size
      0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00,  // modified, seconds
      0x88, 0x77, 0x66, 0x05,                          // and nanoseconds
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // changed, seconds
      0xFF, 0xC9, 0x9A, 0x3B,                          // and nanoseconds
  };
  EXPECT_EQ(mmconv::record_of(image), expected);
  // The whole record: those bytes, then the copy's length.
  const std::array<std::uint8_t, 8> length = {0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const auto whole = mmconv::record_of(image, 0x1122);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), whole.begin()));
  EXPECT_TRUE(std::equal(length.begin(), length.end(), whole.begin() + 40));
}

mmconv::Version version(const std::string& path) { return mmconv::version_of(path, nullptr); }

// A converted file for the image `image_path`, stamped and put in place as
// `copy_path`, `length` bytes long.
void make_copy(const std::string& image_path, const std::string& copy_path,
               const mmconv::FaultSeam* seam = nullptr, std::size_t length = 100) {
  const mmconv::Version image = version(image_path);
  mmconv::ConvertedFile copy = mmconv::ConvertedFile::prepare(copy_path, image_path, image, seam);
  copy.create();
  const std::vector<std::uint8_t> bytes(length, 0x5A);
  copy.write_at(0, bytes);
  mmconv::stamp_copy(copy, image, bytes.size(), seam);
  copy.commit();
}

// Whether the file system at `path` keeps user attributes.
bool keeps_attributes(const std::string& path) {
  const char value = 1;
  if (::setxattr(path.c_str(), "user.mmconv.probe", &value, 1, 0) != 0) return errno != ENOTSUP;
  ::removexattr(path.c_str(), "user.mmconv.probe");
  return true;
}

void set_time(const std::string& path, const Time& t) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.seconds), t.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(QuickCheck, WhatMakesACopyNotUpToDate) {
  WorkDir dir;
  testing_support::write_file("probe", {1});
  if (!keeps_attributes("probe")) GTEST_SKIP() << "no user attributes in " << dir.path();
  const mmconv::FaultSeam no_records = [](mmconv::Operation op) {
    return op == mmconv::Operation::record ? ENOTSUP : 0;
  };
  // Without /proc the record is read through the copy, opened.
  int record_reads = 0;
  const mmconv::FaultSeam no_proc = [&](mmconv::Operation op) {
    return op == mmconv::Operation::record && ++record_reads == 1 ? ENOENT : 0;
  };
  const mmconv::FaultSeam failed_reads = [](mmconv::Operation op) {
    return op == mmconv::Operation::record ? EIO : 0;
  };
  // A system without the read by a name in a folder (before Linux 6.13),
  // or one that forbids it, says so at the first read; the rest go
  // through /proc. Last in the table: the process remembers it.
  const mmconv::FaultSeam no_read_in_folder = [&](mmconv::Operation op) {
    return op == mmconv::Operation::record && ++record_reads == 1 ? ENOSYS : 0;
  };
  const struct {
    const char* label;
    std::function<void()> change;  // after the copy is made
    std::uint64_t length;          // what the image's header gives
    bool up_to_date;
    bool length_read;                            // only where the record does not give the length
    const mmconv::FaultSeam* seam = nullptr;     // for the check
    const mmconv::FaultSeam* stamped = nullptr;  // for the stamp
  } cases[] = {
      {"as it was made", [] {}, 100, true, false},
      {"the copy cut short, its time set back",
       [] {
         std::filesystem::resize_file("SUN_x.im", 50);
         set_time("SUN_x.im", version("x.im").modified);
       },
       100, false, false},
      {"a record without the length, as older copies have",
       [] {
         const auto first = mmconv::record_of(version("x.im"));
         ::setxattr("SUN_x.im", mmconv::kRecordAttribute, first.data(), first.size(), 0);
       },
       100, true, true},
      {"a record without the length, and another length",
       [] {
         const auto first = mmconv::record_of(version("x.im"));
         ::setxattr("SUN_x.im", mmconv::kRecordAttribute, first.data(), first.size(), 0);
       },
       101, false, true},
      {"no copy", [] { std::filesystem::remove("SUN_x.im"); }, 100, false, false},
      {"the copy touched",
       [] {
         set_time("SUN_x.im", {version("x.im").modified.seconds + 1, 0});
       },
       100, false, false},
      {"a link to a copy",
       [] {
         std::filesystem::rename("SUN_x.im", "real.im");
         std::filesystem::create_symlink("real.im", "SUN_x.im");
       },
       100, false, false},
      {"a folder",
       [] {
         std::filesystem::remove("SUN_x.im");
         std::filesystem::create_directory("SUN_x.im");
       },
       0, false, false},
      {"no record", [] { ::removexattr("SUN_x.im", mmconv::kRecordAttribute); }, 100, false, false},
      {"a record cut short", [] { ::setxattr("SUN_x.im", mmconv::kRecordAttribute, "abc", 3, 0); },
       100, false, false},
      {"the image's status changed", [] { ::chmod("x.im", 0600); }, 100, false, false},
      {"the image rewritten in place, its time set back",
       [] {
         const mmconv::Version before = version("x.im");
         testing_support::write_file("x.im", std::vector<std::uint8_t>(2528, 0x33));
         set_time("x.im", before.modified);
       },
       100, false, false},
      {"the record of another image",
       [] {
         testing_support::write_file("y.im", std::vector<std::uint8_t>(2528, 0x33));
         set_time("y.im", version("x.im").modified);
         make_copy("y.im", "SUN_y.im");
         std::filesystem::rename("SUN_y.im", "SUN_x.im");
         set_time("SUN_x.im", version("x.im").modified);
       },
       100, false, false},
      {"no records where the file system keeps none", [] {}, 100, true, true, &no_records,
       &no_records},
      {"a record that cannot be read", [] {}, 100, false, false, &failed_reads},
      {"without /proc", [] {}, 100, true, false, &no_proc},
      {"without /proc, no record", [] { ::removexattr("SUN_x.im", mmconv::kRecordAttribute); }, 100,
       false, false, &no_proc},
      {"no read by a name in a folder", [] {}, 100, true, false, &no_read_in_folder},
      {"no read by a name in a folder, no record",
       [] { ::removexattr("SUN_x.im", mmconv::kRecordAttribute); }, 100, false, false,
       &no_read_in_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Where the system has no such read, the earlier rows found so.
    if (c.seam == &no_read_in_folder && !mmconv::reads_records_by_name()) continue;
    std::filesystem::remove_all("SUN_x.im");
    fixture::write_image("x.im", fixture::sample());
    set_time("x.im", {1766000000, 123456789});
    make_copy("x.im", "SUN_x.im", c.stamped);
    testing_support::next_tick();
    c.change();
    record_reads = 0;
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    bool read = false;
    EXPECT_EQ(mmconv::copy_is_up_to_date(
                  folder, "SUN_x.im", version("x.im"),
                  [&] {
                    read = true;
                    return c.length;
                  },
                  c.seam),
              c.up_to_date);
    EXPECT_EQ(read, c.length_read);
    ::close(folder);
  }
}

TEST(QuickCheck, StampGivesTheImagesTimeAndRecord) {
  WorkDir dir;
  fixture::write_image("x.im", fixture::sample());
  set_time("x.im", {k2300, 500000001});
  make_copy("x.im", "SUN_x.im");
  const mmconv::Version copy = version("SUN_x.im");
  EXPECT_EQ(copy.modified, (Time{k2300, 500000001}));
  if (keeps_attributes("SUN_x.im")) {
    std::array<std::uint8_t, 49> stored{};
    EXPECT_EQ(::getxattr("SUN_x.im", mmconv::kRecordAttribute, stored.data(), stored.size()), 48);
    const auto expected = mmconv::record_of(version("x.im"), 100);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin()));
  }
  // A record that cannot be written fails the file; one that the file
  // system cannot keep does not.
  const mmconv::FaultSeam failing = [](mmconv::Operation op) {
    return op == mmconv::Operation::record ? ENOSPC : 0;
  };
  try {
    make_copy("x.im", "SUN_y.im", &failing);
    ADD_FAILURE() << "no failure";
  } catch (const mmconv::Failure& failure) {
    EXPECT_STREQ(failure.what(), "SUN_y.im: No space left on device");
  }
  EXPECT_FALSE(testing_support::exists("SUN_y.im"));
}

TEST(QuickCheck, ARecordOnACopyItsOwnerMayNotWrite) {
  // A user attribute needs write permission on the file itself, which a
  // umask of 0222 leaves out of every converted file: the owner's is lent
  // for the moment. Where the file system refuses to lend it (a FUSE
  // server that denies chmod), the copy goes without its record, and is
  // not taken as up to date. Root needs no permission, so the copy is made
  // by another user, in a child.
  WorkDir dir;
  testing_support::write_file("probe", {1});
  if (!keeps_attributes("probe")) GTEST_SKIP() << "no user attributes in " << dir.path();
  const passwd* const nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "no user nobody to make the copy";
  fixture::write_image("x.im", fixture::sample());
  ASSERT_EQ(::chmod(".", 0777), 0);
  ASSERT_EQ(::chmod("x.im", 0644), 0);
  for (const bool lent : {true, false}) {
    SCOPED_TRACE(lent ? "lent" : "refused");
    std::remove("SUN_x.im");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
        ::_exit(3);
      ::umask(0222);
      // The second call of the record's kind is the change of mode.
      int calls = 0;
      const mmconv::FaultSeam refused = [&](mmconv::Operation op) {
        return op == mmconv::Operation::record && ++calls == 2 ? EPERM : 0;
      };
      try {
        make_copy("x.im", "SUN_x.im", lent ? nullptr : &refused);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    EXPECT_EQ(testing_support::wait_for(child), 0);
    struct stat st {};
    ASSERT_EQ(::stat("SUN_x.im", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444U);
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(mmconv::copy_is_up_to_date(
                  folder, "SUN_x.im", version("x.im"), [] { return std::uint64_t{100}; }, nullptr),
              lent);
    ::close(folder);
  }
}

}  // namespace
