// The outcomes of a run of mmconv-tree, counted, and its summary line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "batch.h"

namespace mmconv {

struct Tally {
  std::size_t done = 0;  // results delivered, whatever their outcome
  std::size_t converted = 0;
  std::size_t up_to_date = 0;
  std::size_t pending = 0;  // not up to date: what a dry run finds
  std::size_t failed = 0;   // images and folders whose failure was said
  std::uint64_t bytes = 0;  // of the image files converted

  // Counts a result; its failure only once it is said (`failed`).
  void count(const Result& result);

  // "3 converted, 1 up to date, 0 failed, 0.25 s", or for a dry run
  // "3 to convert, ...".
  std::string summary(bool dry_run, double seconds) const;
};

}  // namespace mmconv
