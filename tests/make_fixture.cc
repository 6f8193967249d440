// Writes image files made by the fixture code:
//   make_fixture sample FILE        the bundled sample
//   make_fixture pixels MIB FILE    a file whose pixel block is MIB MiB
//   make_fixture small FILE         a file of 10 KiB, 8 KiB of them pixels
//   make_fixture seeds DIR          small files of many shapes, for fuzzing
//   make_fixture tree N DIR         N small files in folders of 100 below
//                                   DIR: DIR/d000/f00.im, ...
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "image_fixture.h"

namespace {

int make(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sample" && argc == 3) {
    fixture::write_image(argv[2], fixture::sample());
    return 0;
  }
  if (mode == "pixels" && argc == 4) {
    const long mib = std::atol(argv[2]);
    if (mib < 1 || mib > 8191) {
      std::cerr << "make_fixture: MIB must be from 1 to 8191\n";
      return 2;
    }
    // 16 planes of four 1024-pixel-wide images, 8 rows per MiB of pixels.
    fixture::Image image = fixture::sample();
    image.plane_count_field = 16;
    image.width = 1024;
    image.height = static_cast<std::uint16_t>(8 * mib);
    fixture::write_image(argv[3], image);
    return 0;
  }
  // The sample's 2048-byte header and 4 planes of four 256-pixel rows.
  fixture::Image small = fixture::sample();
  small.plane_count_field = 4;
  small.width = 256;
  small.height = 1;
  if (mode == "small" && argc == 3) {
    fixture::write_image(argv[2], small);
    return 0;
  }
  if (mode == "tree" && argc == 4) {
    const long count = std::atol(argv[2]);
    if (count < 1) {
      std::cerr << "make_fixture: N must be 1 or more\n";
      return 2;
    }
    const std::string dir = argv[3];
    for (long i = 0; i < count; ++i) {
      char folder[32];
      char file[48];
      std::snprintf(folder, sizeof folder, "/d%03ld", i / 100);
      std::snprintf(file, sizeof file, "%s/f%02ld.im", folder, i % 100);
      if (i % 100 == 0) std::filesystem::create_directories(dir + folder);
      fixture::write_image(dir + file, small);
    }
    return 0;
  }
  if (mode == "seeds" && argc == 3) {
    const std::string dir = argv[2];
    for (const fixture::Seed& seed : fixture::seeds())
      fixture::write_image(dir + "/" + seed.name, seed.image);
    return 0;
  }
  std::cerr << "usage: make_fixture sample FILE | make_fixture pixels MIB FILE | make_fixture "
               "small FILE | make_fixture seeds DIR | make_fixture tree N DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A file that cannot be written (its folder missing, say) is said.
  try {
    return make(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "make_fixture: " << e.what() << "\n";
    return 1;
  }
}
