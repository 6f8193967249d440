#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace mmconv {

Progress::Progress(Clock::time_point start) : start_(start), shown_(::isatty(2) == 1) {}

void Progress::draw(std::size_t done, std::size_t all, std::uint64_t bytes) {
  const Clock::time_point now = Clock::now();
  if (!shown_ || now - drawn_ < std::chrono::milliseconds(250)) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char line[160];
  if (all == 0) {  // watching
    std::snprintf(line, sizeof line, "\rmmconv-tree: %zu converted, watching\x1b[K", done);
  } else {
    const double left =
        done == 0 ? 0 : seconds * static_cast<double>(all - done) / static_cast<double>(done);
    const auto minutes = static_cast<unsigned long>(left) / 60;
    std::snprintf(line, sizeof line,
                  "\rmmconv-tree: %zu of %zu files, %.1f MB/s, %lu:%02lu left\x1b[K", done, all,
                  seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0, minutes,
                  static_cast<unsigned long>(left) % 60);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  drawn_line_ = true;
}

void Progress::clear() {
  if (drawn_line_) std::fputs("\r\x1b[K", stderr);
  drawn_line_ = false;
}

}  // namespace mmconv
