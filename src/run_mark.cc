#include "run_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mmconv {
namespace {

// The lock of the first byte: `type` as a read lock is taken, or as a
// write lock is asked whether another's read lock stands in its way.
struct flock first_byte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

}  // namespace

RunMark::~RunMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunMark::taken_by_another(const std::string& top, const Identity& identity,
                               const FaultSeam* seam) {
  if (fd_ >= 0) return false;
  const PathAt at(top, seam);
  if (!at.reached()) return false;
  const int fd = system_call(seam, Operation::mark, [&] {
    return ::openat(at.folder(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct stat st {};
  if (system_call(seam, Operation::mark, [&] { return ::fstat(fd, &st); }) != 0 ||
      identity_of(st) != identity) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // Without it the others do not see this run, which changes only how
  // deep their pipelines run.
  struct flock present = first_byte(F_RDLCK);
  system_call(seam, Operation::mark, [&] { return ::fcntl(fd_, F_OFD_SETLK, &present); });
  return system_call(seam, Operation::mark, [&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0 &&
         errno == EWOULDBLOCK;
}

bool RunMark::shared(const FaultSeam* seam) const {
  if (fd_ < 0) return false;
  struct flock asked = first_byte(F_WRLCK);
  return system_call(seam, Operation::mark, [&] { return ::fcntl(fd_, F_OFD_GETLK, &asked); }) ==
             0 &&
         asked.l_type != F_UNLCK;
}

}  // namespace mmconv
