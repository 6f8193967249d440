/*
 * Gives the tests a scratch folder to work in and ways to run the two programs as child processes.
 * A WorkDir makes itself the current directory of the whole process, so relative paths in a test,
 * and in the programs it starts, land there. The run functions send output to files, wait for the
 * child and hand back its exit status and text. The start functions return a process id at once,
 * which the caller passes to wait_for.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testing_support {

// mkdtemp writes the unique name over the X's in base itself, so base is the real path afterwards.
// Captured output goes in a sibling folder ending in .side, which keeps it out of a listing of the
// working folder.
WorkDir::WorkDir() {
  std::string base = std::filesystem::temp_directory_path() / "mmconv-test-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
  std::filesystem::create_directory(path_ + ".side");
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

// Leaves the folder before deleting it, and gives the owner's permissions back first, since a test
// may have taken them from the folder. Errors are dropped because a destructor must not throw.
WorkDir::~WorkDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
  std::filesystem::remove_all(path_ + ".side", ignored);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> list_dir(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.insert(entry.path().filename().string());
  return names;
}

// The emulator setting is split at white space and goes in front of the program: "emu -x" gives
// "emu", "-x", then the binary. A blank setting adds no words.
std::vector<std::string> command(Program program) {
  std::vector<std::string> words;
  std::istringstream emulator(MMCONV_EMULATOR);
  for (std::string word; emulator >> word;) words.push_back(word);
  words.emplace_back(program == Program::mmconv ? MMCONV_BINARY : MMCONV_TREE_BINARY);
  return words;
}

// Takes the words by value because argv points into them and needs writable characters. The
// actions are destroyed whether or not the start succeeds, so a caller must initialise them afresh
// for each call. Returns 0 on failure, which is never a child's id.
int start(std::vector<std::string> words, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(actions);
  return error == 0 ? pid : 0;
}

namespace {

int spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
          Program program = Program::mmconv) {
  std::vector<std::string> words = command(program);
  words.insert(words.end(), args.begin(), args.end());
  // Copied for the error message, because words is moved from on the next line.
  const std::string name = words[0];
  const int pid = start(std::move(words), actions);
  if (pid == 0) throw std::runtime_error("cannot start " + name);
  return pid;
}

}  // namespace

int start_as_nobody(const std::vector<std::string>& args, const std::string& err_path, int held) {
  return start_as({"--reuid=nobody", "--regid=nogroup", "--clear-groups"}, args, err_path, held);
}

// setpriv changes the user and then becomes the program, so the id returned is the program's own.
// Unlike spawn, a failed start gives 0 here and does not throw.
int start_as(const std::vector<std::string>& as, const std::vector<std::string>& args,
             const std::string& err_path, int held) {
  std::vector<std::string> words = {"setpriv"};
  words.insert(words.end(), as.begin(), as.end());
  words.push_back(MMCONV_TREE_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child must not keep its own copy of this descriptor open; a negative value means there is
  // none.
  if (held >= 0) posix_spawn_file_actions_addclose(&actions, held);
  return start(std::move(words), &actions);
}

int start_mmconv(const std::vector<std::string>& args, int out, const std::string& err_path,
                 Program program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  return spawn(args, &actions, program);
}

// Reads the flags and writes them back with one changed, so the others survive. O_NONBLOCK keeps
// the open from waiting on a FIFO. False means a step failed, as on a file system without such
// flags.
bool set_flag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

// A signal can interrupt the wait, hence the loop. A child killed by a signal gives 128 plus its
// number, as in a shell: SIGKILL, 9, gives 137.
int wait_for(int pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

namespace {

Outcome run_program(Program program, const WorkDir& dir, const std::vector<std::string>& args,
                    const std::string& stdout_path) {
  const std::string out_path = stdout_path.empty() ? dir.side_file("stdout") : stdout_path;
  const std::string err_path = dir.side_file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path == kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  Outcome outcome;
  // The output is read only after the child has ended, so it is complete, and files cannot fill up
  // and block the child as an unread pipe would.
  outcome.status = wait_for(spawn(args, &actions, program));
  const auto text = [](const std::string& path) {
    const std::vector<std::uint8_t> bytes =
        exists(path) ? read_file(path) : std::vector<std::uint8_t>{};
    return std::string(bytes.begin(), bytes.end());
  };
  if (stdout_path.empty()) outcome.out = text(out_path);
  outcome.err = text(err_path);
  return outcome;
}

}  // namespace

Outcome run_mmconv(const WorkDir& dir, const std::vector<std::string>& args,
                   const std::string& stdout_path) {
  return run_program(Program::mmconv, dir, args, stdout_path);
}

Outcome run_tree(const WorkDir& dir, const std::vector<std::string>& args,
                 const std::string& stdout_path) {
  return run_program(Program::tree, dir, args, stdout_path);
}

// Waits until the coarse clock has moved, so that a file changed afterwards can get a different
// time from one changed before. With a 4 ms tick that takes a few sleeps of 1 ms.
void next_tick() {
  timespec start{};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  do {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

}  // namespace testing_support
