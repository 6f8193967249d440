// The converted file's life, from creation to its place under its name.
//
// It is created in the folder of its target name, unnamed where the file
// system allows (O_TMPFILE) and /proc gives it a name later, so that a run
// ended at any point, even by SIGKILL, leaves nothing; elsewhere under a
// hidden name, ".mmconv-" and the target's name (cut at 200 bytes and
// followed by "~" and a hash of the whole name where it is longer) and "."
// and 6 random characters, which a failure or a caught signal removes.
// While a hidden name exists, the run that made it holds a lock on its
// file (see remove_abandoned), so another run, on this machine or another
// client of the same NFS server, can tell it from what a killed run left.
//
// It is put in place in three steps, which a batch of files takes
// together: its data is made durable before the file gets a name; then it
// is linked to a free target name, or renamed onto an existing one in one
// step; then the new name is made durable too. So an existing file of the
// target name is either left untouched or replaced by a complete one, also
// across a crash or a power loss.
//
// While the file is written, write-back of each finished range is started
// at once and the dirty range kept short, so that the final sync waits only
// for the tail.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "file.h"

namespace mmconv {

// The target's folder does not exist.
class NoFolder : public Failure {
 public:
  using Failure::Failure;
};

// The image file changed while it was converted: a later try may succeed.
class ImageChanged : public Failure {
 public:
  using Failure::Failure;
};

// A converted file's name, and a converted tree's, is this and the name
// of the image file or the folder of images.
inline constexpr const char* kConvertedPrefix = "SUN_";

// Every hidden name of a converted file begins with this.
inline constexpr const char* kHiddenPrefix = ".mmconv-";

// Whether `name` is a hidden name that a converted file of the target name
// `target` is given; two targets never share one (but for a collision of
// the 64-bit hash of two names longer than 200 bytes that share the first
// 200).
bool is_hidden_name_of(const std::string& name, const std::string& target);

// Refuses what the kernel would refuse of a rename onto `name` in the
// folder open as `folder`, where that can be told: throws `Failure`
// naming `shown` where the folder is append-only or, where `name` is
// `taken`, what stands there is immutable or append-only, or another
// user's in a sticky folder.
void check_can_rename_onto(int folder, const std::string& name, bool taken,
                           const std::string& shown);

// Removes the hidden file `name` in the folder open as `folder` if no live
// run owns it: only where its lock can be had at once and the name still
// leads to the file locked. A file system without such locks keeps it.
// `shown` names it in messages. Returns the message for a removal that
// failed, or "".
std::string remove_abandoned(int folder, const std::string& name, const std::string& shown,
                             const FaultSeam* seam);

// A folder that converted files are made in, open, with what they need
// to know of it, asked once when it is opened: shared by every file made
// there, and closed after the last.
struct Folder {
  Folder(int descriptor, Identity identity_of_it, std::size_t longest)
      : fd(descriptor), identity(identity_of_it), name_max(longest) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  const int fd;
  const Identity identity;     // where asked for; the device is its file system's
  const std::size_t name_max;  // the longest name it takes, or 0 where the system does not say
  // Set once its file system has refused an unnamed file there: the files
  // that follow take hidden names at once.
  mutable std::atomic<bool> unnamed_refused{false};
};
using SharedFolder = std::shared_ptr<const Folder>;

// The folder open as `fd`, taken over, its name limit asked and, with
// `identify`, its identity. Throws `Failure` naming `shown` where its
// identity cannot be had.
SharedFolder share_folder(int fd, bool identify, const std::string& shown, const FaultSeam* seam);

// What a look at a target name found: 0 and its status, or the errno value
// of the look (ENOENT: nothing of that name).
struct TargetStatus {
  int error = 0;
  struct stat status {};
};

class ConvertedFile {
 public:
  ConvertedFile() = default;
  ConvertedFile(ConvertedFile&& other) noexcept { *this = std::move(other); }
  ConvertedFile& operator=(ConvertedFile&& other) noexcept;
  ConvertedFile(const ConvertedFile&) = delete;
  ConvertedFile& operator=(const ConvertedFile&) = delete;
  ~ConvertedFile();

  // What may stand under the target name before the file replaces it.
  enum class Links {
    followed,  // a symbolic link is followed to see what it leads to
    refused,   // a symbolic link is refused: nothing is written through one
  };

  // Opens the target's folder and checks the target name: a missing
  // folder (`NoFolder`), a folder of that name, a name longer than its
  // file system allows, or the image file itself (through a link, or a
  // path that leads back to it) are refused before anything is written.
  // The image file is `input_name`, as it was when its first byte was
  // read: `input`.
  static ConvertedFile prepare(const std::string& target, const std::string& input_name,
                               const Version& input, const FaultSeam* seam);

  // The same for the target `name` in the folder `folder`; `folder_name`
  // names that folder in messages, with a final slash. Where the target
  // name was just looked at, as links are refused, `looked` is what that
  // found, and it is not looked at again.
  static ConvertedFile prepare_in(SharedFolder folder, const std::string& folder_name,
                                  const std::string& name, Links links,
                                  const std::string& input_name, const Version& input,
                                  const FaultSeam* seam, const TargetStatus* looked = nullptr);
  // The same in the folder open as `folder`, which it takes over.
  static ConvertedFile prepare_in(int folder, const std::string& folder_name,
                                  const std::string& name, Links links,
                                  const std::string& input_name, const Version& input,
                                  const FaultSeam* seam);

