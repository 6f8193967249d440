#include "converted_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "signals.h"

namespace mmconv {
namespace {

// Write-back is started every this many bytes, and at most about twice as
// many are dirty at a time.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

// Hidden names keep this much of the target's name, to stay within the
// file name limit; a longer name is cut there and followed by "~" and a
// hash of the whole name, 16 hex digits, so that names that share their
// first bytes keep hidden names of their own.
constexpr std::size_t kHiddenStem = 200;
constexpr std::size_t kHashDigits = 16;

constexpr std::size_t kSuffixSize = 6;
constexpr const char* kSuffixLetters = "0123456789abcdefghijklmnopqrstuvwxyz";

// Six characters, different from one call to the next and, from a seed the
// system draws, between threads, processes and machines. A name that is
// taken all the same is met as EEXIST and another one drawn.
std::string random_suffix() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return (std::uint64_t{device()} << 32 | device()) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^
           (static_cast<std::uint64_t>(::gettid()) << 16);
  }();
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  std::string suffix;
  for (std::uint64_t bits = state >> 16; suffix.size() < kSuffixSize; bits /= 36)
    suffix += kSuffixLetters[bits % 36];
  return suffix;
}

std::string hidden_stem(const std::string& target) {
  if (target.size() <= kHiddenStem) return kHiddenPrefix + target + ".";
  std::string hash(kHashDigits, '0');
  std::uint64_t bits = name_hash(target);
  for (std::size_t i = kHashDigits; i-- > 0; bits >>= 4) hash[i] = "0123456789abcdef"[bits & 0xF];
  return kHiddenPrefix + target.substr(0, kHiddenStem) + "~" + hash + ".";
}

// A hidden file is owned while the run that made it holds a write lock on
// it, from before it has its name until the name is renamed or removed. It
// is an open file description's lock (F_OFD_SETLK), so that it belongs to
// the file's own descriptor and no other close in the process drops it, and
// the kernel drops it when the process dies, however it dies; over NFS the
// server holds it for the client and lets it go when the client is gone.
// Returns 0, or the errno value: EAGAIN (or EACCES) where another holds a
// lock on the file, anything else where the file system has no such locks.
// The seam sees it as a lease: the other question of who holds a file.
int lock_file(int fd, short type, const FaultSeam* seam) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;  // from 0, length 0: the whole file
  return system_call(seam, Operation::lease, [&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0
             ? 0
             : errno;
}

bool is_busy(int error) { return error == EAGAIN || error == EACCES; }

// Whether `name` in `folder` is the regular file open as `fd`: 0 if it is,
// ENOENT if the name is gone or leads elsewhere, or the errno value of a
// failed look.
int names_file(int folder, const std::string& name, int fd, const FaultSeam* seam) {
  struct stat named {};
  struct stat open {};
  if (system_call(seam, Operation::status, [&] { return ::fstat(fd, &open); }) != 0 ||
      system_call(seam, Operation::status, [&] {
        return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return errno;
  }
  const bool same =
      S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  return same ? 0 : ENOENT;
}

// Hidden names tried before giving up.
constexpr int kAttempts = 100;

// Whether this process may act as the owner of any file (CAP_FOWNER), as
// it must to replace another user's file in a sticky folder; where that
// cannot be told, it is taken to, and the replacement itself tells.
bool acts_as_any_owner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Whether /proc gives an unnamed file a name that linkat can take: asked
// once in a process, with the first unnamed file, and again in a child,
// which may have been given another view of /proc.
enum ProcNames : int { kNotAsked, kGiven, kNotGiven };
std::atomic<int> g_proc_names{kNotAsked};

bool proc_names_given(int fd) {
  static const bool asked_again_in_children =
      ::pthread_atfork(nullptr, nullptr, [] { g_proc_names = kNotAsked; }) == 0;
  (void)asked_again_in_children;
  if (const int known = g_proc_names; known != kNotAsked) return known == kGiven;
  // Like the flags below, a question whose failure only means "no".
  const bool given = system_call(nullptr, Operation::status, [&] {
                       return ::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK);
                     }) == 0;
  g_proc_names = given ? kGiven : kNotGiven;
  return given;
}

}  // namespace

void check_can_rename_onto(int folder, const std::string& name, bool taken,
                           const std::string& shown) {
  int flags = 0;
  // Where the flags cannot be read, the file system has no append-only
  // folders.
  if (system_call(nullptr, Operation::status,
                  [&] { return ::ioctl(folder, FS_IOC_GETFLAGS, &flags); }) == 0 &&
      (flags & FS_APPEND_FL) != 0) {
    throw Failure(shown, "its folder is append-only, so no file there can be replaced or renamed");
  }
  if (!taken) return;
  // What stands under the name, where the system can tell: a file that
  // may not go, or that a sticky folder keeps for its owner.
  struct statx there {};
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &there) != 0) return;
  if ((there.stx_attributes_mask & there.stx_attributes & STATX_ATTR_IMMUTABLE) != 0)
    throw Failure(shown, "it is immutable, so it cannot be replaced");
  if ((there.stx_attributes_mask & there.stx_attributes & STATX_ATTR_APPEND) != 0)
    throw Failure(shown, "it is append-only, so it cannot be replaced");
  struct stat holder {};
  if ((there.stx_mask & STATX_UID) != 0 && ::fstat(folder, &holder) == 0 &&
      (holder.st_mode & S_ISVTX) != 0 && there.stx_uid != ::geteuid() &&
      holder.st_uid != ::geteuid() && !acts_as_any_owner()) {
    throw Failure(shown, "it is another user's, in a sticky folder, so it cannot be replaced");
  }
}

