// Positioned file access that reports every failure.
//
// Every read and write names an absolute position, so the converter never
// depends on a file offset. Every system call goes through `system_call`,
// which asks the test seam first and runs an interrupted call again; a
// failure throws `Failure`, whose message names the file and the system's
// reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace mmconv {

// A failed run: the message names the file (or "write error") and the cause.
class Failure : public std::runtime_error {
 public:
  // An empty name is shown as ''. `error` is the errno value behind the
  // cause, where there is one.
  Failure(const std::string& what, const std::string& cause, int error = 0)
      : std::runtime_error((what.empty() ? "''" : what) + ": " + cause),
        cause_(cause),
        error_(error) {}
  // The cause is the system's reason for the errno value `error`.
  Failure(const std::string& what, int error);
  const std::string& cause() const { return cause_; }
  // The errno value behind the cause, or 0.
  int error() const { return error_; }

 private:
  std::string cause_;
  int error_ = 0;
};

// Why `thrown` ended a thread's work: "out of memory", or what it says.
std::string cause_of(const std::exception_ptr& thrown);

// `text` with control characters (C0, DEL and C1, as UTF-8 or as single
// bytes) and backslashes written as C escapes, so that a message naming a
// file stays on one line and says nothing to the terminal. Other bytes,
// UTF-8 or not, are left as they are.
std::string escaped(const std::string& text);

// The system calls the seam can fail, one name for each kind.
enum class Operation {
  open,            // opening the image file, the converted file's folder or a hidden file
  create_unnamed,  // creating the converted file without a name (O_TMPFILE)
  status,          // looking up a file's type, size and times (stat, fstat)
  read,
  write,
  report,            // writing the echo or the report to standard output
  allocate,          // preallocating the converted file
  write_back,        // starting or awaiting write-back of a written range
  sync,              // making the converted file's data durable
  close,             //
  link,              // giving the unnamed converted file its name or a hidden one
  rename,            // putting the converted file in place
  sync_folder,       // making the new name durable
  remove,            // removing the hidden name after a failure
  times,             // giving the converted file the image file's modification time
  sync_file_system,  // making a whole file system's writes durable (syncfs)
  file_system,       // learning what file system a converted file is on (fstatfs)
  make_folder,       // making a folder of a converted tree
  read_folder,       // reading the names in a folder
  lease,             // asking for a lease, to learn whether a file is open for writing
  watch,             // setting up or reading the kernel's file events (inotify)
  record,            // writing or reading what a converted file was made from
  mark,              // marking a tree as being converted by this run (run_mark.h)
};

// Test seam: called before each of those system calls. Returning an errno
// value makes that call fail with it; 0 lets it run.
using FaultSeam = std::function<int(Operation)>;

