// Positioned file access that reports every failure.
//
// Every read and write names an absolute position, so the converter never
// depends on a file offset. A failure throws `Failure`, whose message names
// the file and the system's reason.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace mmconv {

// A failed run: the message names the file (or "write error") and the cause.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& what, const std::string& cause)
      : std::runtime_error(what + ": " + cause) {}
};

// Thrown when SIGINT, SIGTERM or SIGHUP arrived during the run.
struct Interrupted {};

enum class Operation { read, write, close, rename };

// Test seam: called before every read, write, close and rename of a file.
// Returning an errno value makes that operation fail with it; 0 lets it run.
using FaultSeam = std::function<int(Operation)>;

class File {
 public:
  File() = default;
  File(int fd, std::string name, const FaultSeam* seam)
      : fd_(fd), name_(std::move(name)), seam_(seam) {}
  File(File&& other) noexcept { *this = std::move(other); }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Fills `bytes` from `offset` on; the end of the file before that is a
  // failure.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  std::uint64_t size() const;
  // Allocates the file's first `size` bytes, which read as zero until
  // written: a full disk shows at once, and the writes that follow need not
  // allocate. A file system that cannot preallocate is not a failure.
  void reserve(std::uint64_t size) const;
  // Tells the kernel the file will be read once from start to end.
  void advise_sequential() const;
  void close();
  const std::string& name() const { return name_; }

 private:
  [[noreturn]] void fail(int error) const;

  int fd_ = -1;
  std::string name_;
  const FaultSeam* seam_ = nullptr;
};

// Opens an existing regular file for reading.
File open_input(const std::string& name, const FaultSeam* seam);

// Creates a new file next to `target` under a fresh hidden name with the
// permissions a new file gets (0666 less the umask); returns it and its name.
File create_beside(const std::string& target, std::string& temp_name, const FaultSeam* seam);

void rename_file(const std::string& from, const std::string& to, const FaultSeam* seam);

// Signal handling: SIGINT, SIGTERM and SIGHUP are noted, not acted on, so
// the run can clean up; each write then throws `Interrupted`.
void catch_interrupts();
int pending_signal();

}  // namespace mmconv
