// Reading, checking and converting the header of an image file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "conversion_state.h"
#include "image_layout.h"

namespace mmconv {

// One past the last header byte the conversion reads: the mass count, every
// mass name and the image fields up to the raster's low 16 bits.
constexpr std::uint64_t header_bytes_read(unsigned mass_count, unsigned header_size) {
  using namespace layout;
  const std::uint64_t names_end = mass_count == 0 ? 0 : name_at(mass_count - 1) + kNameSize;
  return std::max(
      {kMassCountAt + 1, names_end, std::uint64_t{header_size} - kRasterBack + kShortSpan});
}

// Size in bytes of the pixel block `state` describes; at most about 2^49, so
// it cannot wrap in 64 bits.
std::uint64_t pixel_block_size(const ConversionState& state);

// One past the last byte of the pixel block, or 0 when the block is empty:
// an empty block is neither read nor written, so it asks nothing of either
// file's length.
std::uint64_t pixel_block_end(const ConversionState& state);

// The converted file's length, one past the last byte written, for the
// header `state` describes (after `read_header`).
std::uint64_t converted_size(const ConversionState& state);

// Reads the header of `state.input` and checks the file against it: a header
// that holds the image fields and a file long enough for every byte the
// conversion reads. Sets the counts, dimensions and mass names of `state` and
// returns the header bytes read, for `convert_header`: a small file
// (kReadWhole bytes at most) is read whole, pixels and all, in one call.
// Throws `Failure`.
inline constexpr std::uint64_t kReadWhole = std::uint64_t{64} << 10;
std::vector<std::uint8_t> read_header(ConversionState& state);

// Appends the header report to `report`, gives every empty mass name its
// generated name, and returns the converted header: every byte of the
// converted file before the pixel block is written, zero where the
// conversion writes nothing.
std::vector<std::uint8_t> convert_header(ConversionState& state,
                                         std::span<const std::uint8_t> image_header,
                                         std::string& report);

}  // namespace mmconv