Folder::~Folder() { ::close(fd); }

SharedFolder share_folder(int fd, bool identify, const std::string& shown, const FaultSeam* seam) {
  struct stat st {};
  if (identify && system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); }) != 0) {
    const int error = errno;
    ::close(fd);
    throw Failure(shown, error);
  }
  // The folder stays the same for its files' lives: its limit is asked once.
  const long name_max = ::fpathconf(fd, _PC_NAME_MAX);
  return std::make_shared<const Folder>(fd, identity_of(st),
                                        name_max > 0 ? static_cast<std::size_t>(name_max) : 0);
}

bool is_hidden_name_of(const std::string& name, const std::string& target) {
  const std::string stem = hidden_stem(target);
  return name.size() == stem.size() + kSuffixSize && name.compare(0, stem.size(), stem) == 0 &&
         name.find_first_not_of(kSuffixLetters, stem.size()) == std::string::npos;
}

std::string remove_abandoned(int folder, const std::string& name, const std::string& shown,
                             const FaultSeam* seam) {
  const auto problem = [&](int error) {
    return shown + ": cannot remove the temporary file: " + std::strerror(error);
  };
  // Opened without side effects: not through a link, nor waiting on a FIFO.
  const int fd = system_call(seam, Operation::open, [&] {
    return ::openat(folder, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  // Gone meanwhile, or a link, which no run makes.
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? "" : problem(errno);
  std::string result;
  // A lock refused means a live run holds the file; a file system without
  // locks cannot tell a live run's file from a dead one's, so it keeps it.
  // A run that loses a name it has not locked yet, as it can here, sees
  // that once it has the lock and takes another name.
  if (lock_file(fd, F_RDLCK, seam) == 0) {
    // The lock is the file's: the name must still lead to it.
    if (const int error = names_file(folder, name, fd, seam); error != 0) {
      if (error != ENOENT) result = problem(error);
    } else if (system_call(seam, Operation::remove,
                           [&] { return ::unlinkat(folder, name.c_str(), 0); }) != 0 &&
               errno != ENOENT) {
      result = problem(errno);
    }
  }
  ::close(fd);
  return result;
}

ConvertedFile& ConvertedFile::operator=(ConvertedFile&& other) noexcept {
  if (this != &other) {
    settle();
    remove_hidden();
    file_ = std::move(other.file_);
    seam_ = other.seam_;
    folder_ = std::move(other.folder_);
    exists_ = other.exists_;
    named_ = other.named_;
    timed_ = other.timed_;
    settled_ = std::exchange(other.settled_, true);
    folder_name_ = std::move(other.folder_name_);
    target_ = std::move(other.target_);
    links_ = other.links_;
    hidden_ = std::exchange(other.hidden_, "");
    hidden_key_ = other.hidden_key_;
    input_ = other.input_;
    input_name_ = std::move(other.input_name_);
    waited_ = other.waited_;
    started_ = other.started_;
    write_back_ = other.write_back_;
  }
  return *this;
}

ConvertedFile::~ConvertedFile() {
  settle();
  remove_hidden();
}

void ConvertedFile::settle() noexcept {
  if (!named_ || !timed_ || settled_) return;
  try {
    (void)make_stale();
  } catch (...) {  // only a test's seam throws
  }
}

ConvertedFile ConvertedFile::prepare(const std::string& target, const std::string& input_name,
                                     const Version& input, const FaultSeam* seam) {
  const std::size_t slash = target.rfind('/');
  const std::string folder_name = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string folder = folder_name.empty() ? "." : folder_name;
  const int fd = system_call(seam, Operation::open, [&] {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0 && errno == ENOENT)
    throw NoFolder(target, "no folder " + folder.substr(0, folder.size() - 1));
  if (fd < 0) throw Failure(target, errno);
  return prepare_in(fd, folder_name, target.substr(folder_name.size()), Links::followed, input_name,
                    input, seam);
}

ConvertedFile ConvertedFile::prepare_in(int folder, const std::string& folder_name,
                                        const std::string& name, Links links,
                                        const std::string& input_name, const Version& input,
                                        const FaultSeam* seam) {
  return prepare_in(share_folder(folder, false, folder_name + name, seam), folder_name, name, links,
                    input_name, input, seam);
}

ConvertedFile ConvertedFile::prepare_in(SharedFolder folder, const std::string& folder_name,
                                        const std::string& name, Links links,
                                        const std::string& input_name, const Version& input,
                                        const FaultSeam* seam, const TargetStatus* looked) {
  ConvertedFile out;
  out.folder_ = std::move(folder);
  out.seam_ = seam;
  out.input_ = input;
  out.input_name_ = input_name;
  out.folder_name_ = folder_name;
  out.target_ = name;
  out.links_ = links;
  const std::size_t name_max = out.folder_->name_max;
  if (name_max > 0 && name.size() > name_max) throw Failure(out.in_folder(name), ENAMETOOLONG);
  out.exists_ =
      looked != nullptr && links == Links::refused ? out.check_target(*looked) : out.check_target();
  return out;
}

void ConvertedFile::check_can_take_name() const {
  if (exists_ || !proc_names_given(folder()) || folder_->unnamed_refused) check_names_can_go();
}

void ConvertedFile::create() {
  const std::string target = in_folder(target_);
  // An old copy that may not go is refused first, whatever else would
  // stop the file being made, as the dry run refuses it.
  if (exists_) check_names_can_go();
  // It is given a name through /proc; without /proc it could get none, and
  // is made under a hidden name from the start, as it is where its folder
  // refused one before.
  const bool tried = g_proc_names != kNotGiven && !folder_->unnamed_refused;
  // The file's own copy of its name is made before the file, which owns
  // its descriptor only once it is made.
  std::string named = target;
  const int fd = !tried ? -1 : system_call(seam_, Operation::create_unnamed, [&] {
    return ::openat(folder(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, file_mode());
  });
  if (fd >= 0) {
    file_ = File(fd, std::move(named), seam_);
    // A free name is given to it directly; an existing file is replaced
    // through a hidden name and a rename.
    if (proc_names_given(fd)) return;
    file_ = File();
  } else if (tried && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw Failure(target, errno);
  } else if (tried) {
    folder_->unnamed_refused = true;
  }
  // Under a hidden name even a free name is taken by a rename.
  if (!exists_) check_names_can_go();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    named = target;
    const int hidden = take_hidden_name(Operation::open, [&](const std::string& name) {
      return ::openat(folder(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode());
    });
    file_ = File(hidden, std::move(named), seam_);
    if (hold_hidden_name()) return;
  }
  throw Failure(target, "each hidden name it was given was removed by another process");
}

bool ConvertedFile::hold_hidden_name() {
  const int fd = file_.descriptor();
  const int error = lock_file(fd, F_WRLCK, seam_);
  if (error != 0 && !is_busy(error)) return true;  // no locks here: nothing to mark it by
  if (error == 0) {
    const int named = names_file(folder(), hidden_, fd, seam_);
    if (named == 0) return true;
    if (named != ENOENT) throw Failure(in_folder(target_), named);
    // Removed as a leftover before it was locked.
    file_ = File();
    const SignalsHeld held;
    forget_hidden_name();
    return false;
  }
  // A remover has it locked and is about to remove it, or to leave it for
  // the lock it sees gone: it is removed here in any case.
  const std::string shown = in_folder(hidden_);
  if (const std::string problem = discard(); !problem.empty())
    throw Failure(shown, problem.substr(shown.size() + 2));
  return false;
}

bool ConvertedFile::check_target() const {
  TargetStatus looked;
  const int flags = links_ == Links::refused ? AT_SYMLINK_NOFOLLOW : 0;
  if (system_call(seam_, Operation::status,
                  [&] { return ::fstatat(folder(), target_.c_str(), &looked.status, flags); }) != 0)
    looked.error = errno;
  return check_target(looked);
}

bool ConvertedFile::check_target(const TargetStatus& looked) const {
  const std::string target = in_folder(target_);
  if (looked.error == ENOENT) return false;
  if (looked.error != 0) throw Failure(target, looked.error);
  const struct stat& st = looked.status;
  if (S_ISDIR(st.st_mode)) throw Failure(target, EISDIR);
  if (S_ISLNK(st.st_mode)) throw Failure(target, "a symbolic link, which is not replaced");
  if (identity_of(st) == input_.identity)
    throw Failure(target, "would replace the image file " + input_name_ + " itself");
  return true;
}

void ConvertedFile::check_image() const {
  // Bytes read before a change and after it may belong to no version of
  // the file at all.
  const std::string why = image_change(input_, version_of(input_name_, seam_), "converted");
  if (!why.empty()) throw ImageChanged(input_name_, why);
}

void ConvertedFile::check_names_can_go() const {
  check_can_rename_onto(folder(), target_, exists_, in_folder(target_));
}

template <typename Make>
int ConvertedFile::take_hidden_name(Operation op, Make make) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string name = hidden_stem(target_) + random_suffix();
    const SignalsHeld held;
    // Noted before it is made, as noting takes memory: a name made is
    // always one a signal or a failure removes.
    const int key = remove_on_signal(folder(), name, escaped(in_folder(name)));
    const int result = system_call(seam_, op, [&] { return make(name); });
    if (result >= 0) {
      hidden_ = std::move(name);
      hidden_key_ = key;
      return result;
    }
    error = errno;
    keep_on_signal(key);
  }
  throw Failure(in_folder(target_), error);
}

void ConvertedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  file_.write_at(offset, bytes);
  const std::uint64_t end = offset + bytes.size();
  if (!write_back_ || end < started_ + kWriteBackStep) return;
  // Start the new range, then wait for the one before: the disk always has
  // work, and no more than two ranges are dirty.
  write_back_ = file_.write_back(started_, end, false);
  if (write_back_ && started_ > waited_) write_back_ = file_.write_back(waited_, started_, true);
  waited_ = started_;
  started_ = end;
}

void ConvertedFile::commit() {
  make_durable();
  name();
  make_name_durable();
  name_made_durable();
}

bool ConvertedFile::name(Taken taken) {
  if (hidden_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.descriptor());
    const auto link_as = [&](const std::string& name) {
      return ::linkat(AT_FDCWD, self.c_str(), folder(), name.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (!exists_) {
      check_image();
      // A free name is taken in one step, which fails if it is no longer
      // free: then the file takes the way of a replacement, whose checks
      // refuse what stands there now.
      if (system_call(seam_, Operation::link, [&] { return link_as(target_); }) == 0) {
        named_ = true;
        try {
          file_.close();
        } catch (const Failure& failure) {
          (void)make_stale();
          throw Failure(in_folder(target_),
                        "in place, but it could not be closed: " + failure.cause());
        }
        return true;
      }
      if (errno != EEXIST) throw Failure(in_folder(target_), errno);
      exists_ = true;
      if (taken == Taken::kept) return false;
    }
    check_names_can_go();
    // Locked before it has a name, so no remover ever sees it unlocked.
    lock_file(file_.descriptor(), F_WRLCK, seam_);
    take_hidden_name(Operation::link, link_as);
  }
  // A second descriptor of the same open file keeps its lock, and so the
  // hidden name its own, until the rename; the file itself is closed first,
  // so that an error its close reports leaves the target untouched.
  const int lock_holder = ::fcntl(file_.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (lock_holder < 0) throw Failure(in_folder(target_), errno);
  const File holder(lock_holder, in_folder(target_), nullptr);
  file_.close();
  check_target();
  check_image();
  const SignalsHeld held;
  if (system_call(seam_, Operation::rename, [&] {
        return ::renameat(folder(), hidden_.c_str(), folder(), target_.c_str());
      }) != 0) {
    throw Failure(in_folder(target_), errno);
  }
  named_ = true;
  forget_hidden_name();
  return true;
}

void ConvertedFile::make_name_durable() const {
  if (system_call(seam_, Operation::sync_folder, [&] { return ::fsync(folder()); }) != 0) {
    throw Failure(in_folder(target_), "in place, but its folder could not be made durable: " +
                                          std::string(std::strerror(errno)));
  }
}

int ConvertedFile::make_stale() {
  settled_ = true;
  const timespec times[2] = {{0, UTIME_NOW}, {0, 0}};  // with an access time, as set_modified
  return system_call(seam_, Operation::times,
                     [&] {
                       return ::utimensat(folder(), target_.c_str(), times, AT_SYMLINK_NOFOLLOW);
                     }) == 0
             ? 0
             : errno;
}

void ConvertedFile::forget_hidden_name() {
  hidden_.clear();
  keep_on_signal(hidden_key_);
}

std::string ConvertedFile::discard() {
  // Its name is taken first: the message takes memory, the removal none.
  const std::string shown = hidden_.empty() ? std::string() : in_folder(hidden_);
  const int error = remove_hidden();
  return error == 0 ? "" : shown + ": cannot remove the temporary file: " + std::strerror(error);
}

int ConvertedFile::remove_hidden() noexcept {
  int error = 0;
  if (!hidden_.empty()) {
    // Removed while its lock is held, then closed.
    const SignalsHeld held;
    if (system_call(seam_, Operation::remove,
                    [&] { return ::unlinkat(folder(), hidden_.c_str(), 0); }) != 0 &&
        errno != ENOENT) {
      error = errno;
    }
    forget_hidden_name();
  }
  file_ = File();
  return error;
}

std::uint64_t name_hash(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace mmconv
