// The progress of a run: one line on a terminal's standard error, redrawn
// a few times a second, as pv draws it; nothing where standard error is
// not a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mmconv {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(Clock::time_point start);

  // `done` files of `all` (0 while watching), `bytes` of them converted.
  void draw(std::size_t done, std::size_t all, std::uint64_t bytes);
  // Takes the line away, so that a message can be said.
  void clear();

 private:
  Clock::time_point start_;
  Clock::time_point drawn_{};
  bool shown_;
  bool drawn_line_ = false;
};

}  // namespace mmconv
