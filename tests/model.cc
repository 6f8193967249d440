/*
 * Converts an image held in memory by reading it through `in`, which notes a position outside the
 * file, and gathering the output bytes in a map. The mass names are dealt with first, then the
 * header's fields, then the pixels, and this order matters: where their positions overlap, the
 * last write stands. Reads come from the untouched input, so no write changes a later read. One
 * read outside the file refuses the whole image.
 */
#include "model.h"

#include <cstdio>
#include <map>

namespace model {
namespace {

struct Run {
  explicit Run(const std::vector<std::uint8_t>& bytes) : image(bytes) {}
  const std::vector<std::uint8_t>& image;
  bool missing = false;  // a read fell outside the file
  std::map<std::int64_t, std::uint8_t> written;
  std::string report;

  // Returns 0 after a bad read so that convert can go on without a check at each call; `missing`
  // is never reset, and convert tests it before it fills the result.
  unsigned in(std::int64_t at) {
    if (at < 0 || at >= static_cast<std::int64_t>(image.size())) {
      missing = true;
      return 0;
    }
    return image[static_cast<std::size_t>(at)];
  }
  void out(std::int64_t at, unsigned byte) { written[at] = static_cast<std::uint8_t>(byte); }
  void line(const char* format, int a, const char* b = "") {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    report += text;
  }
};

}  // namespace

Result convert(const std::vector<std::uint8_t>& image) {
  Run r(image);

  const unsigned masses = r.in(408);
  r.out(411, masses);
  r.line("nb de masses : %d\n", static_cast<int>(masses));

  for (unsigned i = 0; i < masses && !r.missing; ++i) {
    char slot[16] = {};
    for (unsigned j = 0; j < 7; ++j) slot[j] = static_cast<char>(r.in(717 + 192 * i + j));
    const int number = static_cast<int>(i) + 1;
    r.line("nom de la masse %d : %s\n", number, slot);
    if (slot[0] == 0) {
      r.report += "vide\n";
      std::snprintf(slot, sizeof slot, "masse_%d", number);
    }
    r.line("nom de la masse %d : %s\n", number, slot);
    // Only 7 bytes are stored though the report shows the full name: masses 10 and 100, left
    // unnamed, are both stored as masse_1.
    for (unsigned j = 0; j < 7; ++j) r.out(517 + 192 * i + j, static_cast<unsigned char>(slot[j]));
  }

  const std::int64_t h = r.in(8) + 256 * r.in(9);
  // Read low byte first, written high byte first: 1024 is read as 0, 4 and written as 4, 0.
  r.out(10, static_cast<unsigned>(h / 256));
  r.out(11, static_cast<unsigned>(h % 256));
  r.line("taille du header : %d\n", static_cast<int>(h));

  const unsigned planes = r.in(h - 70);
  r.out(h - 69, planes);
  r.line("nb de plans : %d\n", static_cast<int>(planes));

  const unsigned w0 = r.in(h - 78), w1 = r.in(h - 77);
  r.out(h - 78, w1);
  r.out(h - 77, w0);
  const unsigned width = w1 * 256 + w0;
  r.line("largeur : %d\n", static_cast<int>(width));

  const unsigned h0 = r.in(h - 76), h1 = r.in(h - 75);
  r.out(h - 76, h1);
  r.out(h - 75, h0);
  const unsigned height = h1 * 256 + h0;
  r.line("hauteur : %d\n", static_cast<int>(height));

  const unsigned depth = r.in(h - 74);
  r.out(h - 73, depth);
  r.line("profondeur pixel : %d\n", static_cast<int>(depth));

  const unsigned r0 = r.in(h - 68), r1 = r.in(h - 67);
  r.out(h - 66, r1);
  r.out(h - 65, r0);
  r.line("raster (nm): %d\n", static_cast<int>(r1 * 256 + r0));

  r.out(h - 71, r.in(h - 72));

  // Each pixel read moves 2 bytes on, so a block longer than the file ends
  // the loops as soon as a read falls outside it.
  std::int64_t offset = 0;
  for (unsigned p = 0; p < planes && !r.missing; ++p) {
    for (unsigned m = 0; m < masses && !r.missing; ++m) {
      for (unsigned row = 0; row < height && !r.missing; ++row) {
        for (unsigned c = 0; c < width && !r.missing; ++c) {
          const unsigned low = r.in(h + offset), high = r.in(h + offset + 1);
          r.out(h + offset, high);
          r.out(h + offset + 1, low);
          offset += 2;
        }
      }
    }
  }

  Result result;
  if (r.missing) return result;
  result.accepted = true;
  result.report = r.report;
  // The highest position written sets the size, and gaps stay 0. The map is never empty, as 411 is
  // always written, and no position is negative here, since h - 78 was read inside the file.
  result.converted.assign(static_cast<std::size_t>(r.written.rbegin()->first + 1), 0);
  for (const auto& [at, byte] : r.written) result.converted[static_cast<std::size_t>(at)] = byte;
  return result;
}

}  // namespace model
