#include "quick_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace mmconv {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Status change times as coarse as this and finer than a second are FAT's,
// whose modification times come in steps of 2 seconds.
constexpr std::int64_t kFatChanges = kSecond / 100;

void put(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The coarsest step that `t` is a whole number of, in nanoseconds: 2
// seconds, 1 second, or a power of ten down to 1 nanosecond.
std::int64_t step_of(const Time& t) {
  if (t.nanoseconds == 0) return t.seconds % 2 == 0 ? 2 * kSecond : kSecond;
  std::int64_t step = kSecond / 10;
  while (step > 1 && t.nanoseconds % step != 0) step /= 10;
  return step;
}

using Stored = std::array<std::uint8_t, kRecordWithLengthSize + 1>;

// Since Linux 6.13 an attribute is read by a name in a folder open as a
// descriptor (getxattrat), which costs a fraction of a path through /proc;
// a system without it, or one that forbids it, says so once and is asked
// through /proc from then on. The number is the same on these processors.
#if defined(SYS_getxattrat)
constexpr long kGetXattrAt = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv)
constexpr long kGetXattrAt = 464;
#else
constexpr long kGetXattrAt = -1;  // none: ENOSYS
#endif
struct XattrArgs {
  std::uint64_t value;  // where the value goes
  std::uint32_t size;   // its room
  std::uint32_t flags;  // 0
};
std::atomic<bool> g_by_name_in_folder{true};

std::uint64_t get(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | at[i];
  return value;
}

