#include "pixels.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "header.h"

namespace mmconv {
namespace {

struct alignas(kPageSize) Chunk {
  std::uint8_t bytes[kChunkSize];
};

}  // namespace

// Blocks of a fixed 32 pixels let the compiler vectorize the loop at -O2 as
// well as -O3. On x86-64 it is also built for AVX2, twice as fast again, and
// the loader picks that copy where the processor has it.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
#endif
void swap_pixels(std::span<std::uint8_t> bytes) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t* const data = bytes.data();
  std::size_t i = 0;
  for (; i + kBlock <= bytes.size(); i += kBlock) {
    for (std::size_t j = 0; j < kBlock; j += 2) {
      // Rotating a 16-bit value by 8 exchanges its bytes in memory whatever
      // the host's byte order.
      std::uint16_t pixel = 0;
      std::memcpy(&pixel, data + i + j, 2);
      pixel = static_cast<std::uint16_t>(pixel << 8 | pixel >> 8);
      std::memcpy(data + i + j, &pixel, 2);
    }
  }
  for (; i + 1 < bytes.size(); i += 2) std::swap(data[i], data[i + 1]);
}

void convert_pixels(ConversionState& state) {
  const std::uint64_t block = pixel_block_size(state);
  const std::uint64_t start = state.header_size;
  // A page-aligned buffer lets the kernel copy whole pages. One chunk for
  // each thread, kept: allocated afresh for each file, it was mapped and
  // unmapped each time.
  thread_local const std::unique_ptr<Chunk> chunk(new Chunk);
  state.input.advise_sequential(block);
  while (state.pixel_offset < block) {
    const std::uint64_t at = start + state.pixel_offset;
    const auto n = static_cast<std::size_t>(std::min(chunk_end(at, start), start + block) - at);
    const std::span<std::uint8_t> pixels(chunk->bytes, n);
    state.input.read_at(at, pixels);
    swap_pixels(pixels);
    state.output.write_at(at, pixels);
    state.pixel_offset += n;
    state.count(n);
  }
}

}  // namespace mmconv
