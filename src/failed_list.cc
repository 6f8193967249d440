/*
 * Checks that a list of paths can be put in place, and replaces the file with such a list. Each of
 * the two opens the folder once and then reaches names through that descriptor, so a folder
 * renamed meanwhile does not divert it. The check changes nothing and keeps no result: the write
 * opens the folder afresh and reports its own errors.
 */
#include "failed_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>

#include "converted_file.h"
#include "output.h"
#include "signals.h"
#include "walk.h"

namespace mmconv {
namespace {

constexpr const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
  static std::mt19937_64 state{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  std::string suffix;
  // Takes base-36 digits, lowest first, until there are six; the size ends the loop, so a small
  // number is padded with "a": 38 gives "cbaaaa".
  for (std::uint64_t bits = state(); suffix.size() < 6; bits /= 36) suffix += kLetters[bits % 36];
  return suffix;
}

// The folder of `path` open, and its last name.
struct Place {
  explicit Place(const std::string& path) {
    std::string holder;
    std::tie(holder, name) = split_path(path);
    folder = ::open(holder.empty() ? "." : holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw Failure(path, errno);
  }
  ~Place() { ::close(folder); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  int folder = -1;
  std::string name;
};

}  // namespace

void check_list_place(const std::string& path) {
  const Place place(path);
  if (place.name.empty()) throw Failure(path, EISDIR);
  // It would replace an image or its copy, or be taken for an image by
  // the next run.
  if (is_image_name(place.name)) throw Failure(path, "an image file's name (*.im), not the list's");
  struct stat st {};
  const bool taken = ::fstatat(place.folder, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && !S_ISREG(st.st_mode))
    throw Failure(path, "not a regular file, which the list replaces");
  // Nothing there is fine, as the rename then makes the name; errno is still fstatat's here.
  if (!taken && errno != ENOENT) throw Failure(path, errno);
  if (::faccessat(place.folder, ".", W_OK | X_OK, AT_EACCESS) != 0) throw Failure(path, errno);
  check_can_rename_onto(place.folder, place.name, taken, path);
}

void write_list(const std::string& path, const std::set<std::string>& paths, char end,
                const FaultSeam* seam) {
  const Place place(path);
  std::string text;
  for (const std::string& image : paths) {
    text += image;
    text += end;
  }
  // The hidden name holds as much of the list's name as fits beside its
  // dots and suffix.
  const long name_max = ::fpathconf(place.folder, _PC_NAME_MAX);
  // Two dots and six characters take 8 bytes: a limit of 255 leaves 247. The floor of 9 keeps at
  // least one byte and the subtraction from wrapping.
  const std::size_t room =
      static_cast<std::size_t>(std::max(name_max > 0 ? name_max : 255, 9L) - 8);
  std::string hidden;
  int fd = -1;
  int key = 0;
  int error = EEXIST;
  // Only a name already taken is tried again, with a new suffix; any other error ends the loop.
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    hidden = '.';
    hidden.append(place.name, 0, room).append(1, '.').append(random_suffix());
    const SignalsHeld held;
    // Noted before it is made, as noting takes memory: a name made is
    // always one a signal or a failure removes.
    key = remove_on_signal(place.folder, hidden, escaped(path));
    fd = system_call(seam, Operation::open, [&] {
      return ::openat(place.folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      file_mode());
    });
    if (fd >= 0) break;
    error = errno;
    // The open made nothing, so a name still noted could be another file's, which a signal would
    // then remove.
    keep_on_signal(key);
  }
  if (fd < 0) throw Failure(path, error);
  error = write_all(fd, text, seam);
  if (error == 0 && system_call(seam, Operation::sync, [&] { return ::fdatasync(fd); }) != 0)
    error = errno;
  // Closed whatever failed before; the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  {
    // Held across both the rename and the dropping of the note, so that no signal acts between
    // them.
    const SignalsHeld held;
    if (error == 0 && system_call(seam, Operation::rename, [&] {
                        return ::renameat(place.folder, hidden.c_str(), place.folder,
                                          place.name.c_str());
                      }) != 0) {
      error = errno;
    }
    if (error != 0) ::unlinkat(place.folder, hidden.c_str(), 0);
    keep_on_signal(key);
  }
  if (error != 0) throw Failure(path, error);
  // The old list is already replaced here, so a failure is reported without being undone.
  if (system_call(seam, Operation::sync_folder, [&] { return ::fsync(place.folder); }) != 0) {
    throw Failure(path, "in place, but its folder could not be made durable: " +
                            std::string(std::strerror(errno)));
  }
}

}  // namespace mmconv
