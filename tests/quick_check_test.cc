// The quick check in-process: the comparison of times as coarse file
// systems keep them.
#include "quick_check.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using mmconv::Time;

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
      {"a fine file system, a copy of whole seconds from an image of whole seconds since replaced",
       {1000, 0},
       {2000, 123456789},
       {1000, 500000000},
       false},
      {"a fine file system whose status change fell on 10 ns steps, 500 ns apart",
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

}  // namespace
