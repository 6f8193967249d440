#include "conversion.h"

#include <algorithm>

#include "header.h"
#include "pixels.h"

namespace mmconv {

void convert(ConversionState& state, const std::function<void(const std::string&)>& report) {
  convert_after_header(state, read_header(state), report);
}

void convert_after_header(ConversionState& state, std::span<const std::uint8_t> image_header,
                          const std::function<void(const std::string&)>& report) {
  std::string text;
  std::vector<std::uint8_t> converted = convert_header(state, image_header, text);
  report(text);

  state.output.create();
  // Exactly the converted file's length: one past the last byte written.
  const std::uint64_t size = converted_size(state);
  state.output.reserve(size);
  if (pixel_block_size(state) > 0 && image_header.size() >= pixel_block_end(state)) {
    // The pixels were read with the header: the whole file is written at
    // once, the pixels after the header, as they would be written after it,
    // with zeros between, as the gap left between them reads.
    const std::uint64_t from = state.header_size;
    const std::uint64_t block = pixel_block_size(state);
    converted.resize(size);
    const auto pixels = std::span(converted).subspan(from, block);
    std::copy_n(image_header.begin() + static_cast<std::ptrdiff_t>(from), block, pixels.begin());
    swap_pixels(pixels);
    state.pixel_offset = block;
  }
  state.output.write_at(0, converted);
  state.count(converted.size());
  convert_pixels(state);
  state.input.close();
}

}  // namespace mmconv
