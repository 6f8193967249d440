// Converting the pixel block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "conversion_state.h"

namespace mmconv {

// The conversion streams a file in chunks of at most kChunkSize bytes, in a
// buffer aligned to a page: large enough that the system calls cost little,
// small enough to stay in the processor's cache between the read and the
// write.
inline constexpr std::size_t kChunkSize = std::size_t{1} << 18;
inline constexpr std::size_t kPageSize = 4096;

// Where the conversion's chunk from byte `at` on ends, in a file whose pixel
// block starts at `start`: at the next multiple of kChunkSize, so that after
// the first every read and write covers whole pages, or one byte after it
// where `start` is odd, so that each chunk of the block holds whole pixels.
// Before an odd `start` the chunk ends there, the header a chunk of its own.
// A header is at most 65535 bytes: no chunk holds more than kChunkSize.
constexpr std::uint64_t chunk_end(std::uint64_t at, std::uint64_t start) {
  const std::uint64_t odd = start % 2;
  if (odd == 1 && at < start) return start;
  return (at / kChunkSize + 1) * kChunkSize + odd;
}

// Exchanges the two bytes of every pixel; `bytes` holds whole pixels.
void swap_pixels(std::span<std::uint8_t> bytes);

// Converts the pixel block from `state.header_size` on, chunk by chunk, each
// pixel to the same position of the converted file, most significant byte
// first. Advances `state.pixel_offset` to the end of the block.
void convert_pixels(ConversionState& state);

}  // namespace mmconv
