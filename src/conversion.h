// One image file converted, for mmconv and mmconv-tree alike.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "conversion_state.h"

namespace mmconv {

// Converts the image file open as `state.input` into `state.output`,
// prepared for its target: reads and checks the header, hands the header
// report to `report` before the converted file is created (so that a
// reader that quits early leaves nothing behind), writes the converted
// header and every pixel, and closes the image file. The converted file is
// then whole but neither durable nor named: `commit`, or a batch's steps,
// put it in place. Throws `Failure`.
void convert(ConversionState& state, const std::function<void(const std::string&)>& report);

// The same for a header already read and checked by `read_header`.
void convert_after_header(ConversionState& state, std::span<const std::uint8_t> image_header,
                          const std::function<void(const std::string&)>& report);

}  // namespace mmconv
