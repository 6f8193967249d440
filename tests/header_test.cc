/*
 * Drives header conversion through a real file: fixture bytes are written to x.im, opened, read
 * and converted, then the text report and the converted header are compared with values spelled
 * out by hand. Input the converter cannot handle must end in an mmconv::Failure, and the refusal
 * tests check its message. The name x.im is relative, so each test creates a WorkDir before it
 * calls convert_bytes. The expected numbers follow from the field positions, with H standing for
 * the low 16 bits of the header size field.
 */
#include "header.h"

#include <gtest/gtest.h>

#include <map>

#include "image_fixture.h"
#include "test_support.h"

namespace {

using fixture::Image;
using testing_support::WorkDir;

struct Converted {
  std::string report;
  std::vector<std::uint8_t> header;
};

// The steps depend on their order: open_input supplies state.input, read_header works on that
// state, and convert_header takes both the state and the bytes just read. A Failure from any step
// passes through to the caller, which the refusal tests rely on.
Converted convert_bytes(const std::vector<std::uint8_t>& bytes) {
  testing_support::write_file("x.im", bytes);
  mmconv::ConversionState state;
  state.input = mmconv::open_input("x.im", nullptr);
  const std::vector<std::uint8_t> image_header = mmconv::read_header(state);
  Converted converted;
  converted.header = mmconv::convert_header(state, image_header, converted.report);
  return converted;
}

// The converted header: `size` bytes, zero but for `set`.
std::vector<std::uint8_t> bytes_of(std::size_t size,
                                   const std::map<std::size_t, std::string>& set) {
  // A plain literal ends at its first zero byte, so zeros are left to this fill, and text with a
  // zero inside needs an explicit length, as in the inner zero byte case.
  std::vector<std::uint8_t> bytes(size, 0);
  // The copy checks no bounds: an offset plus the length of its text must stay within size.
  for (const auto& [at, text] : set)
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

Image with_names(Image image, std::vector<std::string> names) {
  // The count is taken before names is moved from, as its size cannot be relied on afterwards.
  image.mass_count_field = static_cast<std::uint32_t>(names.size());
  image.names = std::move(names);
  return image;
}

// Distinct bytes in every field, and the unused bytes of each field's span
// set as well, so that nothing carried is mistaken for them.
Image distinct_fields() {
  Image image;
  image.header_size_field = 0xBEEF0400;  // H = 1024
  image.mass_count_field = 0x01020302;   // 2 masses
  image.names = {"Fe56", "ABCDEFG"};
  image.width = 0x0102;
  image.height = 0x0103;
  image.pixel_depth_field = 0x0610;
  image.unlabelled_field = 0x0807;
  image.plane_count_field = 0x0A03;
  image.raster_field = 0x0D0C0BB8;
  return image;
}

struct HeaderCase {
  const char* label;
  Image image;
  std::string report;
  // The whole header is given, not just the fields, so a stray byte carried into a gap fails the
  // case too.
  std::vector<std::uint8_t> converted;
};

// A name is reported up to its first zero byte but carried with the bytes after it: "ab", zero,
// "cd" is printed as ab and keeps cd in the header. A name whose first byte is zero counts as
// empty, and masse_ with its number takes its place.
TEST(ConvertHeader, ReportAndConvertedBytes) {
  Image overlap;  // H = 88: the width lies on the header size's high bytes
  // The two fields agree on their shared bytes, or the fixture would throw: 0x0A0B0058 stores 0B
  // 0A at bytes 10 and 11, as does the width at 88 - 78 = 10. In the converted header those bytes
  // hold the width, not the low half of the header size.
  overlap.header_size_field = 0x0A0B0058;
  overlap.width = 0x0A0B;
  overlap.height = 0x0C0D;
  overlap.pixel_depth_field = 0x0E;
  overlap.raster_field = 0x1112;

  // Names 10 and 12 are empty. The report shows masse_10 and masse_12 in full, while the
  // seven-byte slot in the header holds masse_1 for both.
  Image many =
      with_names(Image{}, {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "", "m11", ""});
  many.header_size_field = 3000;

  // The end of the report for an image with default fields. It starts after the header size line,
  // which differs between cases.
  const std::string tail =
      "nb de plans : 0\nlargeur : 0\nhauteur : 0\nprofondeur pixel : 16\nraster (nm): 0\n";
  // The converted header has H - 64 bytes, 960 for 1024 and 2936 for 3000; H = 88 gives 412, which
  // has room for the mass count at 408 to 411. Values are big-endian with their unused high bytes
  // zero: a raster of 0x0D0C0BB8 at H - 68 = 956 leaves 0B B8 at 958. Names start at 517, not at
  // 717 as in the input, still 192 bytes apart.
  const std::vector<HeaderCase> cases = {
      {"distinct fields", distinct_fields(),
       "nb de masses : 2\n"
       "nom de la masse 1 : Fe56\nnom de la masse 1 : Fe56\n"
       "nom de la masse 2 : ABCDEFG\nnom de la masse 2 : ABCDEFG\n"
       "taille du header : 1024\nnb de plans : 3\nlargeur : 258\nhauteur : 259\n"
       "profondeur pixel : 16\nraster (nm): 3000\n",
       bytes_of(960, {{10, "\x04"},
                      {411, "\x02"},
                      {517, "Fe56"},
                      {709, "ABCDEFG"},
                      {946, "\x01\x02\x01\x03"},
                      {951, "\x10"},
                      {953, "\x07"},
                      {955, "\x03"},
                      {958, "\x0B\xB8"}})},
      {"no masses", Image{}, "nb de masses : 0\ntaille du header : 1024\n" + tail,
       bytes_of(960, {{10, "\x04"}, {951, "\x10"}})},
      {"empty second name", with_names(Image{}, {"C", std::string(7, '\0'), "O"}),
       "nb de masses : 3\nnom de la masse 1 : C\nnom de la masse 1 : C\n"
       "nom de la masse 2 : \nvide\nnom de la masse 2 : masse_2\n"
       "nom de la masse 3 : O\nnom de la masse 3 : O\ntaille du header : 1024\n" +
           tail,
       bytes_of(
           960,
           {{10, "\x04"}, {411, "\x03"}, {517, "C"}, {709, "masse_2"}, {901, "O"}, {951, "\x10"}})},
      {"inner zero byte", with_names(Image{}, {std::string("ab\0cd", 5), std::string("\0xyz", 4)}),
       "nb de masses : 2\nnom de la masse 1 : ab\nnom de la masse 1 : ab\n"
       "nom de la masse 2 : \nvide\nnom de la masse 2 : masse_2\ntaille du header : 1024\n" +
           tail,
       bytes_of(960, {{10, "\x04"},
                      {411, "\x02"},
                      {517, std::string("ab\0cd", 5)},
                      {709, "masse_2"},
                      {951, "\x10"}})},
      {"twelve masses", many,
       "nb de masses : 12\n"
       "nom de la masse 1 : m1\nnom de la masse 1 : m1\nnom de la masse 2 : m2\nnom de la masse 2 "
       ": m2\n"
       "nom de la masse 3 : m3\nnom de la masse 3 : m3\nnom de la masse 4 : m4\nnom de la masse 4 "
       ": m4\n"
       "nom de la masse 5 : m5\nnom de la masse 5 : m5\nnom de la masse 6 : m6\nnom de la masse 6 "
       ": m6\n"
       "nom de la masse 7 : m7\nnom de la masse 7 : m7\nnom de la masse 8 : m8\nnom de la masse 8 "
       ": m8\n"
       "nom de la masse 9 : m9\nnom de la masse 9 : m9\n"
       "nom de la masse 10 : \nvide\nnom de la masse 10 : masse_10\n"
       "nom de la masse 11 : m11\nnom de la masse 11 : m11\n"
       "nom de la masse 12 : \nvide\nnom de la masse 12 : masse_12\n"
       "taille du header : 3000\n" +
           tail,
       bytes_of(2936, {{10, "\x0B\xB8"},
                       {411, "\x0C"},
                       {517, "m1"},
                       {709, "m2"},
                       {901, "m3"},
                       {1093, "m4"},
                       {1285, "m5"},
                       {1477, "m6"},
                       {1669, "m7"},
                       {1861, "m8"},
                       {2053, "m9"},
                       {2245, "masse_1"},
                       {2437, "m11"},
                       {2629, "masse_1"},
                       {2927, "\x10"}})},
      {"fields over the header size", overlap,
       "nb de masses : 0\ntaille du header : 88\nnb de plans : 0\nlargeur : 2571\nhauteur : 3085\n"
       "profondeur pixel : 14\nraster (nm): 4370\n",
       bytes_of(412, {{10, "\x0A\x0B\x0C\x0D"}, {15, "\x0E"}, {22, "\x11\x12"}})},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    const Converted converted = convert_bytes(fixture::image_bytes(c.image));
    EXPECT_EQ(converted.report, c.report);
    EXPECT_EQ(converted.header, c.converted);
  }
}

struct RefusalCase {
  const char* label;
  std::vector<std::uint8_t> bytes;
  std::string message;
};

// Patches the little-endian size after the fixture has built its 1024 bytes, because the fixture
// throws below 78 and would lengthen the header for a larger size. For h = 2000, bytes 8 and 9
// become D0 07.
std::vector<std::uint8_t> with_header_size(unsigned h) {
  std::vector<std::uint8_t> bytes = fixture::header_bytes(Image{});
  bytes[8] = static_cast<std::uint8_t>(h);
  bytes[9] = static_cast<std::uint8_t>(h >> 8);
  return bytes;
}

TEST(ReadHeader, RefusesWhatItCannotConvert) {
  Image pixels = distinct_fields();  // 2 * 3 * 2 * 258 * 259 = 801864 bytes of pixels
  std::vector<std::uint8_t> one_short = fixture::image_bytes(pixels);
  one_short.pop_back();

  Image names = Image{};
  // The count claims 255 names but none are stored, so the file stays at 1024 bytes while the last
  // name would end at 717 + 192 * 254 + 7 = 49492.
  names.mass_count_field = 255;

  // 128 planes * 128 masses * 512 rows * 256 columns * 2 bytes is 2^32:
  // computed in 32 bits the block would be empty.
  Image wrapping = with_names(Image{}, std::vector<std::string>(128, "w"));
  wrapping.plane_count_field = 128;
  wrapping.height = 512;
  wrapping.width = 256;

  // 65535 * 65535 * 2 + 1024 = 8589673474 bytes, which does not fit in 32 bits although each
  // dimension fits in 16.
  Image widest = with_names(Image{}, {"w"});
  widest.plane_count_field = 1;
  widest.width = 65535;
  widest.height = 65535;

  // The minimum of 409 bytes reaches just past the mass count's low byte at 408. With H = 2000 the
  // header needs 1934 bytes, up to the end of the raster's low two bytes at H - 66.
  const std::vector<RefusalCase> cases = {
      {"empty file", {}, "x.im: file too short: 0 bytes, an image file holds at least 409"},
      {"one byte", {0x4D}, "x.im: file too short: 1 byte, an image file holds at least 409"},
      {"header size 0", with_header_size(0),
       "x.im: header size 0 is below 78, too small for the image fields"},
      {"header size 77", with_header_size(77),
       "x.im: header size 77 is below 78, too small for the image fields"},
      {"names past the end", fixture::header_bytes(names),
       "x.im: file too short: 1024 bytes, its header needs 49492"},
      {"header past the end", std::vector<std::uint8_t>(with_header_size(2000)),
       "x.im: file too short: 1024 bytes, its header needs 1934"},
      {"pixel block one byte short", one_short,
       "x.im: file too short: 802887 bytes, its header and pixel block need 802888"},
      {"block of 2^32 bytes", fixture::header_bytes(wrapping),
       "x.im: file too short: 25108 bytes, its header and pixel block need 4294968320"},
      {"width and height 65535", fixture::header_bytes(widest),
       "x.im: file too short: 1024 bytes, its header and pixel block need 8589673474"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    try {
      convert_bytes(c.bytes);
      // Reached when nothing was thrown. The failure is recorded without leaving the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const mmconv::Failure& failure) {
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

TEST(ReadHeader, AcceptsExactLengthAndIgnoresTrailingBytes) {
  WorkDir dir;
  std::vector<std::uint8_t> bytes = fixture::image_bytes(distinct_fields());
  EXPECT_NO_THROW(convert_bytes(bytes));
  // The extra bytes are not zero, so they would show if they were carried over; the header must
  // still come to 1024 - 64 = 960 bytes.
  bytes.resize(bytes.size() + 100, 0xFF);
  EXPECT_EQ(convert_bytes(bytes).header.size(), 960u);
}

TEST(ReadHeader, RefusesTheSampleCutAtEveryShorterLength) {
  WorkDir dir;
  const std::vector<std::uint8_t> whole = fixture::image_bytes(fixture::sample());
  // The sample has 2048 + 2 * 3 * 4 * 4 * 5 = 2528 bytes, so cuts of 0 to 2527 bytes are tried,
  // passing through the names, the image fields and the pixels.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> cut(whole.begin(),
                                        whole.begin() + static_cast<std::ptrdiff_t>(length));
    try {
      convert_bytes(cut);
      ADD_FAILURE() << "accepted";
    } catch (const mmconv::Failure& failure) {
      // Just the start of the message is matched, because the rest depends on which requirement
      // the cut misses.
      EXPECT_NE(std::string(failure.what())
                    .find("x.im: file too short: " + std::to_string(length) +
                          (length == 1 ? " byte," : " bytes,")),
                std::string::npos)
          << failure.what();
    }
  }
}

}  // namespace
