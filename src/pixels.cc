#include "pixels.h"

#include <algorithm>
#include <vector>

#include "header.h"

namespace mmconv {
namespace {

// Large enough that the system calls cost little, small enough to stay in
// the processor's cache between the read and the write.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

}  // namespace

void swap_pixels(std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

void convert_pixels(ConversionState& state) {
  const std::uint64_t block = pixel_block_size(state);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(block, kChunkSize)));
  while (state.pixel_offset < block) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block - state.pixel_offset, chunk.size()));
    const std::span<std::uint8_t> pixels(chunk.data(), n);
    const std::uint64_t at = state.header_size + state.pixel_offset;
    state.input.read_at(at, pixels);
    swap_pixels(pixels);
    state.output.write_at(at, pixels);
    state.pixel_offset += n;
  }
}

}  // namespace mmconv
