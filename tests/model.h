// A reference converter for the tests: slow and obvious on purpose.
//
// It follows the conversion step by step with positions written out as
// numbers, reading one byte at a time and writing each byte into a map from
// position to byte, so that a later write to the same position stands. It
// shares no code or constants with the converter, which the tests check
// against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

struct Result {
  // False when the conversion would read a byte the file does not hold
  // (which covers a header size below 78: the width would lie before the
  // start of the file).
  bool accepted = false;
  std::string report;                   // the report lines, after the echo of the argument
  std::vector<std::uint8_t> converted;  // the whole converted file
};

Result convert(const std::vector<std::uint8_t>& image);

}  // namespace model