  // Creates the file; a file that its append-only folder would not let go
  // is refused, and so is an existing target that it could not replace
  // (immutable or append-only, or another user's in a sticky folder).
  void create();
  // Refuses, as `create` does, a name that the file could not take: an
  // existing target it could not replace, or a free name where it would
  // take it by a rename from a hidden name (without /proc) in a folder
  // that keeps every name.
  void check_can_take_name() const;

  void reserve(std::uint64_t size) const { file_.reserve(size); }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Gives the file the modification time `modified`, by which the quick
  // check may take it as up to date.
  void set_modified(const Time& modified) {
    timed_ = true;
    file_.set_modified(modified);
  }

  // Puts the file in place: `make_durable`, `name`, `make_name_durable`.
  void commit();
  // Makes the file's data durable.
  void make_durable() const { file_.sync(); }
  // After a sync of its whole file system: fails if writing the file's
  // data back failed at any time since it was created, whichever
  // descriptor the sync went through, without a flush of its own. Returns
  // false where the system cannot tell.
  bool check_written_back() const { return file_.write_back(0, 0, true); }
  // What `name` does where the name was free when the file was prepared
  // and is taken when it comes to take it (another run on the same tree,
  // say).
  enum class Taken {
    replaced,  // what stands there now is replaced, as an old copy is
    kept,      // it is kept: the file stays unnamed, and `name` returns false
  };
  // Gives the file its target name, after checking again that the target
  // is not the image file and that the image file has not changed since it
  // was first read; the data must be durable by then. Returns false only
  // where `taken` is `Taken::kept` and the free name was taken meanwhile:
  // the image was checked unchanged, and a second call replaces what
  // stands there.
  bool name(Taken taken = Taken::replaced);
  // Makes the target name durable: syncs the folder.
  void make_name_durable() const;
  // Whether `name` gave the file its target name.
  bool named() const { return named_; }
  // For a file named whose name is known durable: from then on it stands.
  void name_made_durable() { settled_ = true; }
  // For a file named whose name is not known durable, so reported failed:
  // makes it not up to date for the next run, which converts it again,
  // by giving it, by its name, a time no image has (the epoch). Returns
  // the errno value where that fails, or 0: the name may lead to another
  // run's copy by now, so nothing more is done to it. A file given its
  // image's time and named, then dropped before either call, as a stopped
  // batch drops its files, is made stale the same way.
  int make_stale();

  // The file, open until it is named, and its folder.
  int descriptor() const { return file_.descriptor(); }
  int folder() const { return folder_ ? folder_->fd : -1; }
  const std::string& target() const { return file_.name(); }
  // The image file, as it was when its first byte was read.
  const Version& image() const { return input_; }
  // Its hidden name, while it has one: "" once named, or where unnamed.
  const std::string& hidden_name() const { return hidden_; }

  // Removes what a failed run made. Returns the message for a hidden name
  // that cannot be removed, or "".
  std::string discard();

 private:
  // Makes a file named with its image's time, but neither made durable
  // nor stale, stale.
  void settle() noexcept;
  // The same, for a destructor: builds no message, so takes no memory.
  // Returns the error of a removal that failed, or 0.
  int remove_hidden() noexcept;
  std::string in_folder(const std::string& name) const { return folder_name_ + name; }
  // Returns whether a file of the target name exists.
  bool check_target() const;
  // The same for what a look at the target name found.
  bool check_target(const TargetStatus& looked) const;
  void check_image() const;
  // Refuses a folder that would keep a name it is given: one whose names
  // can be added but never removed or renamed; and an existing target
  // that may not be removed or replaced.
  void check_names_can_go() const;
  // Gives the file a fresh hidden name in the folder by `make`, which
  // creates that name and returns -1 and errno (EEXIST: taken) on failure;
  // from then on a signal removes it. Returns what `make` returned.
  template <typename Make>
  int take_hidden_name(Operation op, Make make);
  // Locks the file just made under its hidden name, and returns whether the
  // name is still its own: before the lock, a remover of leftovers may have
  // taken it for one. A name lost so is dropped.
  bool hold_hidden_name();
  // Drops the hidden name from those a signal removes. Under SignalsHeld.
  void forget_hidden_name();

  File file_;  // named as the target, for messages
  const FaultSeam* seam_ = nullptr;
  SharedFolder folder_;      // the target's folder
  bool exists_ = false;      // whether the target name was taken when prepared
  bool named_ = false;       // whether it was given the target name
  bool timed_ = false;       // given its image's time
  bool settled_ = false;     // its name made durable, or it made stale
  std::string folder_name_;  // its name as given, with a final slash, or ""
  std::string target_;       // the target's last component
  Links links_ = Links::followed;
  std::string hidden_;  // the hidden name in the folder, while there is one
  int hidden_key_ = 0;  // its key among the names a signal removes
  Version input_;       // the image file, when its first byte was read
  std::string input_name_;
  // Write-back: everything before `waited_` is durable or on its way; the
  // range from `waited_` to `started_` is being written back.
  std::uint64_t waited_ = 0;
  std::uint64_t started_ = 0;
  bool write_back_ = true;  // false where the system cannot start it
};

// FNV-1a, 64 bits, of `name`: the same on every machine, so that any run
// knows another's hidden names and marks.
std::uint64_t name_hash(const std::string& name);

}  // namespace mmconv
