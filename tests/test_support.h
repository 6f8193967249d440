// Helpers shared by the tests: a fresh working folder, whole-file reads and
// writes, and runs of the built mmconv binary.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A fresh temporary folder that is the working directory while it lives.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  // Where captured output goes: beside the folder, not in it.
  std::string side_file(const std::string& name) const { return path_ + ".side/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool exists(const std::string& path);
// The names in a folder, "." and ".." left out.
std::set<std::string> list_dir(const std::string& path);

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline constexpr const char* kClosed = "(closed)";

// The built programs.
enum class Program { mmconv, tree };

// Runs the built mmconv with `args` in the working directory, standard
// output going to `stdout_path` when given, or closed for kClosed.
Outcome run_mmconv(const WorkDir& dir, const std::vector<std::string>& args,
                   const std::string& stdout_path = "");

// The same for mmconv-tree.
Outcome run_tree(const WorkDir& dir, const std::vector<std::string>& args,
                 const std::string& stdout_path = "");

// Starts the built mmconv with `args` in the working directory, standard
// output on the descriptor `out` and standard error into `err_path`, and
// returns at once with its process id.
int start_mmconv(const std::vector<std::string>& args, int out, const std::string& err_path,
                 Program program = Program::mmconv);

// The command that starts a built program: its path, behind the emulator
// in a cross build.
std::vector<std::string> command(Program program);

// Starts `words` (the first looked up on the PATH where it names no
// folder) with `actions`, which it destroys: the process id, or 0 where it
// cannot be started.
int start(std::vector<std::string> words, posix_spawn_file_actions_t* actions);

// Starts the built mmconv-tree as nobody (by setpriv) with `args`, standard
// output to /dev/null and standard error into `err_path`, the descriptor
// `held` left out; returns the process id, or 0 where that cannot be done
// here.
int start_as_nobody(const std::vector<std::string>& args, const std::string& err_path,
                    int held = -1);
// The same with the ids and capabilities that the setpriv options `as`
// give.
int start_as(const std::vector<std::string>& as, const std::vector<std::string>& args,
             const std::string& err_path, int held = -1);

// Sets or clears `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of `path`; false
// where its file system has no such flag.
bool set_flag(const std::string& path, int flag, bool on);

// Waits for a process: its exit status, or 128 + the signal that ended it.
int wait_for(int pid);

// Waits until the clock that the kernel stamps status changes with has
// moved on (it may step only every few milliseconds), so that a change made
// next shows in a file's status change time.
void next_tick();

}  // namespace testing_support
