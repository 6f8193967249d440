// Failures that a run meets from outside: failing system calls, signals and
// kills, a full or failing disk, unwritable or blocked standard output,
// paths that lead back to the image file. Each must end in exit status 2
// (or death by the signal) with no partial or temporary file, and an
// existing converted file untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>
#include <thread>

#include "driver.h"
#include "image_fixture.h"
#include "model.h"
#include "test_support.h"

// The pixel chunk is the converter's one over-aligned allocation: this
// test binary can refuse those, as a process out of memory would.
namespace {
std::atomic<bool> g_refuse_aligned_allocations{false};
}  // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
  void* memory = nullptr;
  if (g_refuse_aligned_allocations ||
      ::posix_memalign(&memory, static_cast<std::size_t>(alignment), size) != 0) {
    throw std::bad_alloc();
  }
  return memory;
}
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using mmconv::Operation;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mmconv;
using testing_support::WorkDir;
using testing_support::write_file;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;

// Three planes of 300 x 300 pixels: 540,000 bytes, three chunks.
fixture::Image several_chunks() {
  fixture::Image image = fixture::sample();
  image.mass_count_field = 1;
  image.names = {"Cu63"};
  image.width = 300;
  image.height = 300;
  return image;
}

// 20 MiB of pixels: write-back is started and awaited along the way.
fixture::Image twenty_mib() { return fixture::single_plane(1024, 10240); }

const Bytes kPrevious(3000, 0x5C);

// A folder holding x.im and an older SUN_x.im.
void prepare(const fixture::Image& image) {
  fixture::write_image("x.im", image);
  write_file("SUN_x.im", kPrevious);
}

// The same with the image the sweeps use: three chunks, or, where
// write-back is the point, the large image (made once).
void prepare_for_sweep(bool large) {
  static const Bytes large_image = fixture::image_bytes(twenty_mib());
  if (large) {
    write_file("x.im", large_image);
    write_file("SUN_x.im", kPrevious);
  } else {
    prepare(several_chunks());
  }
}

void expect_untouched() {
  EXPECT_EQ(list_dir("."), (Names{"x.im", "SUN_x.im"}));
  EXPECT_EQ(read_file("SUN_x.im"), kPrevious);
}

void expect_converted() {
  EXPECT_EQ(list_dir("."), (Names{"x.im", "SUN_x.im"}));
  EXPECT_TRUE(read_file("SUN_x.im") == model::convert(read_file("x.im")).converted);
}

