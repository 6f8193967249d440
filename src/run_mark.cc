#include "run_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mmconv {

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
  if (system_call(seam, Operation::mark, [&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    fd_ = fd;
    return false;
  }
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

}  // namespace mmconv
