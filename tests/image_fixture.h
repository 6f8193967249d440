// Image files for tests, benchmarks and the bundled sample, written from
// field values by this file's own code. Positions are spelled out here
// rather than taken from the converter, so the tests check one against the
// other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Image {
  std::uint32_t header_size_field = 1024;  // the converter uses its low 16 bits
  std::uint32_t mass_count_field = 0;      // the converter uses its low byte
  std::vector<std::string> names;          // 7 bytes are stored for each, padded with zeros
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pixel_depth_field = 16;
  std::uint16_t unlabelled_field = 0;
  std::uint16_t plane_count_field = 0;
  std::uint32_t raster_field = 0;

  unsigned header_size() const { return header_size_field & 0xFFFF; }
  unsigned mass_count() const { return mass_count_field & 0xFF; }
  unsigned plane_count() const { return plane_count_field & 0xFF; }
  std::uint64_t pixel_count() const {
    return std::uint64_t{plane_count()} * mass_count() * height * width;
  }
};

// The value of the k-th pixel of a fixture's pixel block: every byte pair differs
// from its neighbours and both bytes vary.
inline std::uint16_t pixel_value(std::uint64_t k) {
  return static_cast<std::uint16_t>(k * 40503 + 4660);
}

// The header: max(H, end of the last name) bytes, little-endian fields.
std::vector<std::uint8_t> header_bytes(const Image& image);

// Header followed by the pixel block, whose k-th pixel is pixel_value(k).
std::vector<std::uint8_t> image_bytes(const Image& image);

// Writes the same to `path`, streaming the pixel block so any size fits.
void write_image(const std::string& path, const Image& image);

// The bundled sample: three planes, four masses (one unnamed, one of seven
// characters), distinct values in every field.
Image sample();

}  // namespace fixture