bool unnamed_files_work() {
  const int fd = ::open(".", O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The two ways the converted file is made: unnamed where the file system
// allows, or under a hidden name.
enum class Mode { unnamed, hidden };

const char* mode_name(Mode mode) { return mode == Mode::unnamed ? "unnamed" : "hidden"; }

// `seam`, in `mode`: the hidden mode refuses unnamed files as a file system
// without them does.
mmconv::FaultSeam in_mode(Mode mode, mmconv::FaultSeam seam) {
  return [mode, seam = std::move(seam)](Operation op) {
    if (mode == Mode::hidden && op == Operation::create_unnamed) return EOPNOTSUPP;
    return seam(op);
  };
}

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

struct InProcess {
  int status = -1;
  std::string err;
};

// `run` on x.im in this process, with `seam`.
InProcess run_with(const mmconv::FaultSeam& seam, const char* argument = "x.im") {
  const char* argv[] = {"mmconv", argument, nullptr};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  InProcess result;
  result.status = mmconv::run(2, argv, out, err, &seam);
  result.err = contents(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

// Fails the k-th call of `op` with `error`, and every later one when
// `persistent`; counts the calls in `calls`.
mmconv::FaultSeam failing(Operation op, int error, int k, bool persistent, int& calls) {
  return [op, error, k, persistent, &calls](Operation called) {
    if (called != op) return 0;
    ++calls;
    return calls == k || (persistent && calls > k) ? error : 0;
  };
}

TEST(Faults, EveryFailingSystemCallLeavesNothingBehind) {
  WorkDir dir;
  const struct {
    Operation op;
    const char* name;
    int error;
    std::string message;  // "" where it depends on the call that fails
    bool large;           // write-back is started only on a large file
  } kinds[] = {
      {Operation::open, "open", EACCES, "", false},
      {Operation::create_unnamed, "create unnamed", EACCES, "mmconv: SUN_x.im: Permission denied\n",
       false},
      {Operation::status, "status", EIO, "", false},
      {Operation::read, "read", EIO, "mmconv: x.im: Input/output error\n", false},
      {Operation::report, "report", EIO, "mmconv: write error: Input/output error\n", false},
      {Operation::allocate, "allocate", ENOSPC, "mmconv: SUN_x.im: No space left on device\n",
       true},  // a small file is not preallocated
      {Operation::write, "write", ENOSPC, "mmconv: SUN_x.im: No space left on device\n", false},
      {Operation::write_back, "write-back", EIO, "mmconv: SUN_x.im: Input/output error\n", true},
      {Operation::sync, "sync", EIO, "mmconv: SUN_x.im: Input/output error\n", false},
      {Operation::link, "link", EIO, "mmconv: SUN_x.im: Input/output error\n", false},
      {Operation::close, "close", EIO, "", false},  // input or output, whichever fails
      {Operation::rename, "rename", EACCES, "mmconv: SUN_x.im: Permission denied\n", false},
  };
  for (Mode mode : {Mode::unnamed, Mode::hidden}) {
    for (const auto& kind : kinds) {
      const bool unnamed_only = kind.op == Operation::create_unnamed || kind.op == Operation::link;
      if (mode == Mode::hidden && unnamed_only) continue;
      for (bool persistent : {false, true}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE(std::string(mode_name(mode)) + ", " + kind.name +
                       (persistent ? " from call " : " at call ") + std::to_string(k));
          prepare_for_sweep(kind.large);
          int calls = 0;
          const InProcess outcome =
              run_with(in_mode(mode, failing(kind.op, kind.error, k, persistent, calls)));
          if (calls < k) {  // the run finished before call k
            EXPECT_EQ(outcome.status, 1);
            EXPECT_GT(k, 1);
            break;
          }
          EXPECT_EQ(outcome.status, 2);
          if (!kind.message.empty()) {
            EXPECT_EQ(outcome.err, kind.message);
          }
          EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
          expect_untouched();
        }
      }
    }
  }
}

TEST(Faults, InterruptedSystemCallsAreRunAgain) {
  // Compared with a run that nothing interrupts; the large image's is not
  // worth the model's time.
  WorkDir dir;
  const auto clean_run = [](bool large) {
    prepare_for_sweep(large);
    EXPECT_EQ(run_with(nullptr).status, 1);
    return read_file("SUN_x.im");
  };
  const Bytes small = clean_run(false), large = clean_run(true);
  for (Mode mode : {Mode::unnamed, Mode::hidden}) {
    for (Operation op : {Operation::open, Operation::create_unnamed, Operation::status,
                         Operation::read, Operation::report, Operation::allocate, Operation::write,
                         Operation::write_back, Operation::sync, Operation::link, Operation::close,
                         Operation::rename, Operation::sync_folder}) {
      const bool is_large = op == Operation::write_back;
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(mode_name(mode)) + ", operation " +
                     std::to_string(static_cast<int>(op)) + " at call " + std::to_string(k));
        prepare_for_sweep(is_large);
        int calls = 0;
        const InProcess outcome = run_with(in_mode(mode, failing(op, EINTR, k, false, calls)));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_EQ(list_dir("."), (Names{"x.im", "SUN_x.im"}));
        EXPECT_TRUE(read_file("SUN_x.im") == (is_large ? large : small));
        if (calls < k) break;
      }
    }
  }
}

TEST(Faults, FolderThatCannotBeSyncedIsReported) {
  // The file is in place and complete; only its name may not survive a crash.
  WorkDir dir;
  prepare(several_chunks());
  int calls = 0;
  const InProcess outcome = run_with(failing(Operation::sync_folder, EIO, 1, false, calls));
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "mmconv: SUN_x.im: in place, but its folder could not be made durable: "
            "Input/output error\n");
  expect_converted();
}

