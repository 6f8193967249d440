// The built binary against the reference model: for each image, run in a
// fresh folder, the exit status, the report and every byte of the converted
// file must be the model's.
#include "model.h"

#include <gtest/gtest.h>

#include <random>

#include "image_fixture.h"
#include "test_support.h"

namespace {

using fixture::Image;
using testing_support::exists;
using testing_support::read_file;
using testing_support::run_mmconv;
using testing_support::WorkDir;
using Bytes = std::vector<std::uint8_t>;

// Runs mmconv on `bytes` and compares with the model; returns whether the
// model accepted them.
bool matches_model(const Bytes& bytes) {
  WorkDir dir;
  testing_support::write_file("x.im", bytes);
  const model::Result expected = model::convert(bytes);
  const auto outcome = run_mmconv(dir, {"x.im"});
  // mmconv exits with 1 for an image it converted, so 1 is the success here and 2 the refusal.
  EXPECT_EQ(outcome.status, expected.accepted ? 1 : 2) << outcome.err;
  // The model gives a refused image an empty report, so the echoed name is then all that may be
  // printed.
  EXPECT_EQ(outcome.out, "x.im\n" + expected.report);
  if (expected.accepted) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(exists("SUN_x.im"));
    // EXPECT_TRUE lets the function go on after a failure, so a missing file must be kept from
    // read_file here.
    if (exists("SUN_x.im")) {
      const Bytes converted = read_file("SUN_x.im");
      EXPECT_EQ(converted.size(), expected.converted.size());
      EXPECT_TRUE(converted == expected.converted) << "converted bytes differ";
    }
  } else {
    EXPECT_FALSE(exists("SUN_x.im"));
  }
  return expected.accepted;
}

// Sets the count together with the names, so that the two cannot disagree.
Image with_masses(Image image, std::vector<std::string> names) {
  image.mass_count_field = static_cast<std::uint32_t>(names.size());
  image.names = std::move(names);
  return image;
}

// `count` masses named m1, m2, ... but for the empty ones at `empty` (from 1).
std::vector<std::string> names(unsigned count, std::initializer_list<unsigned> empty = {}) {
  std::vector<std::string> list;
  for (unsigned i = 1; i <= count; ++i)
    list.push_back(std::string(1, 'm').append(std::to_string(i)));
  for (unsigned i : empty) list[i - 1] = "";
  return list;
}

Image pixels(Image image, unsigned planes, std::uint16_t width, std::uint16_t height) {
  image.plane_count_field = static_cast<std::uint16_t>(planes);
  image.width = width;
  image.height = height;
  return image;
}

