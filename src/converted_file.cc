#include "converted_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "signals.h"

namespace mmconv {
namespace {

// Write-back is started every this many bytes, and at most about twice as
// many are dirty at a time.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

// Hidden names keep this much of the target's name, to stay within the
// file name limit.
constexpr std::size_t kHiddenStem = 200;

constexpr std::size_t kSuffixSize = 6;
constexpr const char* kSuffixLetters = "0123456789abcdefghijklmnopqrstuvwxyz";

// Six characters, different from one call to the next and between
// processes and threads.
std::string random_suffix() {
  thread_local std::uint64_t state = [] {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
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
  return kHiddenPrefix + target.substr(0, kHiddenStem) + ".";
}

}  // namespace

bool is_hidden_name_of(const std::string& name, const std::string& target) {
  const std::string stem = hidden_stem(target);
  return name.size() == stem.size() + kSuffixSize && name.compare(0, stem.size(), stem) == 0 &&
         name.find_first_not_of(kSuffixLetters, stem.size()) == std::string::npos;
}

ConvertedFile& ConvertedFile::operator=(ConvertedFile&& other) noexcept {
  if (this != &other) {
    discard();
    if (folder_ >= 0) ::close(folder_);
    file_ = std::move(other.file_);
    seam_ = other.seam_;
    folder_ = std::exchange(other.folder_, -1);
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
  discard();
  if (folder_ >= 0) ::close(folder_);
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
  ConvertedFile out;
  out.folder_ = folder;
  out.seam_ = seam;
  out.input_ = input;
  out.input_name_ = input_name;
  out.folder_name_ = folder_name;
  out.target_ = name;
  out.links_ = links;
  out.check_target();
  return out;
}

void ConvertedFile::create() {
  const std::string target = in_folder(target_);
  const bool exists = check_target();
  const int fd = system_call(seam_, Operation::create_unnamed, [&] {
    return ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  });
  if (fd >= 0) {
    file_ = File(fd, target, seam_);
    // It is given a name through /proc; without /proc it could get none.
    // Like the flags below, a question whose failure only means "no".
    if (system_call(nullptr, Operation::status, [&] {
          return ::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK);
        }) == 0) {
      // A free name is given to it directly; an existing file is replaced
      // through a hidden name and a rename.
      if (exists) check_names_can_go();
      return;
    }
    file_ = File();
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw Failure(target, errno);
  }
  check_names_can_go();
  const int hidden = take_hidden_name(Operation::open, [&](const std::string& name) {
    return ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  });
  file_ = File(hidden, target, seam_);
}

bool ConvertedFile::check_target() const {
  const std::string target = in_folder(target_);
  const long name_max = ::fpathconf(folder_, _PC_NAME_MAX);
  if (name_max > 0 && target_.size() > static_cast<std::size_t>(name_max))
    throw Failure(target, ENAMETOOLONG);
  struct stat st {};
  const int flags = links_ == Links::refused ? AT_SYMLINK_NOFOLLOW : 0;
  if (system_call(seam_, Operation::status,
                  [&] { return ::fstatat(folder_, target_.c_str(), &st, flags); }) != 0) {
    if (errno == ENOENT) return false;
    throw Failure(target, errno);
  }
  if (S_ISDIR(st.st_mode)) throw Failure(target, EISDIR);
  if (S_ISLNK(st.st_mode)) throw Failure(target, "a symbolic link, which is not replaced");
  if (identity_of(st) == input_.identity)
    throw Failure(target, "would replace the image file " + input_name_ + " itself");
  return true;
}

void ConvertedFile::check_image() const {
  // Bytes read before a change and after it may belong to no version of
  // the file at all.
  const Version now = version_of(input_name_, seam_);
  if (now == input_) return;
  // Only the status change time moved: the contents are as they were read,
  // but a restored modification time also looks like this.
  Version status_only = now;
  status_only.changed = input_.changed;
  if (status_only == input_) {
    throw ImageChanged(
        input_name_,
        "the image file's status changed while it was converted (permissions, owner, "
        "links or attributes)");
  }
  throw ImageChanged(input_name_, "the image file changed while it was converted");
}

void ConvertedFile::check_names_can_go() const {
  int flags = 0;
  // Where the flags cannot be read, the file system has no append-only
  // folders.
  if (system_call(nullptr, Operation::status,
                  [&] { return ::ioctl(folder_, FS_IOC_GETFLAGS, &flags); }) == 0 &&
      (flags & FS_APPEND_FL) != 0) {
    throw Failure(in_folder(target_),
                  "its folder is append-only, so no file there can be replaced or renamed");
  }
}

template <typename Make>
int ConvertedFile::take_hidden_name(Operation op, Make make) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string name = hidden_stem(target_) + random_suffix();
    const SignalsHeld held;
    const int result = system_call(seam_, op, [&] { return make(name); });
    if (result >= 0) {
      hidden_ = name;
      hidden_key_ = remove_on_signal(folder_, name, escaped(in_folder(name)));
      return result;
    }
    error = errno;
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
}

void ConvertedFile::name() {
  if (hidden_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.descriptor());
    const auto link_as = [&](const std::string& name) {
      return ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (!check_target()) {
      check_image();
      // A free name is taken in one step, which fails if it is no longer free.
      if (system_call(seam_, Operation::link, [&] { return link_as(target_); }) == 0) {
        try {
          file_.close();
        } catch (const Failure& failure) {
          throw Failure(in_folder(target_),
                        "in place, but it could not be closed: " + failure.cause());
        }
        return;
      }
      if (errno != EEXIST) throw Failure(in_folder(target_), errno);
    }
    check_names_can_go();
    take_hidden_name(Operation::link, link_as);
  }
  file_.close();
  check_target();
  check_image();
  const SignalsHeld held;
  if (system_call(seam_, Operation::rename, [&] {
        return ::renameat(folder_, hidden_.c_str(), folder_, target_.c_str());
      }) != 0) {
    throw Failure(in_folder(target_), errno);
  }
  forget_hidden_name();
}

void ConvertedFile::make_name_durable() const {
  if (system_call(seam_, Operation::sync_folder, [&] { return ::fsync(folder_); }) != 0) {
    throw Failure(in_folder(target_), "in place, but its folder could not be made durable: " +
                                          std::string(std::strerror(errno)));
  }
}

void ConvertedFile::forget_hidden_name() {
  hidden_.clear();
  keep_on_signal(hidden_key_);
}

std::string ConvertedFile::discard() {
  file_ = File();
  if (hidden_.empty()) return "";
  const SignalsHeld held;
  std::string problem;
  if (system_call(seam_, Operation::remove,
                  [&] { return ::unlinkat(folder_, hidden_.c_str(), 0); }) != 0 &&
      errno != ENOENT) {
    problem = in_folder(hidden_) + ": cannot remove the temporary file: " + std::strerror(errno);
  }
  forget_hidden_name();
  return problem;
}

}  // namespace mmconv