TEST(Faults, HiddenNameThatCannotBeRemovedIsReported) {
  WorkDir dir;
  prepare(several_chunks());
  int writes = 0;
  const InProcess outcome = run_with(in_mode(Mode::hidden, [&](Operation op) {
    if (op == Operation::write && ++writes == 2) return ENOSPC;
    return op == Operation::remove ? EACCES : 0;
  }));
  EXPECT_EQ(outcome.status, 2);
  // The hidden name ends in 6 random characters.
  const std::string first = "mmconv: SUN_x.im: No space left on device\n";
  const std::string hidden = "mmconv: .mmconv-SUN_x.im.";
  const std::string rest = ": cannot remove the temporary file: Permission denied\n";
  ASSERT_EQ(outcome.err.size(), first.size() + hidden.size() + 6 + rest.size()) << outcome.err;
  EXPECT_EQ(outcome.err.substr(0, first.size() + hidden.size()), first + hidden);
  EXPECT_EQ(outcome.err.substr(first.size() + hidden.size() + 6), rest);
}

// Runs the whole program in a child, in `mode`, that receives `signo` at the
// k-th call of `op`: raised by itself, or sent by another process.
int status_when_signalled(int signo, Operation op, int k, Mode mode, bool sent = false) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    int calls = 0;
    const mmconv::FaultSeam seam = in_mode(mode, [&](Operation called) {
      if (called != op || ++calls != k) return 0;
      if (!sent) {
        ::raise(signo);
      } else if (::fork() == 0) {
        ::kill(::getppid(), signo);
        ::_exit(0);
      } else {
        for (;;) ::pause();  // until the signal ends the process
      }
      return 0;
    });
    const char* argv[] = {"mmconv", "x.im", nullptr};
    ::_exit(mmconv::main_program(2, argv, &seam));
  }
  return testing_support::wait_for(pid);
}

TEST(Faults, SignalsThatEndTheProcessLeaveNothing) {
  WorkDir dir;
  const struct {
    int signo;
    Operation op;
    int k;
  } cases[] = {
      {SIGINT, Operation::write, 1},  {SIGINT, Operation::write, 2},
      {SIGINT, Operation::write, 4},  {SIGINT, Operation::sync, 1},
      {SIGINT, Operation::close, 2},  {SIGTERM, Operation::write, 2},
      {SIGHUP, Operation::write, 2},  {SIGQUIT, Operation::write, 2},
      {SIGPIPE, Operation::write, 2}, {SIGUSR1, Operation::write, 2},
      {SIGUSR2, Operation::write, 2}, {SIGALRM, Operation::write, 2},
      {SIGXCPU, Operation::write, 2}, {SIGVTALRM, Operation::write, 2},
      {SIGPROF, Operation::write, 2}, {SIGRTMIN, Operation::write, 2},
  };
  for (Mode mode : {Mode::unnamed, Mode::hidden}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", " + strsignal(c.signo) + " at call " +
                   std::to_string(c.k) + " of operation " + std::to_string(static_cast<int>(c.op)));
      prepare(several_chunks());
      EXPECT_EQ(status_when_signalled(c.signo, c.op, c.k, mode), 128 + c.signo);
      expect_untouched();
    }
  }
}

TEST(Faults, FaultSignalsSentByAnotherProcessLeaveNothing) {
  // Those that a fault raises only ask the run to end when another
  // process sends them.
  if (!std::string_view(MMCONV_EMULATOR).empty())
    GTEST_SKIP() << "qemu-user can take these for faults of its own";
  for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT}) {
    SCOPED_TRACE(std::string(strsignal(signo)) + " sent by another process");
    WorkDir dir;
    prepare(several_chunks());
    EXPECT_EQ(status_when_signalled(signo, Operation::write, 2, Mode::hidden, true), 128 + signo);
    expect_untouched();
  }
}

TEST(Faults, KillLeavesNothingWhereFilesCanBeUnnamed) {
  WorkDir dir;
  if (!unnamed_files_work()) GTEST_SKIP() << "no O_TMPFILE in " << dir.path();
  const struct {
    Operation op;
    int k;
  } points[] = {
      {Operation::write, 1}, {Operation::write, 2}, {Operation::write, 4}, {Operation::sync, 1}};
  for (const auto& point : points) {
    SCOPED_TRACE("SIGKILL at call " + std::to_string(point.k) + " of operation " +
                 std::to_string(static_cast<int>(point.op)));
    prepare(several_chunks());
    EXPECT_EQ(status_when_signalled(SIGKILL, point.op, point.k, Mode::unnamed), 128 + SIGKILL);
    expect_untouched();
  }
}

