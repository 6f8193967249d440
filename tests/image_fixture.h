// Image files for tests, benchmarks and the bundled sample, written from
// field values by this file's own code. Positions are spelled out here
// rather than taken from the converter, so the tests check one against the
// other.
//
// Every field is written over its whole span. Where two fields share bytes
// (a header of 78 puts the plane count on the header size's low bytes) they
// must agree there, or the image cannot exist and the fixture refuses it; so
// a fixture always has the header size, counts and names it states. A field
// that lies inside the pixel block keeps its bytes there; the pixels fill the
// rest of the block.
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
  std::uint64_t trailing = 0;  // bytes after the pixel block, which the converter ignores
  // When not 0, seeds the bytes that no field or pixel holds (the header's
  // unknown bytes and the trailing bytes); otherwise they are zero.
  std::uint32_t noise = 0;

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

// The header: max(H, end of the mass count, end of the last name) bytes,
// little-endian fields. Throws std::invalid_argument for an image that
// cannot exist: a header below 78 bytes, or fields that disagree on a byte.
std::vector<std::uint8_t> header_bytes(const Image& image);

// The whole file: the header, the pixel block (whose k-th pixel is
// pixel_value(k) unless a field lies there) and the trailing bytes.
std::vector<std::uint8_t> image_bytes(const Image& image);

// Writes the same to `path`, streaming the pixel block so any size fits.
void write_image(const std::string& path, const Image& image);

// The bundled sample: three planes, four masses (one unnamed, one of seven
// characters), distinct values in every field.
Image sample();

// The sample's header with one mass ("Cu63") and one plane of `width` by
// `height` pixels: the shape for images of a chosen size.
Image single_plane(std::uint16_t width, std::uint16_t height);

struct Seed {
  std::string name;  // a file name for it
  Image image;
};

// Small images of many shapes: the fuzz corpus's seeds.
std::vector<Seed> seeds();

}  // namespace fixture
