#include "writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace mmconv {
namespace {

// A lease is asked for only to learn whether anyone writes the file; were a
// writer to open it in that instant, the notice comes as this signal,
// which is ignored by default.
constexpr int kLeaseSignal = SIGURG;

enum class Writer { found, none, unknown };

Writer by_lease(int fd, const FaultSeam* seam) {
  const auto lease = [&](int command, int arg) {
    return system_call(seam, Operation::lease, [&] { return ::fcntl(fd, command, arg); });
  };
  if (lease(F_SETSIG, kLeaseSignal) != 0) return Writer::unknown;
  if (lease(F_SETLEASE, F_RDLCK) == 0) {
    lease(F_SETLEASE, F_UNLCK);
    return Writer::none;
  }
  return errno == EAGAIN ? Writer::found : Writer::unknown;
}

// A process or a descriptor that ended while it was looked at.
bool ended(int error) { return error == ENOENT || error == ESRCH; }

// Whether the descriptor `name` in the folder /proc/PID/fdinfo, open as
// `fdinfo`, was opened for writing.
Writer opened_for_writing(int fdinfo, const char* name, const FaultSeam* seam) {
  const int fd = system_call(seam, Operation::open,
                             [&] { return ::openat(fdinfo, name, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return ended(errno) ? Writer::none : Writer::unknown;
  char text[4096];
  const ssize_t n =
      system_call(seam, Operation::read, [&] { return ::read(fd, text, sizeof text - 1); });
  ::close(fd);
  if (n < 0) return ended(errno) ? Writer::none : Writer::unknown;
  text[n] = '\0';
  // "pos:\t0\nflags:\t0100002\n...", the flags in octal.
  const char* const flags = std::strstr(text, "flags:");
  if (flags == nullptr) return Writer::unknown;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) != O_RDONLY ? Writer::found : Writer::none;
}

// Whether the process whose folder in /proc is `pid` holds `file` open for
// writing.
Writer process_writes(int proc, const char* pid, const Identity& file, const FaultSeam* seam) {
  const auto open_folder = [&](const std::string& name) {
    return system_call(seam, Operation::open, [&] {
      return ::openat(proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
  };
  const int fds = open_folder(std::string(pid) + "/fd");
  if (fds < 0) return ended(errno) ? Writer::none : Writer::unknown;
  DIR* const dir = ::fdopendir(fds);
  if (dir == nullptr) {
    ::close(fds);
    return Writer::unknown;
  }
  Writer writer = Writer::none;
  int fdinfo = -1;
  for (;;) {
    errno = 0;
    const dirent* const entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && !ended(errno) && writer == Writer::none) writer = Writer::unknown;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (system_call(seam, Operation::status,
                    [&] { return ::fstatat(fds, entry->d_name, &st, 0); }) != 0) {
      if (!ended(errno)) writer = Writer::unknown;
      continue;
    }
    if (st.st_dev != file.device || st.st_ino != file.inode || !S_ISREG(st.st_mode)) continue;
    if (fdinfo < 0) fdinfo = open_folder(std::string(pid) + "/fdinfo");
    if (fdinfo < 0) {
      writer = ended(errno) ? Writer::none : Writer::unknown;
      break;
    }
    const Writer this_one = opened_for_writing(fdinfo, entry->d_name, seam);
    if (this_one == Writer::found) {
      writer = Writer::found;
      break;
    }
    if (this_one == Writer::unknown) writer = Writer::unknown;
  }
  if (fdinfo >= 0) ::close(fdinfo);
  ::closedir(dir);
  return writer;
}

// Whether this process's namespace of processes is the first one, which
// holds every process: one within it does not see those outside (its
// status names the process in each namespace it is in).
bool sees_every_namespace(int proc, const FaultSeam* seam) {
  const int fd = system_call(seam, Operation::open,
                             [&] { return ::openat(proc, "self/status", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = system_call(seam, Operation::read,
                                   [&] { return ::read(fd, buffer, sizeof buffer); })) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "NSpid:\t4711\n", or "NSpid:\t4711\t12\n" in a namespace within.
  const std::size_t at = text.find("\nNSpid:");
  if (at == std::string::npos) return false;
  const std::size_t end = text.find('\n', at + 1);
  std::istringstream fields(text.substr(at + 7, end == std::string::npos ? end : end - at - 7));
  int namespaces = 0;
  for (std::string pid; fields >> pid;) ++namespaces;
  return namespaces == 1;
}

// Whether some process in /proc holds `file` open for writing.
Writer by_open_files(const Identity& file, const FaultSeam* seam) {
  const int proc = system_call(seam, Operation::open,
                               [] { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (proc < 0) return Writer::unknown;
  // Process 1 is in every namespace of processes: where it cannot be
  // seen, /proc hides the processes of other users (hidepid).
  struct stat init {};
  if (::fstatat(proc, "1", &init, 0) != 0 || !sees_every_namespace(proc, seam)) {
    ::close(proc);
    return Writer::unknown;
  }
  DIR* const dir = ::fdopendir(proc);
  if (dir == nullptr) {
    ::close(proc);
    return Writer::unknown;
  }
  Writer writer = Writer::none;
  for (;;) {
    errno = 0;
    const dirent* const entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) writer = Writer::unknown;
      break;
    }
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    writer = process_writes(proc, entry->d_name, file, seam);
    if (writer != Writer::none) break;
  }
  ::closedir(dir);
  return writer;
}

}  // namespace

bool held_for_writing(const File& image, const FaultSeam* seam) {
  const Writer writer = by_lease(image.descriptor(), seam);
  if (writer != Writer::unknown) return writer == Writer::found;
  struct stat st {};
  if (::fstat(image.descriptor(), &st) != 0) return true;
  return by_open_files(identity_of(st), seam) != Writer::none;
}

}  // namespace mmconv