TEST(Faults, FileSizeLimitIsAFailure) {
  WorkDir dir;
  prepare(several_chunks());
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  const rlimit small{100000, previous.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto outcome = run_mmconv(dir, {"x.im"});
  ::setrlimit(RLIMIT_FSIZE, &previous);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "mmconv: SUN_x.im: File too large\n");
  expect_untouched();
}

TEST(Faults, SignalWhileTheReportIsBlocked) {
  WorkDir dir;
  prepare(several_chunks());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Fill the pipe, so that the very first line blocks.
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(pipe_fds[1], F_SETFL, 0);
  const int pid = testing_support::start_mmconv({"x.im"}, pipe_fds[1], dir.side_file("stderr"));
  ::close(pipe_fds[1]);
  // Wait until it is stuck in the write.
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(wchan);
    std::string where;
    in >> where;
    if (where.find("pipe_write") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGINT);
  int wstatus = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &wstatus, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "still blocked 10 s after SIGINT";
  }
  ::close(pipe_fds[0]);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT);
  EXPECT_EQ(read_file(dir.side_file("stderr")), Bytes{});
  expect_untouched();
}

TEST(Faults, ConvertedFileThatWouldReplaceTheImage) {
  namespace fs = std::filesystem;
  const struct {
    const char* label;
    void (*setup)();
    const char* argument;
    const char* image;  // the file that must stay as it was
  } cases[] = {
      {"a path that leads back",
       [] {
         fs::create_directory("a");
         fs::create_directory("SUN_a");
         fixture::write_image("x.im", fixture::sample());
       },
       "a/../x.im", "x.im"},
      {"a converted folder linked to the image's",
       [] {
         fs::create_directory("data");
         fixture::write_image("data/a.im", fixture::sample());
         fs::create_directory_symlink("data", "SUN_data");
       },
       "data/a.im", "data/a.im"},
      {"an image linked to its converted name",
       [] {
         fixture::write_image("SUN_x.im", fixture::sample());
         fs::create_symlink("SUN_x.im", "x.im");
       },
       "x.im", "SUN_x.im"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    c.setup();
    const auto outcome = run_mmconv(dir, {c.argument});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, std::string("mmconv: SUN_") + c.argument +
                               ": would replace the image file " + c.argument + " itself\n");
    EXPECT_EQ(read_file(c.image), fixture::image_bytes(fixture::sample()));
  }

  // The target becomes the image file while the conversion runs.
  WorkDir dir;
  prepare(several_chunks());
  const InProcess outcome = run_with([](Operation op) {
    if (op == Operation::sync) {
      fs::remove("SUN_x.im");
      fs::create_hard_link("x.im", "SUN_x.im");
    }
    return 0;
  });
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "mmconv: SUN_x.im: would replace the image file x.im itself\n");
  EXPECT_EQ(read_file("x.im"), fixture::image_bytes(several_chunks()));
  EXPECT_EQ(list_dir("."), (Names{"x.im", "SUN_x.im"}));
}