// Runs `call`, a system call that returns -1 and sets errno on failure,
// unless the seam fails it; a call interrupted by a signal that did not end
// the process is run again.
template <typename Call>
auto system_call(const FaultSeam* seam, Operation op, Call call) -> decltype(call()) {
  for (;;) {
    const int injected = seam != nullptr && *seam ? (*seam)(op) : 0;
    if (injected != 0) errno = injected;
    const auto result = injected != 0 ? -1 : call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A file on its device: two names lead to the same file when these agree.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

// The identity of the file `st` describes.
inline Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A time as stat gives it: whole seconds since the epoch (rounded down)
// and the nanoseconds after them, 0 to 999,999,999. It holds any time the
// system does, where one count of nanoseconds would end in 2262.
struct Time {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  auto operator<=>(const Time&) const = default;
};

Time time_of(const timespec& t);

// A file's contents at one moment, as archivers tell them apart: whoever
// writes to a file, in place or by replacing it, changes one of these.
struct Version {
  Identity identity;
  std::int64_t size = 0;
  Time modified;
  Time changed;  // status change
  bool operator==(const Version&) const = default;
};

// The version that the status `st` describes.
Version version_in(const struct stat& st);

// The version of the file `name` leads to now, whatever the length of the
// path (see PathAt). Throws `Failure`.
Version version_of(const std::string& name, const FaultSeam* seam);

// Why an image file read as the version `read` is no other version now,
// `now`, said of what was done with it (`done`: "converted", "checked"):
// "" where it is the same one. Its status alone changed is said apart: its
// contents are as they were read, but a restored modification time also
// looks like this.
std::string image_change(const Version& read, const Version& now, const std::string& done);

// A path as system calls take it, whatever its length: the path itself
// where it fits the system's limit (PATH_MAX), and beyond it the folder
// that holds its last name, opened one name at a time as the system would
// walk the path (links followed), with that last name. `path` must outlive
// it.
class PathAt {
 public:
  PathAt(const std::string& path, const FaultSeam* seam);
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;
  ~PathAt();

  // Whether the folder was reached; if not, `error()` says why.
  bool reached() const { return error_ == 0; }
  int error() const { return error_; }
  // The folder to give a system call (AT_FDCWD for a path that fits), and
  // the name in it.
  int folder() const { return folder_; }
  const char* name() const { return name_; }

 private:
  int folder_;
  const char* name_;
  int error_ = 0;
};

// Whether nothing has the name `path` now (ENOENT), whatever the length
// of the path.
bool is_gone(const std::string& path);

// Below this length a file is read or written in a few calls: advice or
// preallocation would cost a call and save none.
inline constexpr std::uint64_t kLargeFile = std::uint64_t{1} << 20;

class File {
 public:
  File() = default;
  File(int fd, std::string name, const FaultSeam* seam)
      : fd_(fd), name_(std::move(name)), seam_(seam) {}
  File(File&& other) noexcept { *this = std::move(other); }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Fills `bytes` from `offset` on; the end of the file before that is a
  // failure.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  // The next read_at first takes what the page cache holds (RWF_NOWAIT) and
  // calls `uncached` before it waits for the disk for the rest. A file
  // system that cannot tell reads as before.
  void before_reading_the_disk(const std::function<void()>* uncached) { uncached_ = uncached; }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  bool is_open() const { return fd_ >= 0; }
  // The file's length and version: for an image file, as they were when it
  // was opened (open_input), which the conversion and the final check go by.
  std::uint64_t size() const;
  Version version() const;
  // Allocates the file's first `size` bytes, which read as zero until
  // written: a full disk shows at once, and the writes that follow need not
  // allocate. A file system that cannot preallocate is not a failure. A
  // file shorter than kLargeFile is left to its writes.
  void reserve(std::uint64_t size) const;
  // Tells the kernel the file will be read once from start to end, where
  // `length` bytes of it are to be read, at least kLargeFile.
  void advise_sequential(std::uint64_t length) const;
  // Starts write-back of the bytes from `from` to `to`; with `wait`, also
  // waits until they are on the disk. Returns false where the system cannot
  // do this, which changes nothing but speed.
  bool write_back(std::uint64_t from, std::uint64_t to, bool wait) const;
  // Makes the file's data durable (fdatasync).
  void sync() const;
  // Sets the file's modification time.
  void set_modified(const Time& modified) const;
  void close();
  int descriptor() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  [[noreturn]] void fail(int error) const;

  int fd_ = -1;
  std::string name_;
  const FaultSeam* seam_ = nullptr;
  bool opened_known_ = false;  // whether `opened_` holds the status at its opening
  Version opened_;
  mutable const std::function<void()>* uncached_ = nullptr;

  friend File open_regular(int folder, const char* at_name, const std::string& name,
                           const FaultSeam* seam);
};

// Opens an existing regular file for reading, whatever the length of its
// path. Anything else (a folder, a FIFO, a device) is refused without
// being opened, so it cannot block.
File open_input(const std::string& name, const FaultSeam* seam);

// Refuses, naming `name`, what `st` shows is not a regular file, as
// open_input does before it opens one.
void check_regular(const std::string& name, const struct stat& st);

// Opens for reading the file `at_name` in the folder `folder` (a descriptor
// or AT_FDCWD), a regular file by its status just before: refused where
// the name led to something else by then. `name` names it in messages.
File open_regular(int folder, const char* at_name, const std::string& name, const FaultSeam* seam);

// With a standard descriptor closed, the next file opened would take its
// number, and a report could land in a converted file: a read-only
// /dev/null holds the place, so writing there fails as writing to a closed
// descriptor does.
void hold_standard_descriptors();

// A umask such as 0222 would leave each folder that mmconv-tree makes one
// where nothing can be made: the process keeps the umask without its
// owner's bits from then on, so that every folder it makes has its owner's
// rights, as mkdir -p gives the folders it makes on the way, and each file
// it makes is asked for with `file_mode`, which takes the whole umask off.
// Called before any thread starts; once, later calls change nothing.
void keep_owner_rights_in_folders();

// The permissions to ask for a new file with, so that it has 0666 less the
// umask the process began with.
mode_t file_mode();

}  // namespace mmconv
