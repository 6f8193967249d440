// mmconv-tree --watch on a folder that writers fill as instruments and
// copying tools do: each finished image converted, once, as the reference
// model converts it; none while it is held open for writing; an overflow of
// the kernel's queue made good by a sweep; a signal ends it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "image_fixture.h"
#include "model.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::read_file;
using testing_support::WorkDir;
using testing_support::write_file;
using Bytes = std::vector<std::uint8_t>;

// 1 MiB of pixels: four pieces of 256 KiB and a last short one.
fixture::Image one_mib() {
  fixture::Image image = fixture::sample();
  image.mass_count_field = 1;
  image.names = {"Cu63"};
  image.plane_count_field = 1;
  image.width = 512;
  image.height = 1024;
  return image;
}

// Whether `condition` comes true within a minute: what is watched for may
// take long on a loaded machine, but must come.
bool comes(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool holds(const std::string& path, const Bytes& bytes) {
  return exists(path) && read_file(path) == bytes;
}

// Writes `bytes` to `path` in one go, as cp does.
void copy_in(const std::string& path, const Bytes& bytes) { write_file(path, bytes); }

std::string text_of(const std::string& path) {
  const Bytes bytes = exists(path) ? read_file(path) : Bytes{};
  return std::string(bytes.begin(), bytes.end());
}

// How many times each line of the reports was printed: for an image's
// name, once a conversion.
std::map<std::string, int> conversions(const std::string& reports) {
  std::map<std::string, int> count;
  std::istringstream in(reports);
  for (std::string line; std::getline(in, line);) ++count[line];
  return count;
}

// A watch started in the working folder on "data", stopped by SIGTERM
// when the test is done with it.
class Watching {
 public:
  Watching(const WorkDir& dir, const std::string& name) : dir_(dir), name_(name) {
    const int out =
        ::open(dir.side_file(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ =
        testing_support::start_mmconv({"--watch", "--report", "data"}, out,
                                      dir.side_file(name + ".err"), testing_support::Program::tree);
    ::close(out);
  }
  ~Watching() {
    if (pid_ > 0) stop(SIGKILL);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  void signal(int signo) const { ::kill(pid_, signo); }

  int stop(int signo) {
    ::kill(pid_, signo);
    const int status = testing_support::wait_for(pid_);
    pid_ = 0;
    return status;
  }
  std::string out() const { return text_of(dir_.side_file(name_ + ".out")); }
  std::string err() const { return text_of(dir_.side_file(name_ + ".err")); }

 private:
  const WorkDir& dir_;
  std::string name_;
  int pid_ = 0;
};

TEST(Watch, FinishedFilesAreConvertedOnce) {
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes big = fixture::image_bytes(one_mib());
  const Bytes other = fixture::image_bytes(fixture::seeds()[4].image);
  const auto copy_of = [](const Bytes& bytes) { return model::convert(bytes).converted; };
  fs::create_directories("data");
  fs::create_directories("outside");
  copy_in("data/there.im", sample);
  Watching watch(dir, "watch");
  ASSERT_TRUE(comes([&] { return holds("SUN_data/there.im", copy_of(sample)); })) << watch.err();

  const struct {
    const char* label;
    std::function<void()> write;
    std::string image;  // as the reports name it
    const Bytes& bytes;
    int conversions = 1;
  } cases[] = {
      {"closed after a write", [&] { copy_in("data/closed.im", sample); }, "data/closed.im",
       sample},
      {"written piece by piece, closed after each",
       [&] {
         for (std::size_t at = 0; at < big.size(); at += 262144) {
           std::ofstream out("data/pieces.im", std::ios::binary | std::ios::app);
           out.write(reinterpret_cast<const char*>(big.data() + at),
                     static_cast<std::streamsize>(std::min<std::size_t>(262144, big.size() - at)));
         }
       },
       "data/pieces.im", big},
      {"its size set first, its pixels later",
       [&] {
         const int fd = ::open("data/sized.im", O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big.size())), 0);
         ::close(fd);
         for (std::size_t at = 0; at < big.size(); at += 262144) {
           const int piece = ::open("data/sized.im", O_WRONLY);
           const std::size_t n = std::min<std::size_t>(262144, big.size() - at);
           ASSERT_EQ(::pwrite(piece, big.data() + at, n, static_cast<off_t>(at)),
                     static_cast<ssize_t>(n));
           ::close(piece);
         }
       },
       "data/sized.im", big,
       0},  // each piece's close can show it whole in size: converted again each time
      {"moved in",
       [&] {
         copy_in("outside/moved.im", sample);
         fs::rename("outside/moved.im", "data/moved.im");
       },
       "data/moved.im", sample},
      {"linked in",
       [&] {
         copy_in("outside/linked.im", sample);
         fs::create_hard_link("outside/linked.im", "data/linked.im");
       },
       "data/linked.im", sample},
      {"made unnamed and linked in before it is closed",
       [&] {
         const int fd = ::open("data", O_TMPFILE | O_WRONLY, 0644);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         ASSERT_EQ(::write(fd, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
         const std::string self = "/proc/self/fd/" + std::to_string(fd);
         ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, "data/unnamed.im", AT_SYMLINK_FOLLOW),
                   0);
         ::close(fd);
       },
       "data/unnamed.im", sample},
      {"made read-only after its last close",
       [&] {
         copy_in("data/read-only.im", big);
         fs::permissions("data/read-only.im",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "data/read-only.im", big},
      {"in a new folder, with files already in it",
       [&] {
         fs::create_directories("data/new/deep");
         copy_in("data/new/deep/first.im", sample);
       },
       "data/new/deep/first.im", sample},
      {"a folder moved in",
       [&] {
         fs::create_directories("outside/folder");
         copy_in("outside/folder/inside.im", sample);
         fs::rename("outside/folder", "data/folder");
       },
       "data/folder/inside.im", sample},
      {"changed after its copy was made", [&] { copy_in("data/there.im", other); }, "data/there.im",
       other, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.write();
    const std::string copy = "SUN_" + c.image;
    EXPECT_TRUE(comes([&] { return holds(copy, copy_of(c.bytes)); })) << watch.err();
  }

  // Held open for writing: looked at when it is made and when its status
  // changes, but converted only once it is closed.
  const int held = ::open("data/held.im", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(held, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
  ::fchmod(held, 0600);
  copy_in("data/after-held.im", sample);
  EXPECT_TRUE(comes([&] { return exists("SUN_data/after-held.im"); }));
  EXPECT_FALSE(exists("SUN_data/held.im"));
  ::close(held);
  EXPECT_TRUE(comes([&] { return holds("SUN_data/held.im", copy_of(sample)); }));

  // A broken image is named, and converted once it is whole.
  copy_in("data/broken.im", Bytes(sample.begin(), sample.begin() + 2000));
  EXPECT_TRUE(comes([&] {
    return watch.err().find("mmconv-tree: data/broken.im: file too short") != std::string::npos;
  }));
  copy_in("data/broken.im", sample);
  EXPECT_TRUE(comes([&] { return holds("SUN_data/broken.im", copy_of(sample)); }));

  // SUN_ and hidden names are left alone.
  copy_in("data/SUN_copy.im", sample);
  copy_in("data/.part.im", sample);
  copy_in("data/last.im", sample);
  // Reported once in place and durable, after every file before it.
  EXPECT_TRUE(comes([&] { return conversions(watch.out())["data/last.im"] == 1; }));
  EXPECT_FALSE(exists("SUN_data/SUN_copy.im"));
  EXPECT_FALSE(exists("SUN_data/.part.im"));

  EXPECT_EQ(watch.stop(SIGINT), 128 + SIGINT);
  std::map<std::string, int> converted = conversions(watch.out());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.conversions != 0) {
      EXPECT_EQ(converted[c.image], c.conversions);
    }
  }
  for (const char* image : {"data/held.im", "data/after-held.im", "data/last.im"})
    EXPECT_EQ(converted[image], 1) << image;
  // Only the sweep's summary and the failures of files not yet whole.
  std::istringstream said(watch.err());
  for (std::string line; std::getline(said, line);) {
    const bool expected = line.rfind("mmconv-tree: 1 converted, 0 up to date, 0 failed", 0) == 0 ||
                          line.rfind("mmconv-tree: data/pieces.im: file too short", 0) == 0 ||
                          line.rfind("mmconv-tree: data/sized.im: file too short", 0) == 0 ||
                          line.rfind("mmconv-tree: data/broken.im: file too short", 0) == 0;
    EXPECT_TRUE(expected) << line;
  }
  for (const auto& entry : fs::recursive_directory_iterator("."))
    EXPECT_NE(entry.path().filename().string().rfind(".mmconv-", 0), 0U) << entry.path();
}

TEST(Watch, OverflowOfTheQueueIsMadeGoodByASweep) {
  // The watch is stopped while files are written, so that the kernel's
  // queue overflows: of 64 events where the limit may be lowered (a watch
  // keeps the limit it started with), else of the default 16384.
  const char* const limit = "/proc/sys/fs/inotify/max_queued_events";
  std::string previous;
  std::ifstream(limit) >> previous;
  const bool lowered = ::geteuid() == 0 && !previous.empty() && std::ofstream(limit) << 64;
  WorkDir dir;
  fs::create_directories("data");
  Watching watch(dir, "overflow");
  const bool started = comes([&] { return !watch.err().empty(); });  // the sweep's summary
  if (lowered) std::ofstream(limit) << previous;
  ASSERT_TRUE(started);
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes copy = model::convert(sample).converted;
  const int files = lowered ? 600 : 9000;
  const auto image = [](int i) {
    return std::string("data/f") + std::to_string(10000 + i) + ".im";
  };
  watch.signal(SIGSTOP);
  for (int i = 0; i < files; ++i) copy_in(image(i), sample);
  watch.signal(SIGCONT);
  // Each file is reported once it is in place and durable.
  EXPECT_TRUE(comes([&] {
    const std::string text = watch.out();
    int reported = text.rfind("data/f", 0) == 0 ? 1 : 0;
    for (std::size_t at = 0; (at = text.find("\ndata/f", at)) != std::string::npos; ++at)
      ++reported;
    return reported >= files;
  })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  for (int i = 0; i < files; ++i) EXPECT_TRUE(holds("SUN_" + image(i), copy)) << image(i);
  EXPECT_NE(watch.err().find("mmconv-tree: the kernel's queue of file events overflowed: "
                             "sweeping every tree again\n"),
            std::string::npos)
      << watch.err();
  std::map<std::string, int> converted = conversions(watch.out());
  for (int i = 0; i < files; ++i) EXPECT_EQ(converted[image(i)], 1) << image(i);
}

TEST(Watch, SignalsStopIt) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    WorkDir dir;
    fs::create_directories("data");
    Watching watch(dir, "signal");
    ASSERT_TRUE(comes([&] { return !watch.err().empty(); }));
    copy_in("data/x.im", fixture::image_bytes(fixture::sample()));
    ASSERT_TRUE(comes([&] { return exists("SUN_data/x.im"); }));
    EXPECT_EQ(watch.stop(signo), 128 + signo);
    for (const auto& entry : fs::recursive_directory_iterator("."))
      EXPECT_NE(entry.path().filename().string().rfind(".mmconv-", 0), 0U) << entry.path();
  }
}

}  // namespace