TEST(Faults, ImageThatChangesDuringTheRunIsAFailure) {
  // Bytes read before the change and after it may belong to no version of
  // the image at all; a writer may be changing it yet.
  namespace fs = std::filesystem;
  const Bytes other = [] {
    fixture::Image image = several_chunks();
    image.raster_field = 1234;  // same size, other bytes
    return fixture::image_bytes(image);
  }();
  const std::string changed = "mmconv: x.im: the image file changed while it was converted\n";
  const std::string status_changed =
      "mmconv: x.im: the image file's status changed while it was converted (permissions, "
      "owner, links or attributes)\n";
  const struct {
    const char* label;
    Operation op;  // the change comes just before the first call of op
    void (*change)(const Bytes& other);
    const std::string& err;
  } cases[] = {
      {"overwritten in place, between two reads", Operation::read,
       [](const Bytes& bytes) {
         std::FILE* f = std::fopen("x.im", "r+b");
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
       },
       changed},
      {"overwritten in place, after the last read", Operation::sync,
       [](const Bytes& bytes) {
         std::FILE* f = std::fopen("x.im", "r+b");
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
       },
       changed},
      {"replaced by another file", Operation::sync,
       [](const Bytes& bytes) {
         write_file("x.new", bytes);
         fs::rename("x.new", "x.im");
       },
       changed},
      {"grown", Operation::sync,
       [](const Bytes&) {
         std::FILE* f = std::fopen("x.im", "ab");
         std::fputc(0, f);
         std::fclose(f);
       },
       changed},
      {"made read-only", Operation::sync,
       [](const Bytes&) {
         fs::permissions("x.im", fs::perms::owner_write, fs::perm_options::remove);
       },
       status_changed},
      {"given a second name", Operation::sync,
       [](const Bytes&) { fs::create_hard_link("x.im", "x.link"); }, status_changed},
  };
  WorkDir dir;
  for (Mode mode : {Mode::unnamed, Mode::hidden}) {
    for (bool existing : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mode_name(mode)) + ", " + (existing ? "existing" : "new") +
                     " converted file, " + c.label);
        prepare(several_chunks());
        if (!existing) std::filesystem::remove("SUN_x.im");
        int calls = 0;
        const InProcess outcome = run_with(in_mode(mode, [&](Operation op) {
          // The first read takes the header, the second the first pixels.
          if (op == c.op && ++calls == (c.op == Operation::read ? 2 : 1)) c.change(other);
          return 0;
        }));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, c.err);
        fs::remove("x.link");
        fs::permissions("x.im", fs::perms::owner_write, fs::perm_options::add);
        if (existing) {
          expect_untouched();
        } else {
          EXPECT_EQ(list_dir("."), (Names{"x.im"}));
        }
      }
    }
  }
}

TEST(Faults, NewConvertedFileIsNamedInOneStep) {
  // An unnamed file is linked to a free name directly: a failure up to the
  // link leaves nothing, and a name taken meanwhile is replaced as usual.
  WorkDir dir;
  if (!unnamed_files_work()) GTEST_SKIP() << "no O_TMPFILE in " << dir.path();
  for (Operation op : {Operation::sync, Operation::link}) {
    SCOPED_TRACE("operation " + std::to_string(static_cast<int>(op)) + " fails");
    fixture::write_image("x.im", several_chunks());
    int calls = 0;
    const InProcess outcome = run_with(failing(op, EIO, 1, true, calls));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "mmconv: SUN_x.im: Input/output error\n");
    EXPECT_EQ(list_dir("."), (Names{"x.im"}));
  }
  int links = 0;
  const InProcess outcome = run_with([&](Operation op) {
    if (op == Operation::link && ++links == 1) write_file("SUN_x.im", kPrevious);
    return 0;
  });
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(links, 2);  // the free name, then a hidden one
  expect_converted();
}

TEST(Faults, AppendOnlyFolderKeepsNoHiddenFile) {
  // Names can be added to such a folder, never removed or renamed: a new
  // file can be linked in, but nothing can be replaced, and a hidden name
  // would stay for good.
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder append-only needs root";
  WorkDir dir;
  fixture::write_image("x.im", several_chunks());
  const Bytes expected = model::convert(read_file("x.im")).converted;
  const bool unnamed = unnamed_files_work();
  for (Mode mode : {Mode::unnamed, Mode::hidden}) {
    for (bool existing : {false, true}) {
      if (mode == Mode::unnamed && !unnamed) continue;
      SCOPED_TRACE(std::string(mode_name(mode)) + (existing ? ", existing" : ", new") +
                   " converted file");
      // ../x.im converted from inside out lands in out/SUN_.., the
      // append-only folder.
      fs::create_directories("out/SUN_..");
      if (existing) write_file("out/SUN_../x.im", kPrevious);
      if (!testing_support::set_flag("out/SUN_..", FS_APPEND_FL, true))
        GTEST_SKIP() << "no append-only folders here";
      fs::current_path("out");
      const InProcess outcome = run_with(in_mode(mode, [](Operation) { return 0; }), "../x.im");
      fs::current_path(dir.path());
      const Names names = list_dir("out/SUN_..");
      const Bytes after = names.empty() ? Bytes{} : read_file("out/SUN_../x.im");
      testing_support::set_flag("out/SUN_..", FS_APPEND_FL, false);
      fs::remove_all("out");
      if (mode == Mode::unnamed && !existing) {
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_TRUE(after == expected);
      } else {
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err,
                  "mmconv: SUN_../x.im: its folder is append-only, so no file there can be "
                  "replaced or renamed\n");
        EXPECT_EQ(after, existing ? kPrevious : Bytes{});
      }
      EXPECT_EQ(names, existing || outcome.status == 1 ? Names{"x.im"} : Names{});
    }
  }
}

