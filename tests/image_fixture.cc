/*
 * Builds image files from field values in two stages. The fields are first laid into a Header that
 * remembers which bytes are taken, then fill produces the bytes of any stretch of the file,
 * choosing for each position a field, a pixel or filler. Since a byte depends on its position
 * alone, the in-memory builders and the chunked writer give the same file. The remaining functions
 * supply ready-made images.
 */
#include "image_fixture.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fixture {
namespace {

// The header's bytes, and for each the field that set it (none: nullptr).
struct Header {
  std::vector<std::uint8_t> bytes;
  std::vector<const char*> owner;

  // Stores the low span bytes of value, lowest first. A byte already taken may be written again
  // with the same value, and the later field then becomes its owner. The caller keeps at + span
  // within the vectors.
  void put(const char* field, std::size_t at, std::uint64_t value, std::size_t span) {
    for (std::size_t i = 0; i < span; ++i) {
      const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      if (owner[at + i] != nullptr && bytes[at + i] != byte) {
        throw std::invalid_argument(std::string("fixture: ") + owner[at + i] + " and " + field +
                                    " disagree at byte " + std::to_string(at + i));
      }
      bytes[at + i] = byte;
      owner[at + i] = field;
    }
  }
};

Header fields(const Image& image) {
  const std::size_t h = image.header_size();
  // Has to come before the offsets below, which are unsigned: h - 78 would wrap for a smaller h.
  if (h < 78) throw std::invalid_argument("fixture: header below 78 bytes");
  std::size_t size = std::max<std::size_t>(h, 412);
  // The last name may lie beyond h: four names end at 717 + 192 * 3 + 7 = 1300.
  if (!image.names.empty()) size = std::max(size, 717 + 192 * (image.names.size() - 1) + 7);
  Header header{std::vector<std::uint8_t>(size, 0), std::vector<const char*>(size, nullptr)};
  header.put("header size", 8, image.header_size_field, 4);
  header.put("mass count", 408, image.mass_count_field, 4);
  // The number of names is not checked against the mass count, so a test can claim masses whose
  // names are absent.
  for (std::size_t i = 0; i < image.names.size(); ++i) {
    std::string name = image.names[i];
    // Pads a short name with zeros and cuts a long one; a name of seven characters has no
    // terminator.
    name.resize(7, '\0');
    for (std::size_t j = 0; j < 7; ++j)
      header.put("a mass name", 717 + 192 * i + j, static_cast<unsigned char>(name[j]), 1);
  }
  header.put("width", h - 78, image.width, 2);
  header.put("height", h - 76, image.height, 2);
  header.put("pixel depth", h - 74, image.pixel_depth_field, 2);
  header.put("unlabelled field", h - 72, image.unlabelled_field, 2);
  header.put("plane count", h - 70, image.plane_count_field, 2);
  header.put("raster", h - 68, image.raster_field, 4);
  return header;
}

// A byte that depends only on the seed and the position (splitmix64).
std::uint8_t noise_at(std::uint32_t seed, std::uint64_t at) {
  std::uint64_t z = (std::uint64_t{seed} << 40 ^ at) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// The file's bytes from `from` on, into `out`.
void fill(const Image& image, const Header& header, std::uint64_t from,
          std::vector<std::uint8_t>& out) {
  const std::uint64_t h = image.header_size();
  const std::uint64_t block_end = h + 2 * image.pixel_count();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = from + i;
    // A field wins over the pixel block, as a name can lie inside it. The bounds test comes first
    // because owner ends with the header.
    if (at < header.bytes.size() && header.owner[at] != nullptr) {
      out[i] = header.bytes[at];
    } else if (at >= h && at < block_end) {
      // Parity is counted from h, not from the start of the file, so odd header sizes work: with h
      // = 601, byte 601 is the low byte of pixel 0.
      const std::uint16_t v = pixel_value((at - h) / 2);
      out[i] = static_cast<std::uint8_t>((at - h) % 2 == 0 ? v & 0xFF : v >> 8);
    } else {
      out[i] = image.noise == 0 ? 0 : noise_at(image.noise, at);
    }
  }
}

std::uint64_t file_size(const Image& image, const Header& header) {
  // Either part can end last. In the odd seed the block ends at 601 + 168 = 769, but the second
  // name ends at 916.
  return std::max<std::uint64_t>(header.bytes.size(),
                                 image.header_size() + 2 * image.pixel_count()) +
         image.trailing;
}

}  // namespace

std::vector<std::uint8_t> header_bytes(const Image& image) {
  const Header header = fields(image);
  std::vector<std::uint8_t> bytes(header.bytes.size());
  fill(image, header, 0, bytes);
  return bytes;
}

std::vector<std::uint8_t> image_bytes(const Image& image) {
  const Header header = fields(image);
  std::vector<std::uint8_t> bytes(file_size(image, header));
  fill(image, header, 0, bytes);
  return bytes;
}

void write_image(const std::string& path, const Image& image) {
  // Done before the file is opened, so an image that cannot exist throws without truncating a file
  // already at path.
  const Header header = fields(image);
  const std::uint64_t size = file_size(image, header);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t at = 0; at < size && out; at += chunk.size()) {
    // Chunks of at most 1 MiB bound the memory used; the last is shorter.
    chunk.resize(std::min<std::uint64_t>(size - at, 1 << 20));
    fill(image, header, at, chunk);
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
  }
  // Closing flushes what is still buffered, so the check comes after it to catch a late write
  // error. A failed open also ends here, with the loop skipped.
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

Image single_plane(std::uint16_t width, std::uint16_t height) {
  Image image = sample();
  // Count and names change together, as the sample's are for four masses.
  image.mass_count_field = 1;
  image.names = {"Cu63"};
  image.plane_count_field = 1;
  image.width = width;
  image.height = height;
  return image;
}

std::vector<Seed> seeds() {
  Image small;  // the plane count and the raster lie on the header size
  small.header_size_field = 78;
  // This also means 78 planes, so the block takes 78 * 3 * 2 * 2 = 936 bytes, from 78 to 1013, and
  // covers the name at 717.
  small.plane_count_field = 78;
  small.mass_count_field = 1;
  small.names = {"Na23"};  // inside the pixel block
  small.width = 3;
  small.height = 2;

  Image odd;  // odd header size, one name inside the pixel block, one after it
  odd.header_size_field = 601;
  odd.mass_count_field = 2;
  odd.names = {"", "Au197"};
  odd.plane_count_field = 2;
  odd.width = 7;
  odd.height = 3;

  Image many;
  many.header_size_field = 3000;
  many.mass_count_field = 12;
  many.names = {"a", "", "c", "d", "e", "f", "g", "h", "i", "", "k", "l"};
  many.plane_count_field = 1;
  many.width = 2;
  many.height = 2;

  return {{"sample.im", sample()},
          {"no-masses.im", Image{}},
          {"header-78.im", small},
          {"odd-header.im", odd},
          {"twelve-masses.im", many}};
}

}  // namespace fixture
