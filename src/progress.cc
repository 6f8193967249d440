#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace mmconv {
namespace {

// The rate is measured over this much of the recent past, as rsync does,
// and is known once its samples span the least of it.
constexpr auto kWindow = std::chrono::seconds(3);
constexpr auto kLeast = std::chrono::milliseconds(500);
// The line is redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(250);
// The time left is told from a quarter of a second into a batch on: a
// batch of a second or two would be half over by the time the rate is
// known.
constexpr auto kLeastLeft = kRedraw;
constexpr std::size_t kAssumedColumns = 80;
// How long the last words wait for a write of the line to end.
constexpr auto kLastWordsWait = std::chrono::milliseconds(100);
// The time left: its unit of bytes, what a file is taken to cost besides
// its bytes until the run tells (in that unit: one), how much that counts
// beside what the run shows, and how fast the fit forgets (its weights are
// e^(-age / kMemory)).
constexpr double kByteUnit = 128 * 1024;
constexpr double kLean = 1;
constexpr double kMemory = 3;
// The rate the files being converted are read at is measured over this
// much of the recent past.
constexpr auto kInFlightWindow = std::chrono::seconds(1);

// "999 B", "1.23 GB", "12.3 GB", "123 GB": three figures, decimal units.
std::string bytes_text(double bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
  }
  std::size_t unit = 0;
  for (bytes /= 1000; bytes >= 1000 && unit + 1 < std::size(kUnits); ++unit) bytes /= 1000;
  const int decimals = bytes < 10 ? 2 : bytes < 100 ? 1 : 0;
  std::snprintf(text, sizeof text, "%.*f %s", decimals, bytes, kUnits[unit]);
  return text;
}

// "0:04", "12:34", "1:02:03": whole seconds, rounded up, so that "0:00" is
// only said with nothing left.
std::string time_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::ceil(seconds));
  char text[32];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  }
  return text;
}

// The first of `lines` that fits in `width`, or the last cut to it.
std::string fitted(std::initializer_list<std::string> lines, std::size_t width) {
  for (const std::string& line : lines) {
    if (line.size() <= width) return line;
  }
  return std::data(lines)[lines.size() - 1].substr(0, width);
}

// The columns left for the line: one fewer than the terminal has, as some
// terminals move to the next line once the last column is written.
std::size_t line_width() {
  winsize size{};
  const std::size_t columns =
      ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kAssumedColumns;
  return columns - 1;
}

}  // namespace

void Rate::add(ProgressClock::time_point at, double count) {
  samples_.emplace_back(at, count);
  // The oldest kept is the last one at least the window old.
  while (samples_.size() > 2 && samples_[1].first <= at - kWindow) samples_.pop_front();
}

double Rate::per_second() const {
  if (samples_.size() < 2) return 0;
  const auto& [first_at, first_bytes] = samples_.front();
  const auto& [last_at, last_bytes] = samples_.back();
  if (last_at - first_at < kLeast || last_bytes < first_bytes) return 0;
  return (last_bytes - first_bytes) / std::chrono::duration<double>(last_at - first_at).count();
}

void TimeLeft::begin(ProgressClock::time_point at) {
  *this = TimeLeft{};
  begun_ = added_ = moved_ = at;
}

void TimeLeft::add(ProgressClock::time_point at, std::size_t files, std::uint64_t bytes,
                   std::uint64_t begun) {
  samples_.push_back({at, bytes, begun > bytes ? begun - bytes : 0});
  while (samples_.size() > 2 && samples_[1].at <= at - kInFlightWindow) samples_.pop_front();
  const double forget = std::exp(-std::chrono::duration<double>(at - added_).count() / kMemory);
  added_ = at;
  for (double* sum : {&uu_, &uf_, &ff_, &ut_, &ft_}) *sum *= forget;
  if (files < files_ || bytes < bytes_ || (files == files_ && bytes == bytes_)) return;
  const double u = static_cast<double>(bytes - bytes_) / kByteUnit;
  const double f = static_cast<double>(files - files_);
  const double t = std::chrono::duration<double>(at - moved_).count();
  // Weighed by 1 / (u + f), a stretch of one kind of work adds its time
  // and its work: a is then the time over the work, as a rate is.
  const double weight = 1 / (u + f);
  uu_ += weight * u * u;
  uf_ += weight * u * f;
  ff_ += weight * f * f;
  ut_ += weight * u * t;
  ft_ += weight * f * t;
  moved_ = at;
  files_ = files;
  bytes_ = bytes;
}

double TimeLeft::in_flight(std::uint64_t bytes) const {
  if (samples_.size() < 2) return 0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  // More unread than a second ago: files begun since, not yet read long
  // enough for their rate to show.
  if (last.at - first.at < kLeast || last.bytes <= first.bytes || last.unread > first.unread)
    return 0;
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  return static_cast<double>(std::min(last.unread, bytes)) * seconds /
         static_cast<double>(last.bytes - first.bytes);
}