TEST(Faults, TargetsThatCannotBeReplacedAreRefusedBeforeConverting) {
  const std::string long_name = std::string(251, 'n') + ".im";  // 258 bytes with SUN_
  const struct {
    const char* label;
    std::string argument;
    std::string err;
  } cases[] = {
      {"a folder", "x.im", "mmconv: SUN_x.im: Is a directory\n"},
      {"a name too long", long_name, "mmconv: SUN_" + long_name + ": File name too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fixture::write_image(c.argument, several_chunks());
    std::filesystem::create_directory("SUN_x.im");
    int writes = 0;
    const InProcess outcome = run_with(
        [&](Operation op) {
          writes += op == Operation::write ? 1 : 0;
          return 0;
        },
        c.argument.c_str());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(list_dir("."), (Names{c.argument, "SUN_x.im"}));
  }
}

TEST(Faults, PathNearTheLengthLimit) {
  // 4088 bytes of argument, 4092 of converted file name: a longer temporary
  // name beside it would pass the limit of 4095.
  WorkDir dir;
  std::string folder;
  for (int i = 0; i < 16; ++i) folder += std::string(250, 'p') + "/";
  folder += std::string(67, 'q');
  const std::string argument = folder + "/x.im";
  ASSERT_EQ(argument.size(), 4088u);
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories("SUN_" + folder);
  fixture::write_image(argument, fixture::sample());
  const auto outcome = run_mmconv(dir, {argument});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_TRUE(read_file("SUN_" + argument) == model::convert(read_file(argument)).converted);
}

TEST(Faults, MessagesStayOnOneLineAndSayNothingToTheTerminal) {
  const struct {
    const char* name;
    const char* said;
  } cases[] = {
      {"a\nb\x01\\.im", "a\\nb\\x01\\\\.im"},
      {"\x1b[2J\x7f.im", "\\x1b[2J\\x7f.im"},
      // C1 controls: U+009B in UTF-8, and 0x9B alone as 8-bit terminals
      // take it; the same byte within a UTF-8 character stays ("\u00db").
      {"\xc2\x9b"
       "2J.im",
       "\\xc2\\x9b"
       "2J.im"},
      {"\x9b"
       "2J\x85.im",
       "\\x9b"
       "2J\\x85.im"},
      {"\xc3\x9b\xe9t\xc3\xa9.im", "\xc3\x9b\xe9t\xc3\xa9.im"},
      // Nor in what only looks like UTF-8: overlong forms of ESC, a
      // surrogate, a code point past U+10FFFF; "\u4e2d" and "\U0001f600" are.
      {"\xe0\x80\x9b[1\xf0\x80\x80\x9b.im", "\xe0\\x80\\x9b[1\xf0\\x80\\x80\\x9b.im"},
      {"\xed\xa0\x80\xf4\x90\x80\x80.im", "\xed\xa0\\x80\xf4\\x90\\x80\\x80.im"},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80.im", "\xe4\xb8\xad\xf0\x9f\x98\x80.im"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    WorkDir dir;
    const auto outcome = run_mmconv(dir, {c.name});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, std::string(c.name) + "\n");  // the echo is the argument as typed
    EXPECT_EQ(outcome.err, "mmconv: " + std::string(c.said) + ": No such file or directory\n");
  }
}

TEST(Faults, OutOfMemory) {
  WorkDir dir;
  prepare(fixture::sample());
  g_refuse_aligned_allocations = true;
  // On a thread of its own: each thread keeps the chunk it allocated.
  InProcess outcome;
  std::thread([&] { outcome = run_with(nullptr); }).join();
  g_refuse_aligned_allocations = false;
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "mmconv: x.im: out of memory\n");
  expect_untouched();
}

