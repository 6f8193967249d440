// Failures that a run meets from outside: signals, unwritable standard
// output, failing file operations and a full disk. Each must end in exit
// status 2 (or death by the signal) with no partial or temporary file, and
// an existing converted file untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "driver.h"
#include "image_fixture.h"
#include "test_support.h"

namespace {

using mmconv::Operation;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mmconv;
using testing_support::WorkDir;
using testing_support::write_file;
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

const std::vector<std::uint8_t> kPrevious(3000, 0x5C);

// A folder holding x.im and an older SUN_x.im.
void prepare(const fixture::Image& image) {
  fixture::write_image("x.im", image);
  write_file("SUN_x.im", kPrevious);
}

void expect_untouched() {
  EXPECT_EQ(list_dir("."), (Names{"x.im", "SUN_x.im"}));
  EXPECT_EQ(read_file("SUN_x.im"), kPrevious);
}

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(Faults, EveryFailingFileOperationLeavesNothingBehind) {
  WorkDir dir;
  const fixture::Image image = several_chunks();
  const char* argv[] = {"mmconv", "x.im", nullptr};
  const struct {
    Operation op;
    const char* name;
    int error;
    std::string message;
  } kinds[] = {
      {Operation::read, "read", EIO, "mmconv: x.im: Input/output error\n"},
      {Operation::write, "write", ENOSPC, "mmconv: SUN_x.im: No space left on device\n"},
      {Operation::close, "close", EIO, ""},  // input or output, whichever fails
      {Operation::rename, "rename", EACCES, "mmconv: SUN_x.im: Permission denied\n"},
  };
  int fault_points = 0;
  for (const auto& kind : kinds) {
    for (bool persistent : {false, true}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(kind.name) + (persistent ? " from call " : " at call ") +
                     std::to_string(k));
        prepare(image);
        int calls = 0;
        const mmconv::FaultSeam seam = [&](Operation op) {
          if (op != kind.op) return 0;
          ++calls;
          return calls == k || (persistent && calls > k) ? kind.error : 0;
        };
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = mmconv::run(2, argv, out, err, &seam);
        const std::string message = contents(err);
        std::fclose(out);
        std::fclose(err);
        if (calls < k) {  // the run finished before call k
          EXPECT_EQ(status, 1);
          EXPECT_GT(k, 1);
          break;
        }
        ++fault_points;
        EXPECT_EQ(status, 2);
        if (!kind.message.empty()) {
          EXPECT_EQ(message, kind.message);
        }
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        expect_untouched();
      }
    }
  }
  // 4 reads, 4 writes, 2 closes and 1 rename, each failed once and for good.
  EXPECT_EQ(fault_points, 22);
}

// Runs the whole program in a child that receives `signo` at the k-th write.
int status_when_signalled_at_write(int signo, int k) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    int writes = 0;
    const mmconv::FaultSeam seam = [&](Operation op) {
      if (op == Operation::write && ++writes == k) ::raise(signo);
      return 0;
    };
    const char* argv[] = {"mmconv", "x.im", nullptr};
    ::_exit(mmconv::main_program(2, argv, &seam));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

TEST(Faults, SignalDuringConversionRemovesTheTemporaryFileAndKills) {
  WorkDir dir;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    for (int k : {1, 2, 4}) {  // the header, a pixel chunk, the last chunk
      SCOPED_TRACE(std::string(strsignal(signo)) + " at write " + std::to_string(k));
      prepare(several_chunks());
      EXPECT_EQ(status_when_signalled_at_write(signo, k), 128 + signo);
      expect_untouched();
    }
  }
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

TEST(Faults, FullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  WorkDir dir;
  fixture::write_image("x.im", several_chunks());
  std::filesystem::create_directory("small");
  if (::mount("tmpfs", "small", "tmpfs", 0, "size=128k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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

}  // namespace
