// All working values of one run, owned by the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "converted_file.h"
#include "file.h"

namespace mmconv {

struct ConversionState {
  File input;               // the image file
  ConvertedFile output;     // the converted file, until it is put in place
  std::string output_name;  // "SUN_" and the argument as typed
  unsigned mass_count = 0;  // 0 to 255
  // One text per mass: the 7 bytes read, or the name generated for an empty
  // one. Printed up to its first zero byte.
  std::vector<std::string> mass_names;
  unsigned header_size = 0;        // H, 0 to 65535; the pixel block starts there
  unsigned plane_count = 0;        // 0 to 255
  unsigned width = 0;              // 0 to 65535
  unsigned height = 0;             // 0 to 65535
  unsigned pixel_depth = 0;        // reported only: pixels are always 2 bytes
  std::uint64_t pixel_offset = 0;  // bytes of the pixel block converted so far
  // Where given, the image's bytes are added to it as they are converted,
  // for a batch's progress line; `counted` of them so far.
  std::atomic<std::uint64_t>* progress = nullptr;
  std::uint64_t counted = 0;

  void count(std::uint64_t bytes) {
    counted += bytes;
    if (progress != nullptr) progress->fetch_add(bytes, std::memory_order_relaxed);
  }
};

}  // namespace mmconv
