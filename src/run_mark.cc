#include "run_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "converted_file.h"

namespace mmconv {
namespace {

// The byte of the top folder that stands for the converted tree, from the
// identity of the folder that holds it and its name: the same in every run.
off_t byte_of(const Tree& tree) {
  const Identity& in = tree.converted_in;
  const std::string key =
      std::to_string(in.device) + ":" + std::to_string(in.inode) + "/" + tree.converted.name();
  return static_cast<off_t>(name_hash(key) >> 2);  // not negative
}

struct flock lock_of(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

}  // namespace

RunMark::~RunMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunMark::marked_by_another(const Tree& tree, const FaultSeam* seam) {
  if (fd_ >= 0) return false;
  const PathAt at(tree.top, seam);
  if (!at.reached()) return false;
  const int fd = system_call(seam, Operation::mark, [&] {
    return ::openat(at.folder(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct stat st {};
  if (system_call(seam, Operation::mark, [&] { return ::fstat(fd, &st); }) != 0 ||
      identity_of(st) != tree.identity) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  byte_ = byte_of(tree);
  const bool marked = shared(seam);
  struct flock mine = lock_of(F_RDLCK, byte_);
  system_call(seam, Operation::mark, [&] { return ::fcntl(fd_, F_OFD_SETLK, &mine); });
  return marked;
}

bool RunMark::shared(const FaultSeam* seam) const {
  if (fd_ < 0) return false;
  struct flock asked = lock_of(F_WRLCK, byte_);
  return system_call(seam, Operation::mark, [&] { return ::fcntl(fd_, F_OFD_GETLK, &asked); }) ==
             0 &&
         asked.l_type != F_UNLCK;
}

}  // namespace mmconv