TEST(Faults, ImageFileUnderALeaseIsWaitedFor) {
  WorkDir dir;
  prepare(several_chunks());
  // A write lease: the holder is told when another process opens the file,
  // and that open waits until the lease is given up.
  const int held = ::open("x.im", O_WRONLY);
  ASSERT_GE(held, 0);
  const auto previous_sigio = std::signal(SIGIO, SIG_IGN);
  if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
    ::close(held);
    std::signal(SIGIO, previous_sigio);
    GTEST_SKIP() << "no lease here: " << std::strerror(errno);
  }
  const int null = ::open("/dev/null", O_WRONLY);
  const int pid = testing_support::start_mmconv({"x.im"}, null, dir.side_file("stderr"));
  ::close(null);
  for (int i = 0; i < 500 && ::fcntl(held, F_GETLEASE) == F_WRLCK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  std::signal(SIGIO, previous_sigio);
  EXPECT_EQ(testing_support::wait_for(pid), 1);
  EXPECT_EQ(read_file(dir.side_file("stderr")), Bytes{});
  expect_converted();
}

TEST(Faults, UnwritableReportIsAFailure) {
  WorkDir dir;
  const struct {
    const char* label;
    std::string stdout_path;
    std::string err;
  } cases[] = {
      {"full", "/dev/full", "mmconv: write error: No space left on device\n"},
      {"closed", testing_support::kClosed, "mmconv: write error: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    prepare(fixture::sample());
    const auto outcome = run_mmconv(dir, {"x.im"}, c.stdout_path);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, c.err);
    expect_untouched();
  }
}

// Mounts a tmpfs of `size` on `folder`, or says why not.
std::string mount_tmpfs(const char* folder, const char* size) {
  if (::geteuid() != 0) return "mounting needs root";
  std::filesystem::create_directory(folder);
  if (::mount("tmpfs", folder, "tmpfs", 0, size) != 0)
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  return "";
}

TEST(Faults, FullDisk) {
  WorkDir dir;
  fixture::write_image("x.im", several_chunks());
  if (const std::string why = mount_tmpfs("small", "size=128k"); !why.empty()) GTEST_SKIP() << why;
  // Converting ../x.im from inside the tmpfs writes SUN_../x.im there.
  std::filesystem::current_path("small");
  std::filesystem::create_directory("SUN_..");
  write_file("SUN_../x.im", kPrevious);
  const auto outcome = run_mmconv(dir, {"../x.im"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "mmconv: SUN_../x.im: No space left on device\n");
  EXPECT_EQ(list_dir("SUN_.."), (Names{"x.im"}));
  EXPECT_EQ(read_file("SUN_../x.im"), kPrevious);
  std::filesystem::current_path(dir.path());
  ::umount2("small", MNT_DETACH);
}

TEST(Faults, WriteBackErrorIsAFailure) {
  // An ext4 file system in a 64 MiB file on a 6 MiB tmpfs: writes succeed
  // into the page cache and fail only when written back.
  WorkDir dir;
  fixture::Image image = twenty_mib();
  image.height = 16384;  // 32 MiB
  fixture::write_image("x.im", image);
  if (const std::string why = mount_tmpfs("small", "size=6m"); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directory("disk");
  const int made = std::system(
      "truncate -s 64M small/ext4 && mkfs.ext4 -q -F small/ext4 >/dev/null 2>&1 && "
      "mount -o loop small/ext4 disk 2>/dev/null");
  if (made != 0) {
    ::umount2("small", MNT_DETACH);
    GTEST_SKIP() << "cannot mount an ext4 file system from a loop device here";
  }
  std::filesystem::current_path("disk");
  std::filesystem::create_directory("SUN_..");
  write_file("SUN_../x.im", kPrevious);
  ::sync();
  const auto outcome = run_mmconv(dir, {"../x.im"});
  const Bytes after = read_file("SUN_../x.im");
  const Names names = list_dir("SUN_..");
  std::filesystem::current_path(dir.path());
  ::umount2("disk", MNT_DETACH);
  ::umount2("small", MNT_DETACH);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.starts_with("mmconv: SUN_../x.im: ")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(names, (Names{"x.im"}));
  EXPECT_EQ(after, kPrevious);
}

}  // namespace
