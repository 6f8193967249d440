/*
 * Sorts each result into running counts by its outcome, then words those counts as one line.
 */
#include "tally.h"

#include <cstdio>

namespace mmconv {

void Tally::count(const Result& result) {
  ++done;
  switch (result.outcome) {
    case Outcome::converted:
      ++converted;
      bytes += result.bytes;
      break;
    case Outcome::up_to_date:
      ++up_to_date;
      break;
    case Outcome::pending:
      ++pending;
      break;
    // These two raise only `done`; `failed` is not touched here.
    case Outcome::busy:
    case Outcome::failed:
      break;
  }
}

std::string Tally::summary(bool dry_run, double seconds) const {
  char line[160];
  // A dry run puts `pending` first; text past 159 characters is cut.
  std::snprintf(line, sizeof line, "%zu %s, %zu up to date, %zu failed, %.2f s",
                dry_run ? pending : converted, dry_run ? "to convert" : "converted", up_to_date,
                failed, seconds);
  return line;
}

}  // namespace mmconv
