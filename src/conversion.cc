#include "conversion.h"

#include "header.h"
#include "pixels.h"

namespace mmconv {

void convert(ConversionState& state, const std::function<void(const std::string&)>& report) {
  convert_after_header(state, read_header(state), report);
}

void convert_after_header(ConversionState& state, std::span<const std::uint8_t> image_header,
                          const std::function<void(const std::string&)>& report) {
  std::string text;
  const std::vector<std::uint8_t> converted = convert_header(state, image_header, text);
  report(text);

  state.output.create();
  // Exactly the converted file's length: one past the last byte written.
  state.output.reserve(converted_size(state));
  state.output.write_at(0, converted);
  state.count(converted.size());
  convert_pixels(state);
  state.input.close();
}

}  // namespace mmconv