double TimeLeft::seconds(std::size_t files, std::uint64_t bytes) const {
  if (added_ - begun_ < kLeastLeft || uu_ + ff_ <= 0) return -1;
  // The least squares of the stretches, plus kLean times their weight on
  // (a - b)^2, a and b in seconds a unit: a 2 x 2 system.
  const double lean = kLean * (uu_ + ff_);
  const double m_aa = uu_ + lean;
  const double m_ab = uf_ - lean;
  const double m_bb = ff_ + lean;
  const double det = m_aa * m_bb - m_ab * m_ab;
  double a = (m_bb * ut_ - m_ab * ft_) / det;
  double b = (m_aa * ft_ - m_ab * ut_) / det;
  if (!(a >= 0 && b >= 0)) a = b = (ut_ + ft_) / (uu_ + 2 * uf_ + ff_);  // a and b as one
  return std::max(a * static_cast<double>(bytes) / kByteUnit + b * static_cast<double>(files),
                  in_flight(bytes));
}

std::string progress_line(const ProgressFigures& figures, std::size_t width) {
  const std::uint64_t bytes = std::min(figures.bytes, figures.all_bytes);
  const std::string done = bytes_text(static_cast<double>(bytes));
  const std::string amount = done + " of " + bytes_text(static_cast<double>(figures.all_bytes));
  char share[16];
  std::snprintf(share, sizeof share, "%.0f%%",
                figures.all_bytes == 0 ? 100.0
                                       : std::floor(static_cast<double>(bytes) * 100 /
                                                    static_cast<double>(figures.all_bytes)));
  const std::string rate = figures.rate > 0 ? bytes_text(figures.rate) + "/s" : "";
  const std::string comma_rate = rate.empty() ? "" : ", " + rate;
  const std::string space_rate = rate.empty() ? "" : " " + rate;
  // The line is drawn only while the batch goes on, and until it ends
  // something is left, if only the last group's sync and naming once every
  // byte is read: at least a second is said, never "0:00".
  const std::string left =
      (figures.left >= 0 ? time_text(std::max(figures.left, 1.0)) : std::string("--:--")) + " left";
  char files[64];
  std::snprintf(files, sizeof files, "%zu of %zu files", figures.files, figures.all_files);
  const std::string most = amount + ", " + share + comma_rate + ", " + left;
  return fitted({"mmconv-tree: " + most + ", " + files, most + ", " + files, most,
                 amount + comma_rate + ", " + left, amount + space_rate + " " + left,
                 amount + ", " + left, amount, done},
                width);
}

std::string watching_line(std::size_t converted, std::size_t width) {
  const std::string count = std::to_string(converted) + " converted";
  return fitted({"mmconv-tree: " + count + ", watching", count + ", watching", count}, width);
}

Progress::Progress() : shown_(::isatty(2) == 1) {}

void Progress::begin(std::size_t all_files, std::uint64_t all_bytes) {
  all_files_ = all_files;
  all_bytes_ = all_bytes;
  rate_.clear();
  const ProgressClock::time_point now = ProgressClock::now();
  rate_.add(now, 0);
  left_.begin(now);
}

void Progress::draw(std::size_t files, std::uint64_t bytes, std::uint64_t begun) {
  const ProgressClock::time_point now = ProgressClock::now();
  if (!shown_ || (!cleared_ && now - drawn_ < kRedraw)) return;
  drawn_ = now;
  rate_.add(now, static_cast<double>(bytes));
  left_.add(now, files, bytes, begun);
  const double left = left_.seconds(all_files_ - std::min(files, all_files_),
                                    all_bytes_ - std::min(bytes, all_bytes_));
  put(progress_line({files, all_files_, bytes, all_bytes_, rate_.per_second(), left},
                    line_width()));
}

void Progress::draw_watching(std::size_t converted) {
  if (shown_) put(watching_line(converted, line_width()));
}

void Progress::put(const std::string& line) {
  cleared_ = false;
  const std::lock_guard<std::timed_mutex> locked(terminal_);
  if (ended_) return;
  std::fputs(("\r" + line + "\x1b[K").c_str(), stderr);
  std::fflush(stderr);
  drawn_line_ = true;
}

void Progress::clear() {
  cleared_ = true;
  const std::lock_guard<std::timed_mutex> locked(terminal_);
  if (drawn_line_ && !ended_) std::fputs("\r\x1b[K", stderr);
  drawn_line_ = false;
}

std::string Progress::last_words(const std::string& text) {
  const std::unique_lock<std::timed_mutex> locked(terminal_, kLastWordsWait);
  // Held up: whether a line is drawn is not known, and it is taken away.
  if (!locked.owns_lock()) return "\r\x1b[K" + text;
  ended_ = true;
  return (drawn_line_ ? "\r\x1b[K" : "") + text;
}

}  // namespace mmconv
