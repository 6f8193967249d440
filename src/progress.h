// The progress of a run: one line on a terminal's standard error, redrawn
// a few times a second in place, as pv and `rsync --info=progress2` draw
// it: the bytes of the images dealt with of all (those being converted
// counted as they are read), the rate over the last few seconds and the
// time left, from what the bytes and the files have cost so far. Nothing
// where standard error is not a terminal.
//
// The line is fitted to the terminal's width, read again at each redraw,
// so that it never wraps: what does not fit is left out, the bytes last.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace mmconv {

using ProgressClock = std::chrono::steady_clock;

// A count's growth a second over the last few seconds.
class Rate {
 public:
  // `count` reached at `at`; each later than the one before.
  void add(ProgressClock::time_point at, double count);
  // The growth a second over the samples of the last few seconds; 0 while
  // they span too short a time to tell.
  double per_second() const;
  void clear() { samples_.clear(); }

 private:
  std::deque<std::pair<ProgressClock::time_point, double>> samples_;
};

// What a progress line shows.
struct ProgressFigures {
  std::size_t files = 0;  // files dealt with
  std::size_t all_files = 0;
  std::uint64_t bytes = 0;  // of the images dealt with
  std::uint64_t all_bytes = 0;
  double rate = 0;   // bytes a second; 0 while unknown
  double left = -1;  // seconds; below 0 while unknown
};

// The time the rest of a batch takes, learnt from the batch so far: the
// time between two draws is taken as a·bytes + b·files of what was dealt
// with between them, a (a byte's cost) and b (a file's: opening, naming,
// syncing) fitted by least squares, each stretch weighed by its work so
// that a fast one counts as much as a slow one of the same length, the
// older ones less and less (halved each two seconds), so that a change of
// load shows within seconds. A time with no progress (a sync) is added to
// the stretch that ends it. While the run shows only one kind of work
// (large images alone, or small ones), the other is taken to cost as much
// as converting 128 KiB a file, as measured on a local disk; the fit leans on that only
// as far as the run leaves a and b undecided.
//
// The files being converted take at least what is left of them at the rate
// the bytes were read over the last second, where those same files were
// being read all that second: the fit counts the time of small files and
// large ones converted side by side as spent one after the other, and it
// forgets over seconds, not at once, a disk that slows down under a large
// image.
class TimeLeft {
 public:
  // A batch begins at `at`: what was learnt is forgotten.
  void begin(ProgressClock::time_point at);
  // `files` and `bytes` dealt with since the beginning, and `begun` the
  // bytes of the files begun (dealt with or being converted), at `at`;
  // each later than the one before.
  void add(ProgressClock::time_point at, std::size_t files, std::uint64_t bytes,
           std::uint64_t begun);
  // The seconds that `files` more files of `bytes` more bytes take; below
  // 0 while too little is known to tell.
  double seconds(std::size_t files, std::uint64_t bytes) const;

 private:
  // The seconds the files being converted take at least, of `bytes` left
  // in all; 0 where the samples cannot tell.
  double in_flight(std::uint64_t bytes) const;

  struct Sample {
    ProgressClock::time_point at;
    std::uint64_t bytes;   // dealt with
    std::uint64_t unread;  // of the files being converted
  };
  std::deque<Sample> samples_;  // of the last second
  ProgressClock::time_point begun_{};
  ProgressClock::time_point added_{};  // the last call of add
  ProgressClock::time_point moved_{};  // the last progress
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
  // The weighed sums of the fit, u being the bytes in units of 128 KiB
  // and f the files of a stretch, t its seconds.
  double uu_ = 0, uf_ = 0, ff_ = 0, ut_ = 0, ft_ = 0;
};

// The progress line, at most `width` characters: "1.23 GB of 2.40 GB,
// 51%, 310 MB/s, 0:04 left, 2013 of 30004 files", less of it where that
// does not fit; "--:--" for the time left while it is unknown, and at
// least "0:01" while it is known, as the batch is not over while the line
// is drawn.
std::string progress_line(const ProgressFigures& figures, std::size_t width);

// While watching: "21 converted, watching", fitted to `width` the same way.
std::string watching_line(std::size_t converted, std::size_t width);

class Progress {
 public:
  // Shown only where standard error is a terminal.
  Progress();

  bool shown() const { return shown_; }

  // A batch of `all_files` image files of `all_bytes` begins: the rate is
  // measured afresh.
  void begin(std::size_t all_files, std::uint64_t all_bytes);
  // Redraws the line with `files` of the batch's files and `bytes` of its
  // bytes dealt with, `begun` the bytes of the files begun: at most a few
  // times a second, but at once after a clear.
  void draw(std::size_t files, std::uint64_t bytes, std::uint64_t begun);
  // Draws the line of an idle watch, `converted` files converted since it
  // began.
  void draw_watching(std::size_t converted);
  // Takes the line away, so that another line can be written.
  void clear();
  // `text`, to be said last on a signal by another thread: it begins by
  // taking the line away if one is drawn, and no line is drawn after it.
  // A write of the line held up by the terminal (its output stopped, as
  // Ctrl-S stops it) holds it up only a moment.
  std::string last_words(const std::string& text);

 private:
  void put(const std::string& line);

  bool shown_;
  ProgressClock::time_point drawn_{};
  bool cleared_ = true;  // drawn again at once
  std::size_t all_files_ = 0;
  std::uint64_t all_bytes_ = 0;
  Rate rate_;  // of the bytes
  TimeLeft left_;
  std::timed_mutex terminal_;  // guards the line's writes and the two below
  bool drawn_line_ = false;    // a line is drawn now
  bool ended_ = false;         // the last words are said: nothing more is drawn
};

}  // namespace mmconv