// The record of the copy `name` in the folder open as `folder`, read into
// `stored`: its length, or -1 and errno. By its name in the folder, or
// through /proc, it takes one call; without either the copy is opened.
ssize_t read_record(int folder, const std::string& name, Stored& stored, const FaultSeam* seam) {
  ssize_t length = -1;
  if (g_by_name_in_folder) {
    length = system_call(seam, Operation::record, [&] {
      XattrArgs args{reinterpret_cast<std::uintptr_t>(stored.data()),
                     static_cast<std::uint32_t>(stored.size()), 0};
      return ::syscall(kGetXattrAt, folder, name.c_str(), AT_SYMLINK_NOFOLLOW, kRecordAttribute,
                       &args, sizeof args);
    });
    if (length < 0 && (errno == ENOSYS || errno == EPERM)) g_by_name_in_folder = false;
  }
  if (!g_by_name_in_folder) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    length = system_call(seam, Operation::record, [&] {
      return ::lgetxattr(path.c_str(), kRecordAttribute, stored.data(), stored.size());
    });
  }
  if (length >= 0 || (errno != ENOENT && errno != ENOTDIR)) return length;
  const int fd = system_call(seam, Operation::open, [&] {
    return ::openat(folder, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return -1;
  const ssize_t read = system_call(seam, Operation::record, [&] {
    return ::fgetxattr(fd, kRecordAttribute, stored.data(), stored.size());
  });
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

// Whether the copy `name` in the folder open as `folder`, `size` bytes
// long, records that it was made from `image`, and its length then: true
// or false where that decides, or, where the record leaves the length to
// the image's header (a first 40 bytes alone, or a file system that keeps
// no record), whether `converted_length` gives `size`.
bool records(int folder, const std::string& name, std::uint64_t size, const Version& image,
             const std::function<std::uint64_t()>& converted_length, const FaultSeam* seam) {
  Stored stored{};
  const ssize_t length = read_record(folder, name, stored, seam);
  if (length < 0) return errno == ENOTSUP && converted_length() == size;
  const auto expected = record_of(image);
  if (static_cast<std::size_t>(length) < kRecordSize ||
      !std::equal(expected.begin(), expected.end(), stored.begin()))
    return false;
  if (static_cast<std::size_t>(length) == kRecordWithLengthSize)
    return get(&stored[kRecordSize], 8) == size;
  return static_cast<std::size_t>(length) == kRecordSize && converted_length() == size;
}

}  // namespace

std::array<std::uint8_t, kRecordSize> record_of(const Version& image) {
  std::array<std::uint8_t, kRecordSize> record{};
  put(&record[0], image.identity.inode, 8);
  put(&record[8], static_cast<std::uint64_t>(image.size), 8);
  put(&record[16], static_cast<std::uint64_t>(image.modified.seconds), 8);
  put(&record[24], static_cast<std::uint64_t>(image.modified.nanoseconds), 4);
  put(&record[28], static_cast<std::uint64_t>(image.changed.seconds), 8);
  put(&record[36], static_cast<std::uint64_t>(image.changed.nanoseconds), 4);
  return record;
}

std::array<std::uint8_t, kRecordWithLengthSize> record_of(const Version& image,
                                                          std::uint64_t length) {
  std::array<std::uint8_t, kRecordWithLengthSize> record{};
  const auto first = record_of(image);
  std::copy(first.begin(), first.end(), record.begin());
  put(&record[kRecordSize], length, 8);
  return record;
}

bool same_time(const Time& copy, const Time& copy_changed, const Time& image) {
  if (copy == image) return true;
  // The step of the file system's own time bounds the step of the copy's.
  // FAT keeps its status change times in steps of 10 ms, and none at all
  // once the file is read again from the disk: it shows its modification
  // time then.
  const std::int64_t changes = step_of(copy_changed);
  std::int64_t most = changes;
  if (copy_changed == copy || (changes >= kFatChanges && changes < kSecond)) {
    most = 2 * kSecond;
  } else if (changes >= kSecond) {
    most = kSecond;
  }
  const std::int64_t step = std::min(step_of(copy), most);
  // Cut down or rounded to the step, the image's time is less than a step
  // from the copy's. The difference of the seconds is taken unsigned, where
  // it cannot overflow.
  const Time& earlier = std::min(copy, image);
  const Time& later = std::max(copy, image);
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(later.seconds) - static_cast<std::uint64_t>(earlier.seconds);
  if (seconds > 2) return false;
  const std::int64_t gap =
      static_cast<std::int64_t>(seconds) * kSecond + later.nanoseconds - earlier.nanoseconds;
  return gap < step;
}

bool copy_is_up_to_date(int folder, const std::string& name, const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam) {
  TargetStatus copy;
  if (system_call(seam, Operation::status, [&] {
        return ::fstatat(folder, name.c_str(), &copy.status, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    copy.error = errno;
  return copy_is_up_to_date(folder, name, copy, image, converted_length, seam);
}

bool copy_is_up_to_date(int folder, const std::string& name, const TargetStatus& copy,
                        const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam) {
  const struct stat& st = copy.status;
  if (copy.error != 0 || !S_ISREG(st.st_mode) ||
      !same_time(time_of(st.st_mtim), time_of(st.st_ctim), image.modified))
    return false;
  return records(folder, name, static_cast<std::uint64_t>(st.st_size), image, converted_length,
                 seam);
}

bool is_whole_copy_of(int fd, const Version& image, const FaultSeam* seam) {
  struct stat st {};
  if (system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); }) != 0 ||
      !S_ISREG(st.st_mode) || identity_of(st) == image.identity ||
      !same_time(time_of(st.st_mtim), time_of(st.st_ctim), image.modified))
    return false;
  Stored stored{};
  const ssize_t length = system_call(seam, Operation::record, [&] {
    return ::fgetxattr(fd, kRecordAttribute, stored.data(), stored.size());
  });
  const auto expected = record_of(image, static_cast<std::uint64_t>(st.st_size));
  return length == static_cast<ssize_t>(expected.size()) &&
         std::equal(expected.begin(), expected.end(), stored.begin());
}

bool reads_records_by_name() { return g_by_name_in_folder; }

void stamp_copy(ConvertedFile& copy, const Version& image, std::uint64_t length,
                const FaultSeam* seam) {
  const int fd = copy.descriptor();
  const auto record = record_of(image, length);
  const auto set = [&] {
    return system_call(seam, Operation::record, [&] {
      return ::fsetxattr(fd, kRecordAttribute, record.data(), record.size(), 0);
    });
  };
  int result = set();
  bool unrecorded = false;  // the copy goes without its record, on purpose
  struct stat st {};
  if (result != 0 && errno == EACCES &&
      system_call(nullptr, Operation::status, [&] { return ::fstat(fd, &st); }) == 0 &&
      (st.st_mode & S_IWUSR) == 0) {
    // A user attribute needs write permission on the file itself, which a
    // umask such as 0222 leaves out: the owner's is lent for the moment.
    // Where the file system refuses to lend it (EPERM), the copy goes
    // without its record: the next run, finding none, converts it again.
    const mode_t mode = st.st_mode & 07777;
    const auto change_mode = [&](mode_t to) {
      return system_call(seam, Operation::record, [&] { return ::fchmod(fd, to); });
    };
    if (change_mode(mode | S_IWUSR) != 0) {
      if (errno != EPERM) throw Failure(copy.target(), errno);
      unrecorded = true;
    } else {
      result = set();
      const int error = errno;
      if (change_mode(mode) != 0) throw Failure(copy.target(), errno);
      errno = error;
    }
  }
  if (result != 0 && !unrecorded && errno != ENOTSUP) throw Failure(copy.target(), errno);
  copy.set_modified(image.modified);
}

}  // namespace mmconv
