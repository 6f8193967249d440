#include "pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SwapPixels, AllValuesAgainstHandWrittenSwap) {
  // Offset by one pixel so the block starts mid-vector and its length is odd
  // in pixels, which exercises any blocked loop's tail.
  std::vector<std::uint8_t> bytes;
  for (unsigned v = 0; v < 65536; ++v) {
    bytes.push_back(static_cast<std::uint8_t>(v % 256));
    bytes.push_back(static_cast<std::uint8_t>(v / 256));
  }
  bytes.push_back(0xAB);
  bytes.push_back(0xCD);
  for (const std::size_t skip : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(skip);
    std::vector<std::uint8_t> swapped = bytes;
    mmconv::swap_pixels(std::span(swapped).subspan(skip));
    for (std::size_t k = 0; k < 65537; ++k) {
      const unsigned lo = bytes[2 * k], hi = bytes[2 * k + 1];
      const bool moved = 2 * k >= skip;
      ASSERT_EQ(swapped[2 * k], moved ? hi : lo) << k;
      ASSERT_EQ(swapped[2 * k + 1], moved ? lo : hi) << k;
    }
  }
}

}  // namespace
