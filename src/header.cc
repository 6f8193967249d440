/*
 * Reads an image file's header into the conversion state, checks the file's length against it, and
 * builds the converted header with a text report. read_header must run first: it sets the counts,
 * dimensions and names that the size functions and convert_header work from, and the bytes it
 * returns are the ones convert_header takes the remaining fields from. A header or file that is
 * too small ends in a Failure before any field beyond the bytes read is touched.
 */
#include "header.h"

#include <cstdio>

namespace mmconv {
namespace {

using namespace layout;

unsigned le16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8);
}

void put_be16(std::vector<std::uint8_t>& bytes, std::uint64_t at, unsigned value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// Appends one formatted line to the report. snprintf returns the length the whole line needs, so a
// line must stay below 64 characters: the longest here, a name line for mass 255 with its
// generated name, takes 32.
template <typename... Args>
void print(std::string& report, const char* format, Args... args) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, format, args...);
  report.append(line, static_cast<std::size_t>(n));
}

[[noreturn]] void too_short(const ConversionState& state, std::uint64_t size, std::uint64_t needed,
                            const char* what) {
  throw Failure(state.input.name(), "file too short: " + std::to_string(size) +
                                        (size == 1 ? " byte, " : " bytes, ") + what + " " +
                                        std::to_string(needed));
}

}  // namespace

std::uint64_t pixel_block_size(const ConversionState& state) {
  // kPixelSize is 64-bit, so every step of the product is too.
  return kPixelSize * state.plane_count * state.mass_count * state.height * state.width;
}

std::uint64_t pixel_block_end(const ConversionState& state) {
  const std::uint64_t block = pixel_block_size(state);
  return block == 0 ? 0 : state.header_size + block;
}

// Every header byte the conversion writes comes before this.
std::uint64_t converted_header_size(const ConversionState& state) {
  // Held in 64 bits like the layout constants. With H = 1000 and 2 masses the candidates are 412,
  // 936 and 716, so the end is 936.
  const std::uint64_t h = state.header_size;
  std::uint64_t end = std::max(kMassCountAt + kMassCountSpan, h - kRasterBack + kRasterSpan);
  if (state.mass_count > 0)
    end = std::max(end, converted_name_at(state.mass_count - 1) + kNameSize);
  return end;
}

std::uint64_t converted_size(const ConversionState& state) {
  // The name table can reach past the pixel block, and an empty block counts as 0, so neither end
  // alone gives the length.
  return std::max(converted_header_size(state), pixel_block_end(state));
}

std::vector<std::uint8_t> read_header(ConversionState& state) {
  const std::uint64_t size = state.input.size();
  if (size < kMassCountAt + 1)
    too_short(state, size, kMassCountAt + 1, "an image file holds at least");
  // Most headers fit in the first page; the mass count and the header size
  // tell how far the rest reaches.
  constexpr std::uint64_t kFirstRead = 4096;
  std::vector<std::uint8_t> header(size <= kReadWhole ? size : kFirstRead);
  state.input.read_at(0, header);

  state.mass_count = header[kMassCountAt];
  state.header_size = le16(header, kHeaderSizeAt);
  const std::uint64_t h = state.header_size;
  // The fields are addressed as H minus a distance in unsigned arithmetic, so a smaller H would
  // wrap to a huge offset. This has to come before header_bytes_read, which subtracts too.
  if (h < kMinHeaderSize) {
    throw Failure(state.input.name(), "header size " + std::to_string(h) + " is below " +
                                          std::to_string(kMinHeaderSize) +
                                          ", too small for the image fields");
  }
  const std::uint64_t read_end = header_bytes_read(state.mass_count, state.header_size);
  if (size < read_end) too_short(state, size, read_end, "its header needs");
  if (read_end > header.size()) {
    // Only the part after the first read is fetched, appended to the bytes already held.
    const std::size_t first = header.size();
    header.resize(read_end);
    state.input.read_at(first, std::span(header).subspan(first));
  }

  state.plane_count = header[h - kPlaneCountBack];
  state.width = le16(header, h - kWidthBack);
  state.height = le16(header, h - kHeightBack);
  state.pixel_depth = header[h - kPixelDepthBack];
  // The names may end beyond the pixel block, so the file must hold whichever reaches further.
  const std::uint64_t file_end = std::max(read_end, pixel_block_end(state));
  if (size < file_end) too_short(state, size, file_end, "its header and pixel block need");

  state.mass_names.clear();
  for (unsigned i = 0; i < state.mass_count; ++i) {
    const auto* name = header.data() + name_at(i);
    // All 7 bytes are kept, zeros included, so the text needs no terminator in the file.
    state.mass_names.emplace_back(name, name + kNameSize);
  }
  return header;
}

std::vector<std::uint8_t> convert_header(ConversionState& state,
                                         std::span<const std::uint8_t> image_header,
                                         std::string& report) {
  const std::uint64_t h = state.header_size;
  std::vector<std::uint8_t> out(converted_header_size(state), 0);

  // The order is the report's, and where two writes meet the later stands.
  out[converted_at(kMassCountAt, kMassCountSpan, 1)] = static_cast<std::uint8_t>(state.mass_count);
  print(report, "nb de masses : %u\n", state.mass_count);

  for (unsigned i = 0; i < state.mass_count; ++i) {
    std::string& name = state.mass_names[i];
    print(report, "nom de la masse %u : %s\n", i + 1, name.c_str());
    // A zero first byte makes a name empty, whatever follows it. The generated name replaces it in
    // the state as well, so the second report line and the copy below both use it.
    if (name[0] == '\0') {
      report += "vide\n";
      name = "masse_" + std::to_string(i + 1);
    }
    print(report, "nom de la masse %u : %s\n", i + 1, name.c_str());
    // A generated name of more than 7 characters is cut like any name.
    std::copy_n(name.begin(), kNameSize,
                out.begin() + static_cast<std::ptrdiff_t>(converted_name_at(i)));
  }

  put_be16(out, converted_at(kHeaderSizeAt, kHeaderSizeSpan, 2), state.header_size);
  print(report, "taille du header : %u\n", state.header_size);

  out[converted_at(h - kPlaneCountBack, kShortSpan, 1)] =
      static_cast<std::uint8_t>(state.plane_count);
  print(report, "nb de plans : %u\n", state.plane_count);

  // Both bytes of the 2-byte span are carried, so the position is the same as in the image file.
  put_be16(out, h - kWidthBack, state.width);
  print(report, "largeur : %u\n", state.width);

  put_be16(out, h - kHeightBack, state.height);
  print(report, "hauteur : %u\n", state.height);

  out[converted_at(h - kPixelDepthBack, kShortSpan, 1)] =
      static_cast<std::uint8_t>(state.pixel_depth);
  print(report, "profondeur pixel : %u\n", state.pixel_depth);

  const unsigned raster = le16(image_header, h - kRasterBack);
  // The low 16 bits go to the last two of the raster's 4 bytes, at H - 66.
  put_be16(out, converted_at(h - kRasterBack, kRasterSpan, 2), raster);
  print(report, "raster (nm): %u\n", raster);

  out[converted_at(h - kUnlabelledBack, kShortSpan, 1)] = image_header[h - kUnlabelledBack];
  return out;
}

}  // namespace mmconv
