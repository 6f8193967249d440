#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace mmconv {
namespace {

volatile std::sig_atomic_t g_signal = 0;

void note_signal(int signo) { g_signal = signo; }

std::string reason(int error) { return std::strerror(error); }

// The errno the seam asks `op` to fail with, or 0.
int injected(const FaultSeam* seam, Operation op) { return seam && *seam ? (*seam)(op) : 0; }

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    seam_ = other.seam_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::fail(int error) const { throw Failure(name_, reason(error)); }

void File::read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    if (int error = injected(seam_, Operation::read)) fail(error);
    ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) throw Failure(name_, "unexpected end of file");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    if (int error = injected(seam_, Operation::write)) fail(error);
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) fail(ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  if (pending_signal() != 0) throw Interrupted{};
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::reserve(std::uint64_t size) const {
  if (size == 0) return;
  if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINTR) fail(errno);
}

void File::advise_sequential() const {
  // Only advice: a refusal changes nothing the conversion relies on.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void File::close() {
  if (fd_ < 0) return;
  int error = injected(seam_, Operation::close);
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when the seam fails the close.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) fail(error);
}

File open_input(const std::string& name, const FaultSeam* seam) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Failure(name, reason(errno));
  File file(fd, name, seam);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Failure(name, reason(errno));
  if (S_ISDIR(st.st_mode)) throw Failure(name, reason(EISDIR));
  if (!S_ISREG(st.st_mode)) throw Failure(name, "not a regular file");
  return file;
}

File create_beside(const std::string& target, std::string& temp_name, const FaultSeam* seam) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // A short enough stem keeps the hidden name within the file name limit.
  const std::string stem = target.substr(dir.size(), 200);
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::uint64_t seed =
      static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string suffix;
    for (std::uint64_t bits = seed >> 16; suffix.size() < 6; bits /= 36)
      suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[bits % 36];
    temp_name = dir;
    temp_name.append(".").append(stem).append(".").append(suffix);
    int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return File(fd, target, seam);
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temp_name.clear();
  throw Failure(target, reason(error));
}

void rename_file(const std::string& from, const std::string& to, const FaultSeam* seam) {
  int error = injected(seam, Operation::rename);
  if (error == 0 && std::rename(from.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) throw Failure(to, reason(error));
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    sigaction(signo, &action, &previous);
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (previous.sa_handler == SIG_IGN) sigaction(signo, &previous, nullptr);
  }
}

int pending_signal() { return g_signal; }

}  // namespace mmconv
