// Whether a converted copy holds exactly what converting its image gives,
// found by reading both and writing nothing.
//
// The conversion is streamed in fixed chunks against reads of the copy at
// the same positions: the converted header and the zeros the conversion
// leaves, then the image's pixels swapped, a chunk at a time, so that no
// file is ever held whole in memory. The first byte that differs is named;
// a copy cut short differs where it ends, a longer one where the
// conversion ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion_state.h"
#include "file.h"

namespace mmconv {

enum class Verdict {
  matches,
  differs,  // its bytes, its length, or what it is (a link, a folder, ...)
  missing,
};

struct Comparison {
  Verdict verdict = Verdict::matches;
  // What is said after the copy's name: "differs at byte 1234", "differs:
  // a folder", "missing"; "" for one that matches.
  std::string said;
};

// An image file open, its header read and converted: what its copy is
// compared with.
struct Expected {
  ConversionState state;
  std::vector<std::uint8_t> header;  // the converted header
};

// Opens the image file `image` and converts its header. Throws `Failure`
// for an image that cannot be converted.
Expected expect(const std::string& image, const FaultSeam* seam);

// Compares the copy `name` in the folder open as `folder` (-1 where that
// folder does not exist) with the conversion of `image`. A copy that is a
// symbolic link, a folder or not a regular file differs and is not
// opened. `shown` names the copy in messages. Throws `Failure` for an
// image or a copy that cannot be read.
Comparison compare_copy(Expected& image, int folder, const std::string& name,
                        const std::string& shown, const FaultSeam* seam);

}  // namespace mmconv
