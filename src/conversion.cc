#include "conversion.h"

#include "header.h"
#include "pixels.h"

namespace mmconv {

void convert(ConversionState& state, const std::function<void(const std::string&)>& report) {
  const std::vector<std::uint8_t> image_header = read_header(state);
  std::string text;
  const std::vector<std::uint8_t> converted = convert_header(state, image_header, text);
  report(text);

  state.output.create();
  // Exactly the converted file's length: one past the last byte written.
  state.output.reserve(converted_size(state));
  state.output.write_at(0, converted);
  convert_pixels(state);
  state.input.close();
}

}  // namespace mmconv
