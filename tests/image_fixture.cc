#include "image_fixture.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fixture {
namespace {

void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int span) {
  for (int i = 0; i < span; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_pixels(std::vector<std::uint8_t>& bytes, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t k = first; k < first + count; ++k) {
    const std::uint16_t v = pixel_value(k);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

}  // namespace

std::vector<std::uint8_t> header_bytes(const Image& image) {
  const std::size_t h = image.header_size();
  if (h < 78) throw std::invalid_argument("fixture header below 78 bytes");
  std::size_t size = std::max<std::size_t>(h, 412);
  if (!image.names.empty()) size = std::max(size, 717 + 192 * (image.names.size() - 1) + 7);
  std::vector<std::uint8_t> bytes(size, 0);
  put_le(bytes, 8, image.header_size_field, 4);
  put_le(bytes, 408, image.mass_count_field, 4);
  for (std::size_t i = 0; i < image.names.size(); ++i) {
    const std::string& name = image.names[i];
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 7),
                bytes.begin() + static_cast<std::ptrdiff_t>(717 + 192 * i));
  }
  put_le(bytes, h - 78, image.width, 2);
  put_le(bytes, h - 76, image.height, 2);
  put_le(bytes, h - 74, image.pixel_depth_field, 2);
  put_le(bytes, h - 72, image.unlabelled_field, 2);
  put_le(bytes, h - 70, image.plane_count_field, 2);
  put_le(bytes, h - 68, image.raster_field, 4);
  return bytes;
}

std::vector<std::uint8_t> image_bytes(const Image& image) {
  std::vector<std::uint8_t> bytes = header_bytes(image);
  const std::size_t h = image.header_size();
  const std::size_t count = image.pixel_count();
  bytes.resize(std::max(bytes.size(), h + 2 * count));
  for (std::size_t k = 0; k < count; ++k) put_le(bytes, h + 2 * k, pixel_value(k), 2);
  return bytes;
}

void write_image(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<std::uint8_t> header = header_bytes(image);
  const std::uint64_t h = image.header_size();
  const std::uint64_t total = image.pixel_count();
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(std::min<std::uint64_t>(h, header.size())));
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t k = 0; k < total;) {
    const std::uint64_t n = std::min<std::uint64_t>(total - k, 1 << 19);
    chunk.clear();
    append_pixels(chunk, k, n);
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
    k += n;
  }
  const std::uint64_t end = h + 2 * total;
  if (header.size() > end) {
    out.write(reinterpret_cast<const char*>(header.data() + end),
              static_cast<std::streamsize>(header.size() - end));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write fixture " + path);
}

Image sample() {
  Image image;
  image.header_size_field = 0x5A5A0000 | 2048;
  image.mass_count_field = 0x00A5C300 | 4;
  image.names = {"12C", "", "12C14N", "28Si16O"};
  image.width = 5;
  image.height = 4;
  image.pixel_depth_field = 0x0110;
  image.unlabelled_field = 0x0777;
  image.plane_count_field = 0x0B03;
  image.raster_field = 0x7E5D0BB8;  // 3000 nm in the low 16 bits
  return image;
}

}  // namespace fixture