Bytes cut(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// Patches the two size bytes of a finished image and moves nothing else, so the other fields stay
// where the old header size put them. 77 becomes 77, 0, and the width would then start at 77 - 78
// = -1.
Bytes with_header_size(Bytes bytes, unsigned h) {
  bytes[8] = static_cast<std::uint8_t>(h % 256);
  bytes[9] = static_cast<std::uint8_t>(h / 256);
  return bytes;
}

// Each row sits on a limit of the layout or makes two of its parts overlap, where a converter that
// handles names, header and pixels in another order would give other bytes.
TEST(Model, TableOfImages) {
  const Image two = with_masses(Image{}, {"Si28", "O16"});
  // The block of 78 planes of 3 by 2 pixels takes 936 bytes, from 78 to 1014, and so covers the
  // mass count at 408 and the name at 717.
  Image h78 = pixels(with_masses(Image{}, {"C12"}), 78, 3, 2);
  h78.header_size_field = 78;  // its plane count lies on the header size's low byte
  Image odd = pixels(with_masses(Image{}, {"Ga69", "", "Ga71"}), 2, 5, 3);
  // An odd size puts every pixel at an odd position in the file.
  odd.header_size_field = 1001;
  Image names_in_block = pixels(with_masses(Image{}, {"Cl35", "Cl37"}), 2, 10, 10);
  names_in_block.header_size_field = 700;  // block 700 to 1500, names at 717 and 909
  Image names_after_block = pixels(with_masses(Image{}, {"Ar36", "Ar38", "Ar40"}), 1, 1, 1);
  names_after_block.header_size_field = 600;  // block 600 to 606
  Image trailing = pixels(two, 1, 4, 4);
  trailing.trailing = 300;
  trailing.noise = 7;
  Image many = pixels(with_masses(Image{}, names(255)), 1, 1, 1);
  // The last of 255 names starts at 717 + 192 * 254 = 49485, so this size keeps all of them clear
  // of the header's last fields and of the pixels.
  many.header_size_field = 50000;
  Image empties = pixels(with_masses(Image{}, names(100, {9, 10, 100})), 1, 2, 1);
  empties.header_size_field = 20000;
  // With no pixels to read, the furthest read is the raster's second byte, at 1024 - 67 = 957. A
  // file of 958 bytes is therefore accepted and one of 957 refused.
  const Bytes no_masses = fixture::image_bytes(Image{});

  const struct {
    const char* label;
    Bytes bytes;
    // Written by hand, so that the model's own verdict is tested too and not just its agreement
    // with mmconv.
    bool accepted;
  } cases[] = {
      {"sample", fixture::image_bytes(fixture::sample()), true},
      {"no planes", fixture::image_bytes(pixels(two, 0, 4, 4)), true},
      {"no masses", fixture::image_bytes(pixels(Image{}, 2, 4, 4)), true},
      {"width 0", fixture::image_bytes(pixels(two, 2, 0, 4)), true},
      {"height 0", fixture::image_bytes(pixels(two, 2, 4, 0)), true},
      {"empty block, file ends at the raster", cut(no_masses, 1024 - 66), true},
      {"empty block, file ends before the raster", cut(no_masses, 1024 - 67), false},
      {"header size 78", fixture::image_bytes(h78), true},
      {"header size 77", with_header_size(fixture::image_bytes(Image{}), 77), false},
      {"odd header size", fixture::image_bytes(odd), true},
      {"names inside the pixel block", fixture::image_bytes(names_in_block), true},
      {"names after the pixel block", fixture::image_bytes(names_after_block), true},
      {"one mass", fixture::image_bytes(pixels(with_masses(Image{}, {"H1"}), 1, 3, 3)), true},
      {"five masses", fixture::image_bytes(pixels(with_masses(Image{}, names(5)), 1, 2, 2)), true},
      {"six masses", fixture::image_bytes(pixels(with_masses(Image{}, names(6)), 1, 2, 2)), true},
      {"255 masses", fixture::image_bytes(many), true},
      {"empty names at masses 9, 10 and 100", fixture::image_bytes(empties), true},
      {"bytes after the pixel block", fixture::image_bytes(trailing), true},
      {"pixel block one byte short", cut(fixture::image_bytes(trailing), 1024 + 2 * 32 - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(matches_model(c.bytes), c.accepted);
  }
}

TEST(Model, EverySeed) {
  for (const fixture::Seed& seed : fixture::seeds()) {
    SCOPED_TRACE(seed.name);
    EXPECT_TRUE(matches_model(fixture::image_bytes(seed.image)));
  }
}

// Random images, random bytes wherever the converter must not look, and one
// in five cut at a random length.
TEST(Model, RandomImages) {
  // The fixed seed, with a plain remainder in place of a library distribution, draws the same
  // sequence of numbers with any standard library.
  std::mt19937_64 random(20261218);
  const auto below = [&](std::uint64_t n) { return random() % n; };
  int compared = 0, accepted = 0;
  // Only images that could be built and were compared count towards the 200; the others are drawn
  // again.
  while (compared < 200) {
    Image image;
    // The low 16 bits hold a size from 78 to 3077, the part the converter reads; the bits above
    // them are noise it must ignore.
    image.header_size_field = static_cast<std::uint32_t>(random() << 16 | (78 + below(3000)));
    // One image in four draws up to 39 masses, the rest at most 5. Names reach past many of these
    // headers, since the first one is read at 717.
    const unsigned masses =
        below(4) == 0 ? static_cast<unsigned>(below(40)) : static_cast<unsigned>(below(6));
    image.mass_count_field = static_cast<std::uint32_t>(random() << 8 | masses);
    for (unsigned i = 0; i < masses; ++i) {
      // Names have 0 to 7 bytes of any value. One that starts with a 0 counts as empty; a 0
      // further on ends the name in the report, while the bytes after it are still copied.
      std::string name(below(8), '\0');
      for (char& ch : name) ch = static_cast<char>(below(256));
      image.names.push_back(name);
    }
    // Sizes from 0 to 8 make empty pixel blocks common and keep the files small.
    image.width = static_cast<std::uint16_t>(below(9));
    image.height = static_cast<std::uint16_t>(below(9));
    image.pixel_depth_field = static_cast<std::uint16_t>(random());
    image.unlabelled_field = static_cast<std::uint16_t>(random());
    image.plane_count_field = static_cast<std::uint16_t>(random() << 8 | below(4));
    image.raster_field = static_cast<std::uint32_t>(random());
    image.trailing = below(64);
    image.noise = static_cast<std::uint32_t>(1 + below(1000000));
    Bytes bytes;
    try {
      bytes = fixture::image_bytes(image);
    } catch (const std::invalid_argument&) {
      continue;  // fields that disagree where they meet: no such file exists
    }
    // The new length is always shorter and may be 0. Such a file can still be accepted, if only
    // bytes after the last one read were lost.
    if (below(5) == 0) bytes.resize(below(bytes.size()));
    SCOPED_TRACE("random image " + std::to_string(compared));
    accepted += matches_model(bytes) ? 1 : 0;
    ++compared;
    // Stops at the first image that differs, so its number in the trace is the one to look into.
    if (HasFailure()) break;
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, 100);
  // Out of 200 images, 101 to 189 must be accepted, which leaves at least 11 refused.
  EXPECT_LT(accepted, 190);
}

TEST(Fixture, RefusesImagesThatCannotExist) {
  Image h78;  // the plane count (0) would lie on the header size's low byte (78)
  h78.header_size_field = 78;
  EXPECT_THROW(fixture::image_bytes(h78), std::invalid_argument);
  Image h486 = with_masses(Image{}, {"x"});  // the width lies on the mass count
  h486.header_size_field = 486;
  EXPECT_THROW(fixture::image_bytes(h486), std::invalid_argument);
  // The width's low byte lies at 486 - 78 = 408, where the mass count is also kept. With one mass
  // and a width of 1 both ask for the same byte, so the image can exist.
  h486.width = 1;
  EXPECT_EQ(fixture::image_bytes(h486)[408], 1);
}

// Compares the stored seed files byte for byte with what the fixture builds now, so a change to
// the fixture fails here until they are written again.
TEST(Fixture, CorpusSeedsAreTheFixtureSeeds) {
  for (const fixture::Seed& seed : fixture::seeds()) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(read_file(std::string(MMCONV_CORPUS) + "/" + seed.name),
              fixture::image_bytes(seed.image))
        << "regenerate the seeds with make_fixture seeds fuzz/corpus";
  }
}

}  // namespace
