// Converting the pixel block.
#pragma once

#include <cstdint>
#include <span>

#include "conversion_state.h"

namespace mmconv {

// Exchanges the two bytes of every pixel; `bytes` holds whole pixels.
void swap_pixels(std::span<std::uint8_t> bytes);

// Converts the pixel block from `state.header_size` on, chunk by chunk, each
// pixel to the same position of the converted file, most significant byte
// first. Advances `state.pixel_offset` to the end of the block.
void convert_pixels(ConversionState& state);

}  // namespace mmconv
