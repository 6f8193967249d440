// The progress line: what it says at each width, the rate over the last
// seconds, and, read raw from a pseudo-terminal as a user's terminal gets
// it, a line that never wraps, shows the bytes and never shares a line with
// a report; a watch on a terminal names each file and says its summary
// when Ctrl-C stops it; a signal ends a run at once even while the
// terminal's output is stopped, and a batch it stops takes its line away.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using mmconv::ProgressFigures;
using testing_support::WorkDir;
using namespace std::chrono_literals;

TEST(ProgressLine, SaysWhatFitsTheWidth) {
  const ProgressFigures midway{2013, 30004, 1'234'000'000, 2'400'000'000, 310e6, 4};
  const ProgressFigures unknown{0, 30004, 0, 2'400'000'000, 0, -1};
  const ProgressFigures long_run{10, 40, 999, 5'000'000'000'000, 1.5e6, 3725.2};
  // Every byte and file dealt with, the last group still being synced.
  const ProgressFigures syncing{30004, 30004, 2'400'000'000, 2'400'000'000, 120e6, 0};
  const struct {
    const char* label;
    ProgressFigures figures;
    std::size_t width;
    const char* line;
  } cases[] = {
      {"all of it", midway, 120,
       "mmconv-tree: 1.23 GB of 2.40 GB, 51%, 310 MB/s, 0:04 left, 2013 of 30004 files"},
      {"no name", midway, 77, "1.23 GB of 2.40 GB, 51%, 310 MB/s, 0:04 left, 2013 of 30004 files"},
      {"no files", midway, 60, "1.23 GB of 2.40 GB, 51%, 310 MB/s, 0:04 left"},
      {"no share", midway, 40, "1.23 GB of 2.40 GB, 310 MB/s, 0:04 left"},
      {"tight", midway, 38, "1.23 GB of 2.40 GB 310 MB/s 0:04 left"},
      {"no rate", midway, 30, "1.23 GB of 2.40 GB, 0:04 left"},
      {"the bytes", midway, 20, "1.23 GB of 2.40 GB"},
      {"the bytes done", midway, 10, "1.23 GB"},
      {"cut", midway, 4, "1.23"},
      {"nothing", midway, 0, ""},
      {"no rate yet", unknown, 120,
       "mmconv-tree: 0 B of 2.40 GB, 0%, --:-- left, 0 of 30004 files"},
      {"no rate yet, 40 columns", unknown, 39, "0 B of 2.40 GB, 0%, --:-- left"},
      {"hours, rounded up", long_run, 120,
       "mmconv-tree: 999 B of 5.00 TB, 0%, 1.50 MB/s, 1:02:06 left, 10 of 40 files"},
      {"the last sync, not nothing", syncing, 120,
       "mmconv-tree: 2.40 GB of 2.40 GB, 100%, 120 MB/s, 0:01 left, 30004 of 30004 files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(mmconv::progress_line(c.figures, c.width), c.line);
  }
}

TEST(ProgressLine, NeverPassesTheWidthAndShowsTheBytes) {
  const ProgressFigures figures[] = {
      {0, 1, 0, 0, 0, -1},
      {3, 3004, 999'999, 1'000'000, 999.9, 0.01},
      {30004, 30004, 99'950'000'000, 99'960'000'000, 123.4e9, 359999},
      {12, 1'000'000'000, 18'000'000'000'000'000'000ULL, 18'400'000'000'000'000'000ULL, 9e18, 1e9},
  };
  for (const ProgressFigures& f : figures) {
    for (std::size_t width = 0; width <= 200; ++width) {
      SCOPED_TRACE(std::to_string(f.all_bytes) + " at " + std::to_string(width));
      const std::string line = mmconv::progress_line(f, width);
      EXPECT_LE(line.size(), width);
      if (width >= 30) {
        EXPECT_NE(line.find("B of "), std::string::npos) << line;
      }
    }
  }
  for (std::size_t width = 0; width <= 60; ++width) {
    EXPECT_LE(mmconv::watching_line(123456, width).size(), width);
  }
  EXPECT_EQ(mmconv::watching_line(21, 79), "mmconv-tree: 21 converted, watching");
  EXPECT_EQ(mmconv::watching_line(21, 30), "21 converted, watching");
}

TEST(ProgressRate, IsTheLastSecondsOnceItCanBeTold) {
  const auto start = mmconv::ProgressClock::now();
  mmconv::Rate rate;
  EXPECT_EQ(rate.per_second(), 0);
  rate.add(start, 0);
  rate.add(start + 250ms, 250'000);
  EXPECT_EQ(rate.per_second(), 0) << "a quarter of a second tells nothing yet";
  // 1 MB a second for 4 seconds, then 4 MB a second for 4 seconds, a
  // sample each quarter of a second.
  double bytes = 250'000;
  for (int quarter = 2; quarter <= 32; ++quarter) {
    bytes += quarter <= 16 ? 250'000 : 1'000'000;
    rate.add(start + quarter * 250ms, bytes);
    if (quarter == 16) {
      EXPECT_DOUBLE_EQ(rate.per_second(), 1e6);
    }
  }
  EXPECT_DOUBLE_EQ(rate.per_second(), 4e6) << "the slow start is forgotten";
}

// The time left on a batch simulated by its clock, a draw each quarter of
// a second, as the line is drawn: stretches of so many bytes and files a
// second, the small files' bytes among them, and the large images begun as
// a stretch begins, read in it and the stretches after as the bytes beyond
// the small files'. From a fifth of the run on, and while a second or more
// is left, the time told is within a factor of 2 of what is truly left.
TEST(ProgressTimeLeft, HoldsWithinTwiceTheTruthWhereTheWorkChanges) {
  struct Stretch {
    double seconds;
    double bytes_a_second;
    double files_a_second;
    double begins;  // bytes of large images
  };
  constexpr double kSmall = 10240;  // an image of 10 KiB
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  const struct {
    const char* label;
    std::vector<Stretch> stretches;
  } cases[] = {
      // A file costs 100 us, a byte 1 ns: the bytes' rate seen while the
      // small files went is no guide to the large ones'.
      {"large images last", {{3, 10000 * kSmall, 10000, 0}, {2, kGiB, 0, 2 * kGiB}}},
      {"large images first, a few small beside them",
       {{2, kGiB, 500, 2 * (kGiB - 500 * kSmall)}, {2, 10000 * kSmall, 10000, 0}}},
      {"the load doubles midway",
       {{2, kGiB, 0, 2 * kGiB}, {2, 10000 * kSmall, 10000, 0}, {2, 5000 * kSmall, 5000, 0}}},
      // Side by side, the time of the small files and of the large ones'
      // bytes is spent once: the fit of the two stretches' costs gives the
      // large ones left too little.
      {"large images first, many small beside them",
       {{2, kGiB / 4 + 10000 * kSmall, 10000, 2 * kGiB}, {6, kGiB / 4, 0, 0}}},
      // A fast disk's run: a fifth of it is gone at the first redraw after
      // the start.
      {"a run of a second and a quarter",
       {{0.75, 10000 * kSmall, 10000, 0}, {0.5, kGiB, 0, kGiB / 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    double all_seconds = 0;
    double all_bytes = 0;
    double all_files = 0;
    for (const Stretch& s : c.stretches) {
      all_seconds += s.seconds;
      all_bytes += s.seconds * s.bytes_a_second;
      all_files += s.seconds * s.files_a_second;
    }
    const auto start = mmconv::ProgressClock::now();
    mmconv::TimeLeft left;
    left.begin(start);
    EXPECT_LT(
        left.seconds(static_cast<std::size_t>(all_files), static_cast<std::uint64_t>(all_bytes)), 0)
        << "nothing is known yet";
    double bytes = 0;
    double files = 0;
    double unread = 0;  // of the large images begun
    int quarters = 0;
    for (const Stretch& s : c.stretches) {
      unread += s.begins;
      for (int q = 0; q < static_cast<int>(s.seconds * 4); ++q) {
        ++quarters;
        bytes += s.bytes_a_second / 4;
        files += s.files_a_second / 4;
        unread = std::max(0.0, unread - (s.bytes_a_second - s.files_a_second * kSmall) / 4);
        const auto done_files = static_cast<std::size_t>(files);
        const auto done_bytes = static_cast<std::uint64_t>(bytes);
        left.add(start + quarters * 250ms, done_files, done_bytes,
                 done_bytes + static_cast<std::uint64_t>(unread));
        const double told = left.seconds(static_cast<std::size_t>(all_files) - done_files,
                                         static_cast<std::uint64_t>(all_bytes) - done_bytes);
        const double at = quarters / 4.0;
        const double truly = all_seconds - at;
        SCOPED_TRACE("at " + std::to_string(at) + " s, " + std::to_string(truly) + " s left");
        if (at >= all_seconds * 0.2 && truly >= 1) {
          EXPECT_GE(told, truly / 2);
          EXPECT_LE(told, truly * 2);
        }
      }
    }
    EXPECT_EQ(left.seconds(0, 0), 0) << "nothing left";
  }
}

// A run of the built mmconv-tree on a pseudo-terminal of `columns`
// columns, as its standard output and error.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    if (::openpty(&master_, &terminal, nullptr, nullptr, &size) != 0)
      throw std::runtime_error("the harness cannot open a pseudo-terminal");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> words = testing_support::command(testing_support::Program::tree);
    words.insert(words.end(), args.begin(), args.end());
    const std::string name = words[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, terminal, fd);
    pid_ = testing_support::start(std::move(words), &actions);
    ::close(terminal);  // the child's end: the output ends when it ends
    if (pid_ == 0) throw std::runtime_error("the harness cannot start " + name);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testing_support::wait_for(pid_);
    }
    ::close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  // Reads what it writes until `seen` holds of all of it, or it ends, or
  // a minute has gone by; whether `seen` held.
  bool read_until(const std::function<bool(const std::string&)>& seen) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!seen(raw_)) {
      if (!ended_ && std::chrono::steady_clock::now() < end) {
        pollfd in{master_, POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
          raw_.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        ended_ = true;  // EIO once no process holds the terminal
      }
      return seen(raw_);
    }
    return true;
  }
  // Reads all it writes; its exit status, or 128 + the signal that ended it.
  int finish() {
    read_until([](const std::string&) { return false; });
    const int status = testing_support::wait_for(pid_);
    pid_ = 0;
    return status;
  }
  void signal(int signo) const { ::kill(pid_, signo); }
  // Types `keys` on its terminal.
  void type(const std::string& keys) const {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("the harness cannot type on the pseudo-terminal");
  }
  // Whether it ends within `time`, its output unread.
  bool ends_within(std::chrono::milliseconds time) const {
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_)
        return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string& raw() const { return raw_; }

 private:
  int master_ = -1;
  pid_t pid_ = 0;
  std::string raw_;
  bool ended_ = false;
};

// What a terminal shows of `raw`: the lines ended by a newline, as wide as
// they were written, and each text drawn in place (between a carriage
// return and an erase to the end of the line, ESC [ K). Those and newline
// are the only controls the program writes.
struct Screen {
  std::vector<std::string> lines;
  std::vector<std::string> drawn;
};

Screen screen_of(const std::string& raw) {
  Screen screen;
  std::string line;
  std::size_t column = 0;
  std::size_t drawn_from = std::string::npos;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      column = 0;
      drawn_from = i + 1;
    } else if (c == '\n') {
      screen.lines.push_back(line);
      line.clear();
      column = 0;
      drawn_from = std::string::npos;
    } else if (raw.compare(i, 3, "\x1b[K") == 0) {
      line.resize(column);
      if (drawn_from != std::string::npos && i > drawn_from)
        screen.drawn.push_back(raw.substr(drawn_from, i - drawn_from));
      drawn_from = std::string::npos;
      i += 2;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  if (!line.empty()) screen.lines.push_back(line);
  return screen;
}

bool is_summary(const std::string& line, const std::string& counts) {
  return std::regex_match(line, std::regex("mmconv-tree: " + counts + ", [0-9]+\\.[0-9][0-9] s"));
}

TEST(ProgressOnTerminal, FitsFortyColumnsShowsTheBytesAndKeepsOffTheReports) {
  WorkDir dir;
  // Small images first, then four large ones, as a lab's tree holds them.
  fixture::Image small = fixture::sample();
  small.plane_count_field = 4;
  small.width = 256;
  small.height = 1;
  std::vector<std::string> images;
  for (int i = 0; i < 3000; ++i) {
    const std::string folder = "data/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    images.push_back(folder + "/f" + std::to_string(i % 100) + ".im");
    fixture::write_image(images.back(), small);
  }
  fixture::Image large = fixture::sample();
  large.plane_count_field = 16;
  large.width = 1024;
  large.height = 8 * 32;  // 32 MiB of pixels
  fs::create_directories("data/large");
  for (int i = 0; i < 4; ++i) {
    images.push_back("data/large/l" + std::to_string(i) + ".im");
    fixture::write_image(images.back(), large);
  }

  OnTerminal run({"--report", "data"}, 40);
  ASSERT_EQ(run.finish(), 0) << run.raw().substr(0, 2000);
  const Screen screen = screen_of(run.raw());
  ASSERT_FALSE(screen.drawn.empty()) << "no progress line was drawn";
  for (const std::string& line : screen.drawn) {
    SCOPED_TRACE(line);
    // Short of the last column too, where some terminals wrap at once.
    EXPECT_LE(line.size(), 39U);
    EXPECT_TRUE(std::regex_search(line, std::regex("^[0-9.]+ [kMG]?B of 1[0-9][0-9] MB")));
  }
  // Each report begins on a line of its own, and no line left on the
  // screen holds any of the progress line.
  std::size_t names = 0;
  for (const std::string& line : screen.lines) {
    EXPECT_EQ(line.find(" left"), std::string::npos) << line;
    if (line.rfind("data/", 0) == 0 && line.size() > 3 &&
        line.compare(line.size() - 3, 3, ".im") == 0)
      ++names;
  }
  EXPECT_EQ(names, images.size());
  ASSERT_FALSE(screen.lines.empty());
  EXPECT_TRUE(is_summary(screen.lines.back(), "3004 converted, 0 up to date, 0 failed"))
      << screen.lines.back();
}

// A watch on a terminal of 40 columns, begun on a tree of one image.
class Watching : public OnTerminal {
 public:
  Watching() : OnTerminal(begin(), 40) {}

 private:
  static std::vector<std::string> begin() {
    fs::create_directories("data");
    fixture::write_image("data/before.im", fixture::sample());
    return {"--watch", "data"};
  }
};

TEST(ProgressOnTerminal, AWatchNamesEachFileAndSaysItsSummaryOnCtrlC) {
  WorkDir dir;
  Watching run;
  ASSERT_TRUE(run.read_until([](const std::string& raw) {
    return raw.find("1 converted, watching") != std::string::npos;
  })) << run.raw();
  fixture::write_image("data/.x.im", fixture::sample());
  fs::rename("data/.x.im", "data/x.im");
  ASSERT_TRUE(run.read_until([](const std::string& raw) {
    return raw.find("2 converted, watching") != std::string::npos;
  })) << run.raw();
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 128 + SIGINT);
  const Screen screen = screen_of(run.raw());
  for (const std::string& line : screen.drawn) EXPECT_LE(line.size(), 39U) << line;
  ASSERT_EQ(screen.lines.size(), 3U) << run.raw();
  EXPECT_TRUE(is_summary(screen.lines[0], "1 converted, 0 up to date, 0 failed")) << run.raw();
  EXPECT_EQ(screen.lines[1], "mmconv-tree: data/x.im: converted");
  EXPECT_TRUE(is_summary(screen.lines[2], "2 converted, 0 up to date, 0 failed")) << run.raw();
}

TEST(ProgressOnTerminal, ASignalEndsARunWhoseTerminalOutputIsStopped) {
  // Ctrl-S stops a terminal's output, and every write to it waits until
  // Ctrl-Q: a watch whose line then waits to be written still ends at once
  // by SIGTERM, and says its summary once the output goes on.
  WorkDir dir;
  Watching run;
  ASSERT_TRUE(run.read_until([](const std::string& raw) {
    return raw.find("1 converted, watching") != std::string::npos;
  })) << run.raw();
  run.type("\x13");
  std::this_thread::sleep_for(200ms);
  fixture::write_image("data/.x.im", fixture::sample());
  fs::rename("data/.x.im", "data/x.im");
  std::this_thread::sleep_for(1s);  // converted, and its line waiting to be written
  run.signal(SIGTERM);
  const bool ended = run.ends_within(5s);
  run.type("\x11");
  EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
  EXPECT_EQ(run.finish(), 128 + SIGTERM);
}

TEST(ProgressOnTerminal, ABatchStoppedByCtrlCTakesItsLineAway) {
  WorkDir dir;
  for (int i = 0; i < 3000; ++i) {
    const std::string folder = "data/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    fixture::write_image(folder + "/f" + std::to_string(i % 100) + ".im", fixture::sample());
  }
  OnTerminal run({"data"}, 40);
  ASSERT_TRUE(run.read_until([](const std::string& raw) {
    return raw.find(" left") != std::string::npos || raw.find("converted,") != std::string::npos;
  })) << run.raw();
  // Held still from its first line until Ctrl-C is pending, however fast
  // the disk converts the rest.
  run.signal(SIGSTOP);
  run.signal(SIGINT);
  run.signal(SIGCONT);
  const int status = run.finish();
  // Its summary said: the batch was over before it was held still.
  if (status == 0 || run.raw().find(" converted, ") != std::string::npos)
    GTEST_SKIP() << "the batch was over before the signal";
  EXPECT_EQ(status, 128 + SIGINT);
  // The last thing written takes the line away.
  const std::string clear = "\r\x1b[K";
  ASSERT_GE(run.raw().size(), clear.size());
  EXPECT_EQ(run.raw().substr(run.raw().size() - clear.size()), clear) << run.raw();
}

}  // namespace
