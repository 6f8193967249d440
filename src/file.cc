#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace mmconv {
namespace {

// fstat through the seam, run again when interrupted.
int status(const FaultSeam* seam, int fd, struct stat& st) {
  return system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); });
}

}  // namespace

Time time_of(const timespec& t) { return {std::int64_t{t.tv_sec}, t.tv_nsec}; }

Version version_in(const struct stat& st) {
  return {identity_of(st), st.st_size, time_of(st.st_mtim), time_of(st.st_ctim)};
}

PathAt::PathAt(const std::string& path, const FaultSeam* seam)
    : folder_(AT_FDCWD), name_(path.c_str()) {
  if (path.size() < PATH_MAX) return;
  // Each folder on the way opened from the one before, only to look names
  // up in (O_PATH: no right to read it needed, as for the path itself).
  std::size_t from = 0;
  if (path[0] == '/') {
    from = path.find_first_not_of('/');
    folder_ = system_call(seam, Operation::open,
                          [] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (folder_ < 0) {
      error_ = errno;
      return;
    }
  }
  const std::size_t last = path.find_last_of('/');
  while (from < last) {
    const std::size_t slash = path.find('/', from);
    if (slash > from) {
      const std::string name = path.substr(from, slash - from);
      const int sub = system_call(seam, Operation::open, [&] {
        return ::openat(folder_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      });
      const int error = errno;
      if (folder_ >= 0) ::close(folder_);
      folder_ = sub;
      if (sub < 0) {
        error_ = error;
        return;
      }
    }
    from = slash + 1;
  }
  name_ = path.c_str() + last + 1;
}

PathAt::~PathAt() {
  if (folder_ >= 0) ::close(folder_);
}

bool is_gone(const std::string& path) {
  const PathAt at(path, nullptr);
  if (!at.reached()) return at.error() == ENOENT;
  struct stat st {};
  return ::fstatat(at.folder(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

Failure::Failure(const std::string& what, int error) : Failure(what, std::strerror(error), error) {}

std::string cause_of(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

namespace {

// The length of the UTF-8 sequence that begins at `at` in `text`, or 0
// where none does: overlong forms, surrogates and code points past
// U+10FFFF are none, as their bytes mean nothing but themselves.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // The second byte's range, narrower after the leads that begin an
  // overlong form, a surrogate or a code point too large.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void append_hex(std::string& out, unsigned char byte) {
  const char* const hex = "0123456789abcdef";
  out += {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
}

}  // namespace

std::string escaped(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (const std::size_t length = byte >= 0x80 ? utf8_length(text, at) : 0; length > 0) {
      // U+0080 to U+009F are the C1 controls (U+009B begins a terminal's
      // command, as ESC [ does).
      const bool control = byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
      if (control) {
        for (std::size_t i = at; i < at + length; ++i)
          append_hex(out, static_cast<unsigned char>(text[i]));
      } else {
        out.append(text, at, length);
      }
      at += length;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
      // A byte of 0x80 to 0x9F outside a UTF-8 sequence is a C1 control
      // to a terminal of 8-bit characters.
      append_hex(out, byte);
    } else {
      out += c;
    }
    ++at;
  }
  return out;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    seam_ = other.seam_;
    opened_known_ = other.opened_known_;
    opened_ = other.opened_;
    uncached_ = other.uncached_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::fail(int error) const { throw Failure(name_, error); }

void File::read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (uncached_ != nullptr && !bytes.empty()) {
    const std::function<void()>& uncached = *std::exchange(uncached_, nullptr);
    iovec to{bytes.data(), bytes.size()};
    const ssize_t n = system_call(seam_, Operation::read, [&] {
      return ::preadv2(fd_, &to, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    });
    // EAGAIN: none of it is cached; a short read: not all of it. Any other
    // failure (a file system or kernel without such reads among them) is
    // left to the reads below, which fail where it is the file's.
    const bool waits =
        n < 0 ? errno == EAGAIN : static_cast<std::size_t>(n) < bytes.size() && n > 0;
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    if (waits) uncached();
  }
  while (!bytes.empty()) {
    const ssize_t n = system_call(seam_, Operation::read, [&] {
      return ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    if (n < 0) fail(errno);
    if (n == 0) throw Failure(name_, "unexpected end of file");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = system_call(seam_, Operation::write, [&] {
      return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    if (n < 0) fail(errno);
    if (n == 0) fail(ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t File::size() const {
  if (opened_known_) return static_cast<std::uint64_t>(opened_.size);
  struct stat st {};
  if (status(seam_, fd_, st) != 0) fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Version File::version() const {
  if (opened_known_) return opened_;
  struct stat st {};
  if (status(seam_, fd_, st) != 0) fail(errno);
  return version_in(st);
}

Version version_of(const std::string& name, const FaultSeam* seam) {
  const PathAt at(name, seam);
  if (!at.reached()) throw Failure(name, at.error());
  struct stat st {};
  if (system_call(seam, Operation::status,
                  [&] { return ::fstatat(at.folder(), at.name(), &st, 0); }) != 0)
    throw Failure(name, errno);
  return version_in(st);
}

std::string image_change(const Version& read, const Version& now, const std::string& done) {
  if (now == read) return "";
  Version status_only = now;
  status_only.changed = read.changed;
  if (status_only == read) {
    return "the image file's status changed while it was " + done +
           " (permissions, owner, links or attributes)";
  }
  return "the image file changed while it was " + done;
}

void File::reserve(std::uint64_t size) const {
  if (size < kLargeFile) return;
  if (system_call(seam_, Operation::allocate,
                  [&] { return ::fallocate(fd_, 0, 0, static_cast<off_t>(size)); }) == 0) {
    return;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) fail(errno);
}

void File::advise_sequential(std::uint64_t length) const {
  if (length < kLargeFile) return;
  // Only advice: a refusal changes nothing the conversion relies on.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool File::write_back(std::uint64_t from, std::uint64_t to, bool wait) const {
  const unsigned flags =
      SYNC_FILE_RANGE_WRITE | (wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER : 0);
  if (system_call(seam_, Operation::write_back, [&] {
        return ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                 flags);
      }) == 0) {
    return true;
  }
  // An error found here is not reported again by the final sync, so it
  // counts; only a system without the call is let off.
  if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) return false;
  fail(errno);
}

void File::sync() const {
  if (system_call(seam_, Operation::sync, [&] { return ::fdatasync(fd_); }) != 0) fail(errno);
}

void File::set_modified(const Time& modified) const {
  // The time came from stat, so it fits a time_t. The access time is set
  // too, to now, as a new file has it: some FUSE servers (bindfs) keep no
  // modification time that comes without an access time.
  const timespec times[2] = {{0, UTIME_NOW},
                             {static_cast<time_t>(modified.seconds), modified.nanoseconds}};
  if (system_call(seam_, Operation::times, [&] { return ::futimens(fd_, times); }) != 0)
    fail(errno);
}

void File::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when the seam fails the close, and on
  // Linux even when close is interrupted, so it is never run again.
  int error = seam_ != nullptr && *seam_ ? (*seam_)(Operation::close) : 0;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0 && error != EINTR) fail(error);
}

void check_regular(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) throw Failure(name, EISDIR);
  if (!S_ISREG(st.st_mode)) throw Failure(name, "not a regular file");
}

File open_input(const std::string& name, const FaultSeam* seam) {
  const PathAt at(name, seam);
  if (!at.reached()) throw Failure(name, at.error());
  // Looked at before it is opened: opening a FIFO would wait for a writer.
  struct stat st {};
  if (system_call(seam, Operation::status,
                  [&] { return ::fstatat(at.folder(), at.name(), &st, 0); }) != 0)
    throw Failure(name, errno);
  check_regular(name, st);
  return open_regular(at.folder(), at.name(), name, seam);
}

File open_regular(int folder, const char* at_name, const std::string& name, const FaultSeam* seam) {
  const int fd = system_call(seam, Operation::open,
                             [&] { return ::openat(folder, at_name, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw Failure(name, errno);
  File file(fd, name, seam);
  // The name may have been given to something else in between.
  struct stat st {};
  if (status(seam, fd, st) != 0) throw Failure(name, errno);
  if (!S_ISREG(st.st_mode)) throw Failure(name, "not a regular file");
  file.opened_ = version_in(st);
  file.opened_known_ = true;
  return file;
}

namespace {
// The owner's bits that keep_owner_rights_in_folders took out of the umask.
mode_t g_owner_mask = 0;
}  // namespace

void keep_owner_rights_in_folders() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr mode_t kOwner = S_IRWXU;
    const mode_t mask = ::umask(0);
    ::umask(mask & ~kOwner);
    g_owner_mask = mask & kOwner;
  });
}

mode_t file_mode() { return mode_t{0666} & ~g_owner_mask; }

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) ::close(held);
    }
  }
}

}  // namespace mmconv
