// mmconv-tree --watch on a folder that writers fill as instruments and
// copying tools do: each finished image converted, once, as the reference
// model converts it; none while it is held open for writing; an overflow of
// the kernel's queue made good by a sweep; a signal ends it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "file.h"
#include "image_fixture.h"
#include "model.h"
#include "test_support.h"
#include "tree_driver.h"
#include "tree_files.h"
#include "writers.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::read_file;
using testing_support::WorkDir;
using testing_support::write_file;
using tree_files::Bytes;
using tree_files::comes;
using tree_files::holds;

// 1 MiB of pixels: four pieces of 256 KiB and a last short one.
fixture::Image one_mib() { return fixture::single_plane(512, 1024); }

// Writes `bytes` to `path` in one go, as cp does.
void copy_in(const std::string& path, const Bytes& bytes) { write_file(path, bytes); }

// Writes `bytes` under a hidden name beside `path` and moves it in whole:
// one event, so that the watch looks at it once. A file copied in gives
// two (its creation, then its close), which a loaded machine may let come
// in two rounds; the second looks at it again and counts it up to date.
void move_in(const std::string& path, const Bytes& bytes) {
  const fs::path to(path);
  std::string hidden = ".";
  hidden += to.filename().string();
  const fs::path from = to.parent_path() / hidden;
  write_file(from, bytes);
  fs::rename(from, to);
}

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

