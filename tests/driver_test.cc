// End-to-end runs of the built binary in a fresh folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "image_fixture.h"
#include "test_support.h"

namespace {

using testing_support::exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mmconv;
using testing_support::WorkDir;
using testing_support::write_file;
using Names = std::set<std::string>;

// What a run prints after the echoed argument, which each test puts in front. A mass name appears
// twice, first as the image holds it and then as the converted file gets it. The two differ only
// for the blank second mass, which is reported as "vide" and then named masse_2.
const char* const kSampleReport =
    "nb de masses : 4\n"
    "nom de la masse 1 : 12C\nnom de la masse 1 : 12C\n"
    "nom de la masse 2 : \nvide\nnom de la masse 2 : masse_2\n"
    "nom de la masse 3 : 12C14N\nnom de la masse 3 : 12C14N\n"
    "nom de la masse 4 : 28Si16O\nnom de la masse 4 : 28Si16O\n"
    "taille du header : 2048\nnb de plans : 3\nlargeur : 5\nhauteur : 4\n"
    "profondeur pixel : 16\nraster (nm): 3000\n";

// The converted file of an image with header size `h` and `pixels` pixels
// from fixture::pixel_value: `header` bytes set, each pixel high byte first.
std::vector<std::uint8_t> expected_file(std::size_t size,
                                        const std::map<std::size_t, std::string>& header,
                                        std::size_t h, std::size_t pixels) {
  // Starting from zeros makes the comparison strict: a header byte that no entry of `header` sets
  // is expected to be 0. `size` must cover each text and h + 2 * pixels, since the writes below
  // are not bounds-checked.
  std::vector<std::uint8_t> bytes(size, 0);
  for (const auto& [at, text] : header)
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  for (std::size_t k = 0; k < pixels; ++k) {
    const unsigned v = fixture::pixel_value(k);
    // A pixel value of 4660 (0x1234) becomes the bytes 0x12, 0x34.
    bytes[h + 2 * k] = static_cast<std::uint8_t>(v / 256);
    bytes[h + 2 * k + 1] = static_cast<std::uint8_t>(v % 256);
  }
  return bytes;
}

// The sizes follow from the report: 4 masses x 3 planes x 5 x 4 pixels give 240 pixels, or 480
// bytes, and 2048 + 480 = 2528.
std::vector<std::uint8_t> expected_sample() {
  // Texts holding a zero byte are built with an explicit length, because a plain literal would
  // stop at the first one. Numbers are high byte first, so the raster 3000 is 0B B8. Where only a
  // low byte is listed, as at 411, the zero fill supplies the rest.
  return expected_file(2528,
                       {{10, std::string("\x08\x00", 2)},
                        {411, "\x04"},
                        {517, "12C"},
                        {709, "masse_2"},
                        {901, "12C14N"},
                        {1093, "28Si16O"},
                        {1970, std::string("\0\x05\0\x04", 4)},
                        {1975, "\x10"},
                        {1977, "\x77"},
                        {1979, "\x03"},
                        {1982, "\x0B\xB8"}},
                       2048, 240);
}

TEST(Run, ConvertsTheSample) {
  WorkDir dir;
  fixture::write_image("sample.im", fixture::sample());
  const auto outcome = run_mmconv(dir, {"sample.im"});
  // A successful conversion exits with 1; the failures tested below exit with 2.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, std::string("sample.im\n") + kSampleReport);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(read_file("SUN_sample.im"), expected_sample());
  // The full listing also shows that no temporary file stays behind.
  EXPECT_EQ(list_dir("."), (Names{"sample.im", "SUN_sample.im"}));
}

TEST(Run, BundledSampleIsTheFixtureSample) {
  EXPECT_EQ(read_file(MMCONV_SAMPLE), fixture::image_bytes(fixture::sample()))
      << "regenerate it with make_fixture sample examples/sample.im";
}

// No other.im exists here, so a run that tried to convert it could not give the same result.
TEST(Run, IgnoresArgumentsAfterTheFirst) {
  WorkDir dir;
  fixture::write_image("sample.im", fixture::sample());
  const auto outcome = run_mmconv(dir, {"sample.im", "other.im", "-x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, std::string("sample.im\n") + kSampleReport);
  EXPECT_EQ(read_file("SUN_sample.im"), expected_sample());
  EXPECT_EQ(list_dir("."), (Names{"sample.im", "SUN_sample.im"}));
}

TEST(Run, MissingArgumentIsAFailure) {
  WorkDir dir;
  const auto outcome = run_mmconv(dir, {});
  EXPECT_EQ(outcome.status, 2);
  // This message is expected on standard output, with no echo line before it.
  EXPECT_EQ(outcome.out, "Erreur pas d'argument\n");
  EXPECT_TRUE(list_dir(".").empty());
}

TEST(Run, PrefixesTheWholeArgument) {
  WorkDir dir;
  std::filesystem::create_directory("data");
  fixture::write_image("data/a.im", fixture::sample());

  // The prefix goes before the first folder, not before the file name, so the target is
  // SUN_data/a.im. Its folder has to exist beforehand, as a run does not create it.
  std::filesystem::create_directory("SUN_data");
  const auto outcome = run_mmconv(dir, {"data/a.im"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, std::string("data/a.im\n") + kSampleReport);
  EXPECT_EQ(read_file("SUN_data/a.im"), expected_sample());
  EXPECT_EQ(list_dir("SUN_data"), (Names{"a.im"}));
}

TEST(Run, TargetThatCannotBeMadeFailsBeforeTheReport) {
  // The converted file is made before the header is converted: a run that
  // cannot make it prints the echo alone, and names what is missing.
  WorkDir dir;
  // With "sub" in place, sub/../a.im is a readable image, so only the folder on the converted side
  // is missing.
  std::filesystem::create_directories("sub");
  fixture::write_image("a.im", fixture::sample());
  // SUN_ before an absolute path makes it relative to the current folder, where no such folder
  // exists.
  const std::string absolute = dir.path() + "/a.im";
  const std::string hint = " (the converted file is named SUN_ + the argument)\n";
  const struct {
    std::string argument;
    std::string err;
  } cases[] = {
      {"sub/../a.im", "mmconv: SUN_sub/../a.im: no folder SUN_sub/.." + hint},
      {"./a.im", "mmconv: SUN_./a.im: no folder SUN_." + hint},
      {absolute, "mmconv: SUN_" + absolute + ": no folder SUN_" + dir.path() + hint},
      {"", "mmconv: '': No such file or directory\n"},  // an empty name, shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto outcome = run_mmconv(dir, {c.argument});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, c.argument + "\n");
    EXPECT_EQ(outcome.err, c.err);
  }
  // Made only after the loop, this folder occupies the converted name of the plain argument a.im.
  std::filesystem::create_directory("SUN_a.im");
  const auto outcome = run_mmconv(dir, {"a.im"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "a.im\n");
  EXPECT_EQ(outcome.err, "mmconv: SUN_a.im: Is a directory\n");
  // One listing at the end covers all five runs, none of which may leave a file.
  EXPECT_EQ(list_dir("."), (Names{"a.im", "sub", "SUN_a.im"}));
}

TEST(Run, TakesArgumentsLongerThanThreeHundredBytes) {
  WorkDir dir;
  // The argument is 150 + 1 + 150 + 1 + 100 = 402 bytes long, while each single name stays below
  // the usual limit of 255, even with SUN_ added.
  const std::string folder(150, 'd'), name = folder + "/" + folder + "/" + std::string(100, 'f');
  std::filesystem::create_directories(folder + "/" + folder);
  std::filesystem::create_directories("SUN_" + folder + "/" + folder);
  fixture::write_image(name, fixture::sample());
  const auto outcome = run_mmconv(dir, {name});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(read_file("SUN_" + name), expected_sample());
}

TEST(Run, ReplacesAnExistingConvertedFileWhole) {
  WorkDir dir;
  fixture::write_image("sample.im", fixture::sample());
  // The old file is longer than the 2528 bytes that replace it, so overwriting without truncation
  // would leave 7472 bytes of 0xFF at the end.
  write_file("SUN_sample.im", std::vector<std::uint8_t>(10000, 0xFF));
  EXPECT_EQ(run_mmconv(dir, {"sample.im"}).status, 1);
  EXPECT_EQ(read_file("SUN_sample.im"), expected_sample());
}

TEST(Run, NewFileTakesTheUmask) {
  WorkDir dir;
  fixture::write_image("sample.im", fixture::sample());
  // The masks give modes 0644, 0640 and 0666. From the second round on, the run replaces the file
  // of the round before, so the mode must come from the current mask and not from the old file.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The child process inherits the mask. It is restored before the assertions, since a failing
    // ASSERT leaves the test at once.
    const mode_t previous = ::umask(mask);
    const auto outcome = run_mmconv(dir, {"sample.im"});
    ::umask(previous);
    ASSERT_EQ(outcome.status, 1);
    struct stat st {};
    ASSERT_EQ(::stat("SUN_sample.im", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST(Run, StreamsABlockLargerThanOneChunk) {
  // An odd header size puts every chunk boundary inside the file at an odd
  // position; 1025 x 512 pixels are more than 1 MiB.
  WorkDir dir;
  fixture::Image image;
  image.header_size_field = 1001;
  image.mass_count_field = 1;
  image.names = {"Cs"};
  image.plane_count_field = 1;
  image.width = 1025;
  image.height = 512;
  std::vector<std::uint8_t> bytes = fixture::image_bytes(image);
  bytes.insert(bytes.end(), {1, 2, 3});  // ignored: after the pixel block
  write_file("big.im", bytes);
  ASSERT_EQ(run_mmconv(dir, {"big.im"}).status, 1);
  // The pixel block is 1025 x 512 x 2 = 1049600 bytes, 1024 more than 1 MiB. The width and height
  // at 923 are 04 01 and 02 00; the literal's last zero byte is dropped on conversion to a string,
  // and the zero fill stands in for it.
  EXPECT_EQ(read_file("SUN_big.im"), expected_file(1001 + 1049600,
                                                   {{10, "\x03\xE9"},
                                                    {411, "\x01"},
                                                    {517, "Cs"},
                                                    {923, "\x04\x01\x02\x00"},
                                                    {928, "\x10"},
                                                    {932, "\x01"}},
                                                   1001, 524800));
}

TEST(Run, RefusalsNameTheFileAndWriteNothing) {
  WorkDir dir;
  fixture::write_image("sample.im", fixture::sample());
  std::vector<std::uint8_t> cut = read_file("sample.im");
  // One byte less is the smallest shortfall: 2527 bytes where 2528 are needed.
  cut.pop_back();
  write_file("cut.im", cut);
  std::filesystem::create_directory("folder.im");
  const std::vector<std::uint8_t> previous(5000, 0xEE);
  // An older converted file shows that a refused image leaves the earlier result as it was.
  write_file("SUN_cut.im", previous);

  const struct {
    const char* argument;
    std::string err;
  } cases[] = {
      {"missing.im", "mmconv: missing.im: No such file or directory\n"},
      {"folder.im", "mmconv: folder.im: Is a directory\n"},
      {"/dev/null", "mmconv: /dev/null: not a regular file\n"},
      {"cut.im",
       "mmconv: cut.im: file too short: 2527 bytes, its header and pixel block need 2528\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto outcome = run_mmconv(dir, {c.argument});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, std::string(c.argument) + "\n");
    EXPECT_EQ(outcome.err, c.err);
    // Checked after each case, so that a leftover is reported under the argument that caused it.
    EXPECT_EQ(list_dir("."), (Names{"sample.im", "cut.im", "folder.im", "SUN_cut.im"}));
  }
  EXPECT_EQ(read_file("SUN_cut.im"), previous);
}

}  // namespace