bool watch_summary(const std::string& err) {
  return err.find(" up to date, ") != std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// Whether `line` is a summary line of `counts` ("1 converted, 0 up to
// date, 0 failed"), whatever the time it took.
bool is_summary(const std::string& line, const std::string& counts) {
  return std::regex_match(line, std::regex("mmconv-tree: " + counts + ", [0-9]+\\.[0-9][0-9] s"));
}

// What a watch said on standard error before the summary it says as a
// signal ends it, which must match `counts`.
std::vector<std::string> said_before_the_end(const std::string& err, const std::string& counts) {
  std::vector<std::string> said = lines(err);
  EXPECT_FALSE(said.empty());
  if (said.empty()) return said;
  EXPECT_TRUE(is_summary(said.back(), counts)) << said.back();
  said.pop_back();
  return said;
}

// A watch started in the working folder on "data", stopped by SIGTERM
// when the test is done with it; or a process started by `start` with
// standard error into `err_path`.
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
  Watching(const WorkDir& dir, const std::string& name,
           const std::function<int(const std::string& err_path)>& start)
      : dir_(dir), name_(name), pid_(start(dir.side_file(name + ".err"))) {}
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

  // Whether it has ended by itself; its status into `status`.
  bool ended(int& status) {
    int wstatus = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &wstatus, WNOHANG) != pid_) return pid_ <= 0;
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    pid_ = 0;
    return true;
  }
  // Whether it ends by itself within a minute.
  bool ends(int& status) {
    return comes([&] { return ended(status); });
  }
  // Whether it ends by itself within a minute with status 2, as a watch
  // that cannot go on must.
  testing::AssertionResult gives_up() {
    int status = -1;
    if (!ends(status)) return testing::AssertionFailure() << "still watching: " << err();
    if (status != 2) return testing::AssertionFailure() << "status " << status << ": " << err();
    return testing::AssertionSuccess();
  }

  // Whether the first sweep is done: its summary said.
  bool swept() const {
    return comes([&] { return watch_summary(err()); });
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
      {"made read-only after its last close, once it was converted",
       [&] {
         copy_in("data/read-only.im", big);
         // The chmod moves its status change time, which its copy records:
         // converted again, whether the watch looked before the chmod or
         // not; waited for, it did.
         ASSERT_TRUE(comes([&] { return holds("SUN_data/read-only.im", copy_of(big)); }));
         fs::permissions("data/read-only.im",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "data/read-only.im", big, 2},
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
  // Only the sweep's summary and the failures of files not yet whole, each
  // said once. A file's events may come in two reads (its creation, then
  // its last close, say), and the second finds the copy up to date:
  // the summary may count some.
  const std::string need = std::to_string(big.size());
  std::set<std::string> expected = {
      "mmconv-tree: data/broken.im: file too short: 2000 bytes, its header and pixel block need " +
          std::to_string(sample.size()),
      "mmconv-tree: data/sized.im: header size 0 is below 78, too small for the image fields",
  };
  for (const char* image : {"pieces", "sized"}) {
    expected.insert(std::string("mmconv-tree: data/") + image +
                    ".im: file too short: 0 bytes, an image file holds at least 409");
  }
  for (std::size_t size = 262144; size < big.size(); size += 262144) {
    expected.insert("mmconv-tree: data/pieces.im: file too short: " + std::to_string(size) +
                    " bytes, its header and pixel block need " + need);
  }
  std::map<std::string, int> said;
  for (const std::string& line :
       said_before_the_end(watch.err(), "[0-9]+ converted, [0-9]+ up to date, [0-9]+ failed")) {
    ++said[line];
    EXPECT_TRUE(expected.count(line) != 0 ||
                is_summary(line, "1 converted, 0 up to date, 0 failed"))
        << line;
  }
  for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
  for (const auto& entry : fs::recursive_directory_iterator("."))
    EXPECT_NE(entry.path().filename().string().rfind(".mmconv-", 0), 0U) << entry.path();
}

TEST(Watch, OverflowOfTheQueueIsMadeGoodByASweep) {
  // The watch is stopped while files are written, so that the kernel's
  // queue overflows: each file copied in gives two events (its creation
  // and its close). The limit is the machine's, read and never lowered:
  // a watch that other tests start meanwhile would keep a lowered one.
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 40000) {
    GTEST_SKIP() << "the kernel's queue of file events holds " << limit
                 << " events: too many files to write to overflow it";
  }
  const int files = limit / 2 + 500;
  WorkDir dir;
  fs::create_directories("data");
  Watching watch(dir, "overflow");
  ASSERT_TRUE(comes([&] { return !watch.err().empty(); }));  // the sweep's summary
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes copy = model::convert(sample).converted;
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

// SIGINT and SIGTERM, which ask it to stop, have it say what it converted
// since it began before it ends; others end it as they end any program.
TEST(Watch, SignalsStopIt) {
  const struct {
    int signo;
    const char* last;  // the counts of the last summary said
  } cases[] = {
      {SIGINT, "1 converted, 0 up to date, 0 failed"},
      {SIGTERM, "1 converted, 0 up to date, 0 failed"},
      {SIGHUP, "0 converted, 0 up to date, 0 failed"},  // the sweep's
  };
  for (const auto& [signo, last] : cases) {
    SCOPED_TRACE(strsignal(signo));
    WorkDir dir;
    fs::create_directories("data");
    Watching watch(dir, "signal");
    ASSERT_TRUE(comes([&] { return !watch.err().empty(); }));
    move_in("data/x.im", fixture::image_bytes(fixture::sample()));
    // Reported: counted as converted, in place and durable.
    ASSERT_TRUE(comes([&] { return conversions(watch.out())["data/x.im"] == 1; }));
    EXPECT_EQ(watch.stop(signo), 128 + signo);
    for (const auto& entry : fs::recursive_directory_iterator("."))
      EXPECT_NE(entry.path().filename().string().rfind(".mmconv-", 0), 0U) << entry.path();
    const std::vector<std::string> said = lines(watch.err());
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(is_summary(said.back(), last)) << watch.err();
  }
}

// Gives this process an empty /proc, in a mount namespace of its own, as
// on a system without /proc; false where that cannot be done here.
bool proc_hidden() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// Runs mmconv-tree in a child of the test, with `seam`, standard output
// to /dev/null and standard error into `err_path`; returns its process id.
int start_in_process(const std::vector<std::string>& args, const std::string& err_path,
                     const mmconv::FaultSeam& seam, bool hide_proc = false) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (hide_proc && !proc_hidden()) ::_exit(77);
  const int null = ::open("/dev/null", O_WRONLY);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(null, 1);
  ::dup2(err, 2);
  std::vector<const char*> argv = {"mmconv-tree"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  ::_exit(mmconv::tree_program(static_cast<int>(argv.size() - 1), argv.data(), &seam));
}

TEST(Watch, AQueueThatCannotBeReadEndsTheWatch) {
  // Read once the test has made "unreadable": the read after the next
  // events fails.
  for (const int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    WorkDir dir;
    fs::create_directories("data");
    const mmconv::FaultSeam seam = [error](mmconv::Operation op) {
      return op == mmconv::Operation::watch && exists("unreadable") ? error : 0;
    };
    Watching watch(dir, "unreadable", [&](const std::string& err) {
      return start_in_process({"--watch", "data"}, err, seam);
    });
    ASSERT_TRUE(watch.swept()) << watch.err();
    copy_in("unreadable", {});
    copy_in("data/x.im", fixture::image_bytes(fixture::sample()));
    ASSERT_TRUE(watch.gives_up());
    const std::vector<std::string> said = lines(watch.err());
    ASSERT_EQ(said.size(), 3U) << watch.err();
    EXPECT_TRUE(is_summary(said[0], "0 converted, 0 up to date, 0 failed")) << said[0];
    EXPECT_EQ(said[1], std::string("mmconv-tree: the kernel's queue of file events cannot be "
                                   "read: ") +
                           std::strerror(error));
    EXPECT_TRUE(is_summary(said[2], "0 converted, 0 up to date, 0 failed")) << said[2];
  }
}

TEST(Watch, EachFailureIsSaidOnce) {
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes broken(sample.begin(), sample.begin() + 2000);
  fs::create_directories("data");
  copy_in("data/broken.im", broken);
  copy_in("data/whole.im", sample);
  Watching watch(dir, "once");
  ASSERT_TRUE(watch.swept()) << watch.err();
  // Rounds of the watch that do not touch it, then one that changes it.
  for (const char* image : {"data/first.im", "data/second.im"}) {
    move_in(image, sample);
    ASSERT_TRUE(comes([&] { return conversions(watch.out())[image] == 1; })) << watch.err();
  }
  const std::string failure =
      "mmconv-tree: data/broken.im: file too short: 2000 bytes, its header and pixel block "
      "need 2528";
  copy_in("data/broken.im", broken);  // in place: its close alone is told
  move_in("data/third.im", sample);
  // A round's failures are said as it ends, after its conversions are
  // reported.
  ASSERT_TRUE(comes([&] {
    return conversions(watch.out())["data/third.im"] == 1 && conversions(watch.err())[failure] == 2;
  })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  std::vector<std::string> said =
      said_before_the_end(watch.err(), "4 converted, 0 up to date, 2 failed");
  ASSERT_EQ(said.size(), 3U) << watch.err();
  EXPECT_EQ(said[0], failure);
  EXPECT_TRUE(is_summary(said[1], "1 converted, 0 up to date, 1 failed")) << said[1];
  EXPECT_EQ(said[2], failure);  // changed meanwhile, still broken
}

TEST(Watch, AWriteErrorOnStandardOutputEndsTheWatch) {
  const struct {
    const char* label;
    const char* device;
    int flags;
    const char* cause;
  } cases[] = {
      {"a full disk", "/dev/full", O_WRONLY, "No space left on device"},
      // What a closed standard output becomes: a read-only /dev/null.
      {"closed", "/dev/null", O_RDONLY, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fs::create_directories("data");
    Watching watch(dir, "write-error", [&](const std::string& err) {
      const int out = ::open(c.device, c.flags);
      const int pid = testing_support::start_mmconv({"--watch", "--report", "data"}, out, err,
                                                    testing_support::Program::tree);
      ::close(out);
      return pid;
    });
    ASSERT_TRUE(watch.swept()) << watch.err();
    copy_in("data/x.im", fixture::image_bytes(fixture::sample()));
    ASSERT_TRUE(watch.gives_up());
    const std::vector<std::string> said = lines(watch.err());
    ASSERT_EQ(said.size(), 3U) << watch.err();
    EXPECT_EQ(said[1], std::string("mmconv-tree: write error: ") + c.cause);
    EXPECT_TRUE(is_summary(said[2], "1 converted, 0 up to date, 0 failed")) << said[2];
  }
}

TEST(Watch, ConvertedFoldersAreLookedUpAgain) {
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes copy = model::convert(sample).converted;
  fs::create_directories("data/sub");
  copy_in("data/a.im", sample);
  copy_in("data/sub/a.im", sample);
  Watching watch(dir, "again");
  ASSERT_TRUE(watch.swept()) << watch.err();
  ASSERT_TRUE(holds("SUN_data/sub/a.im", copy));
  const struct {
    const char* label;
    std::function<void()> change;
    const char* image;
    const char* not_there;
  } cases[] = {
      {"the converted tree moved away", [] { fs::rename("SUN_data", "SUN_data.old"); }, "data/b.im",
       "SUN_data.old/b.im"},
      {"the converted tree removed", [] { fs::remove_all("SUN_data"); }, "data/c.im", ""},
      {"a converted folder removed", [] { fs::remove_all("SUN_data/sub"); }, "data/sub/d.im", ""},
      {"a converted folder moved away", [] { fs::rename("SUN_data/sub", "SUN_data/sub.old"); },
       "data/sub/e.im", "SUN_data/sub.old/e.im"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    move_in(c.image, sample);
    EXPECT_TRUE(comes([&] { return holds(std::string("SUN_") + c.image, copy); })) << watch.err();
    if (*c.not_there != '\0') {
      EXPECT_FALSE(exists(c.not_there));
    }
  }
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  const std::vector<std::string> said =
      said_before_the_end(watch.err(), "[0-9]+ converted, 0 up to date, 0 failed");
  ASSERT_EQ(said.size(), 1U) << watch.err();
}

TEST(Watch, ATreeWhoseFolderCannotBeWatchedEndsTheWatch) {
  // A subfolder that cannot be watched fails, and the rest is watched; a
  // tree's own folder that cannot be watched ends the watch, which would
  // never hear of the tree.
  const struct {
    const char* label;
    int fails;  // the call of the watching thread that fails: the first adds the top
    bool ends;
    const char* said;
  } cases[] = {
      {"the tree's folder", 1, true,
       "mmconv-tree: data: cannot be watched: the limit on watched folders is reached (sysctl "
       "fs.inotify.max_user_watches)"},
      {"a subfolder", 2, false,
       "mmconv-tree: data/sub: cannot be watched: the limit on watched folders is reached (sysctl "
       "fs.inotify.max_user_watches)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fs::create_directories("data/sub");
    // The kernel's queue is read on a thread of its own through the same
    // seam: only the calls of the thread that made the watch count.
    std::atomic<bool> made{false};
    std::thread::id maker;
    int calls = 0;  // of the maker
    const mmconv::FaultSeam seam = [&](mmconv::Operation op) {
      if (op != mmconv::Operation::watch) return 0;
      if (!made) {  // the queue made, before its thread starts
        maker = std::this_thread::get_id();
        made = true;
        return 0;
      }
      if (std::this_thread::get_id() != maker) return 0;
      return ++calls == c.fails ? ENOSPC : 0;
    };
    Watching watch(dir, "unwatched", [&](const std::string& err) {
      return start_in_process({"--watch", "data"}, err, seam);
    });
    if (c.ends) {
      ASSERT_TRUE(watch.gives_up());
      EXPECT_EQ(lines(watch.err()), std::vector<std::string>{c.said});
      continue;
    }
    ASSERT_TRUE(watch.swept()) << watch.err();
    move_in("data/a.im", fixture::image_bytes(fixture::sample()));
    EXPECT_TRUE(comes([] { return exists("SUN_data/a.im"); })) << watch.err();
    EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
    // The failure, then the first sweep's summary.
    const std::vector<std::string> said =
        said_before_the_end(watch.err(), "[01] converted, 0 up to date, 1 failed");
    ASSERT_EQ(said.size(), 2U) << watch.err();
    EXPECT_EQ(said[0], c.said);
    EXPECT_TRUE(is_summary(said[1], "0 converted, 0 up to date, 1 failed")) << said[1];
  }
}

TEST(Watch, ATreeWhoseFolderIsLostEndsTheWatch) {
  const struct {
    const char* label;
    std::function<void()> lose;
    const char* sweep;  // what the watch says it saw
  } cases[] = {
      {"moved away", [] { fs::rename("data", "data.away"); }, "a watched folder was moved"},
      {"removed", [] { fs::remove_all("data"); }, "the folder data was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fs::create_directories("data/sub");
    Watching watch(dir, "lost");
    ASSERT_TRUE(watch.swept()) << watch.err();
    c.lose();
    ASSERT_TRUE(watch.gives_up());
    const std::vector<std::string> said = lines(watch.err());
    ASSERT_EQ(said.size(), 4U) << watch.err();
    EXPECT_EQ(said[1], std::string("mmconv-tree: ") + c.sweep + ": sweeping every tree again");
    EXPECT_EQ(said[2], "mmconv-tree: data: can no longer be watched: No such file or directory");
    EXPECT_TRUE(is_summary(said[3], "0 converted, 0 up to date, 0 failed")) << said[3];
  }
}

TEST(Watch, ATreeFolderMadeAgainIsWatchedOrEndsTheWatch) {
  // Made again before the watch looks: watched as it is then; after: the
  // watch ends. Never up and deaf.
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  fs::create_directories("data");
  Watching watch(dir, "remade");
  ASSERT_TRUE(watch.swept()) << watch.err();
  fs::remove_all("data");
  fs::create_directories("data");
  copy_in("data/x.im", sample);
  int status = -1;
  EXPECT_TRUE(comes([&] {
    return holds("SUN_data/x.im", model::convert(sample).converted) ||
           (watch.ended(status) && status == 2);
  })) << watch.err();
}

TEST(Watch, AWatchOfConvertedTreesAloneEndsAtOnce) {
  // As a glob gives them: there is nothing to wait for.
  WorkDir dir;
  fs::create_directories("SUN_data");
  Watching watch(dir, "converted", [](const std::string& err_path) {
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int pid = testing_support::start_mmconv({"--watch", "SUN_data/"}, out, err_path,
                                                  testing_support::Program::tree);
    ::close(out);
    return pid;
  });
  ASSERT_TRUE(watch.gives_up());
  EXPECT_EQ(watch.err(),
            "mmconv-tree: SUN_data/: a converted tree (its name begins with SUN_): not converted\n"
            "mmconv-tree: --watch: no tree to watch: each DIR is a converted tree\n");
}

TEST(Writers, AWriterThatCannotBeRuledOutIsTakenAsOne) {
  WorkDir dir;
  write_file("x.im", fixture::image_bytes(fixture::sample()));
  const struct {
    const char* label;
    int held;         // the access mode of another descriptor of the file, or -1
    int lease_error;  // how the lease is refused, or 0
    int proc_error;   // how opening /proc fails, or 0
    bool busy;
  } cases[] = {
      {"no other descriptor, the lease granted", -1, 0, 0, false},
      {"held for writing, the lease granted", O_WRONLY, 0, 0, true},
      {"held for writing, the lease refused to another user", O_WRONLY, EACCES, 0, true},
      {"held for reading and writing, no leases on the file system", O_RDWR, EINVAL, 0, true},
      {"held for reading only, the lease granted", O_RDONLY, 0, 0, false},
      {"no other descriptor, the lease refused and /proc unreadable", -1, EACCES, EACCES, true},
  };
  // Ruling a writer out without the lease needs every process's open files
  // in sight, which the watch run as nobody in a process namespace below
  // shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int held = c.held < 0 ? -1 : ::open("x.im", c.held);
    const mmconv::File image = mmconv::open_input("x.im", nullptr);
    bool proc_opened = false;
    const mmconv::FaultSeam seam = [&](mmconv::Operation op) {
      if (op == mmconv::Operation::lease) return c.lease_error;
      if (op != mmconv::Operation::open || proc_opened) return 0;
      proc_opened = true;  // the first open is that of /proc
      return c.proc_error;
    };
    EXPECT_EQ(mmconv::held_for_writing(image, &seam), c.busy);
    if (held >= 0) ::close(held);
  }
}

// Why a watch cannot be run as nobody here, or "": nobody may then enter
// the working folder.
std::string why_not_as_nobody(const WorkDir& dir) {
  if (::geteuid() != 0) return "runs the watch as nobody: needs root";
  if (!std::string_view(MMCONV_EMULATOR).empty()) return "not through an emulator";
  const int probe = testing_support::start_as_nobody({"--version"}, dir.side_file("probe"));
  if (probe == 0 || testing_support::wait_for(probe) != 0)
    return "cannot run the built mmconv-tree as nobody: " + text_of(dir.side_file("probe"));
  fs::permissions(".", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return "";
}

TEST(Watch, AWatchByAnotherUserWaitsForTheWriter) {
  WorkDir dir;
  if (const std::string why = why_not_as_nobody(dir); !why.empty()) GTEST_SKIP() << why;
  // The image is root's, held open for writing by root, whole; nobody may
  // make the converted tree beside it. Nobody cannot take a lease on it,
  // nor see root's open files: the writer cannot be ruled out.
  fs::create_directories("area/data");
  ASSERT_EQ(::chown("area", 65534, 65534), 0) << std::strerror(errno);
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const int held = ::open("area/data/held.im", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(held, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
  Watching watch(dir, "nobody", [&](const std::string& err) {
    return testing_support::start_as_nobody({"--watch", "area/data"}, err, held);
  });
  // The first sweep looked at it, and left it.
  ASSERT_TRUE(watch.swept()) << watch.err();
  EXPECT_FALSE(exists("area/SUN_data/held.im"));
  const std::vector<std::string> said = lines(watch.err());
  ASSERT_EQ(said.size(), 1U) << watch.err();
  EXPECT_TRUE(is_summary(said[0], "0 converted, 0 up to date, 0 failed")) << said[0];
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  ::close(held);
}

TEST(Watch, NamesThatAreNoImagesInAFolderThatCannotBeSearchedAreNoFailures) {
  // Its names can be read, not looked at: as in a run, a name that is no
  // image's is nothing to convert, nor to fail.
  WorkDir dir;
  if (const std::string why = why_not_as_nobody(dir); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories("area/data/shut");
  ASSERT_EQ(::chown("area", 65534, 65534), 0) << std::strerror(errno);
  ASSERT_EQ(::chown("area/data", 65534, 65534), 0) << std::strerror(errno);
  fs::permissions("area/data/shut",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  Watching watch(dir, "shut", [&](const std::string& err) {
    return testing_support::start_as_nobody({"--watch", "area/data"}, err);
  });
  ASSERT_TRUE(watch.swept()) << watch.err();
  write_file("area/data/shut/notes.txt", Bytes{'x'});
  write_file("area/data/shut/run.im.part", Bytes{'x'});
  // Nobody's own image, which it may take a lease on.
  write_file("area/after.im", fixture::image_bytes(fixture::sample()));
  ASSERT_EQ(::chown("area/after.im", 65534, 65534), 0) << std::strerror(errno);
  fs::rename("area/after.im", "area/data/after.im");
  ASSERT_TRUE(comes([] { return exists("area/SUN_data/after.im"); })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  // A copy is in place before its name is known durable, and counted only
  // then: the signal may come between.
  const std::vector<std::string> said =
      said_before_the_end(watch.err(), "[01] converted, 0 up to date, 0 failed");
  EXPECT_EQ(said.size(), 1U) << watch.err();  // the first sweep's summary
}

TEST(Watch, WithoutProcEveryFolderIsWatched) {
  // Where /proc is missing the folders are watched by their paths: those
  // of the first sweep and those made later.
#ifdef MMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs root";
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  std::fflush(nullptr);
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(proc_hidden() ? 0 : 77);
  if (testing_support::wait_for(probe) != 0) GTEST_SKIP() << "no mount namespace here";
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  const Bytes copy = model::convert(sample).converted;
  fs::create_directories("data/sub");
  Watching watch(dir, "no-proc", [&](const std::string& err) {
    return start_in_process({"--watch", "data"}, err, nullptr, true);
  });
  ASSERT_TRUE(watch.swept()) << watch.err();
  move_in("data/a.im", sample);
  move_in("data/sub/b.im", sample);
  fs::create_directories("data/later");
  move_in("data/later/c.im", sample);
  for (const char* image : {"data/a.im", "data/sub/b.im", "data/later/c.im"}) {
    EXPECT_TRUE(comes([&] { return holds(std::string("SUN_") + image, copy); }))
        << image << ": " << watch.err();
  }
  // A copy is in place before its name is known durable, and counted only
  // then: the signal may come between.
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(said_before_the_end(watch.err(), "[0-3] converted, 0 up to date, 0 failed").size(), 1U)
      << watch.err();
}

TEST(Watch, ANameThatLeadsNowhereIsNamedAsFailed) {
  // As a run names them: links that lead nowhere, or round in a loop.
  WorkDir dir;
  fs::create_directories("data");
  Watching watch(dir, "nowhere");
  ASSERT_TRUE(watch.swept()) << watch.err();
  ASSERT_EQ(::symlink("nowhere", "data/dangling.im"), 0);
  ASSERT_EQ(::symlink("loop.im", "data/loop.im"), 0);
  const std::set<std::string> failed = {
      "mmconv-tree: data/dangling.im: No such file or directory",
      "mmconv-tree: data/loop.im: Too many levels of symbolic links"};
  const auto failures = [&] {
    std::set<std::string> said;
    for (const std::string& line : lines(watch.err()))
      if (failed.count(line) != 0) said.insert(line);
    return said;
  };
  EXPECT_TRUE(comes([&] { return failures() == failed; })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  said_before_the_end(watch.err(), "0 converted, 0 up to date, 2 failed");
}

TEST(Watch, ASecondPathToAWatchedFolderIsNotEntered) {
  // As a run does not enter it: a link to a watched folder would convert
  // each image finished there twice, once under each path.
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  fs::create_directories("data/d/deep");
  Watching watch(dir, "alias");
  ASSERT_TRUE(watch.swept()) << watch.err();
  ASSERT_EQ(::symlink("d", "data/alias"), 0);
  const std::string note =
      "mmconv-tree: data/alias: not entered: the folder data/d, walked already";
  ASSERT_TRUE(comes([&] { return watch.err().find(note) != std::string::npos; })) << watch.err();
  // Told again by its own path, it is walked again with the folders below
  // it, with nothing said.
  fs::permissions("data/d", fs::perms::owner_all);
  move_in("data/d/late.im", sample);
  move_in("data/d/deep/later.im", sample);
  EXPECT_TRUE(comes([] { return exists("SUN_data/d/late.im"); })) << watch.err();
  EXPECT_TRUE(comes([] { return exists("SUN_data/d/deep/later.im"); })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(exists("SUN_data/alias"));
  const std::vector<std::string> said =
      said_before_the_end(watch.err(), "[0-2] converted, 0 up to date, 0 failed");
  ASSERT_EQ(said.size(), 2U) << watch.err();
  EXPECT_EQ(said[1], note);
}

TEST(Watch, ASmallLimitOnTheStackIsNoFault) {
  // Threads are given the limit on the main thread's stack (ulimit -s) as
  // their stack unless told otherwise; the watch's reader needs more than
  // the 32 KiB that are enough for the main thread.
#ifdef MMCONV_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs a larger stack";
#endif
  if (!std::string_view(MMCONV_EMULATOR).empty()) GTEST_SKIP() << "not through an emulator";
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  fs::create_directories("data");
  Watching watch(dir, "stack", [&](const std::string& err) {
    std::vector<std::string> words = {"prlimit", "--stack=32768"};
    for (const std::string& word : testing_support::command(testing_support::Program::tree))
      words.push_back(word);
    words.insert(words.end(), {"--watch", "data"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return testing_support::start(words, &actions);
  });
  ASSERT_TRUE(watch.swept()) << watch.err();
  move_in("data/a.im", sample);
  EXPECT_TRUE(comes([&] { return holds("SUN_data/a.im", model::convert(sample).converted); }))
      << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(said_before_the_end(watch.err(), "[01] converted, 0 up to date, 0 failed").size(), 1U)
      << watch.err();
}

TEST(Watch, AnImageRemovedWhileItIsConvertedIsDroppedQuietly) {
  WorkDir dir;
  const Bytes sample = fixture::image_bytes(fixture::sample());
  fs::create_directories("data");
  // The image is removed at its first read, which goes on from the
  // descriptor.
  const mmconv::FaultSeam seam = [](mmconv::Operation op) {
    if (op == mmconv::Operation::read && exists("data/doomed.im") && !exists("removed")) {
      ::unlink("data/doomed.im");
      write_file("removed", {});
    }
    return 0;
  };
  Watching watch(dir, "gone", [&](const std::string& err) {
    return start_in_process({"--watch", "data"}, err, seam);
  });
  ASSERT_TRUE(watch.swept()) << watch.err();
  move_in("data/doomed.im", sample);
  move_in("data/after.im", sample);
  ASSERT_TRUE(comes([&] { return exists("SUN_data/after.im"); })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
  if (!exists("removed")) GTEST_SKIP() << "the batch does not read the images through the seam";
  EXPECT_FALSE(exists("SUN_data/doomed.im"));
  const std::vector<std::string> said =
      said_before_the_end(watch.err(), "[01] converted, 0 up to date, 0 failed");
  ASSERT_EQ(said.size(), 1U) << watch.err();
}

}  // namespace
