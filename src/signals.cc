#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mmconv {
namespace {

struct Noted {
  int folder;
  std::string name;
  std::string message;  // the line a failed removal prints
};

// Changed only under SignalsHeld, so a handler in the same thread never
// sees them half written, and the waiting thread, which takes the lock,
// never sees them at all while they change.
std::mutex g_lock;
std::map<int, Noted> g_noted;
int g_next_key = 0;
const char* g_program = "mmconv";
// What is said on SIGINT and SIGTERM; guarded by its own lock, which the
// signals' thread holds while it calls it.
std::mutex g_farewell_lock;
std::function<std::string()> g_farewell;
// How long standard error may keep the end waiting for it.
constexpr int kFarewellWait = 100;  // milliseconds

// The signals that a fault of the program raises: a bad address, an
// illegal instruction, abort(). Sent by another process they only ask the
// run to end, like SIGTERM.
bool is_fault(int signo) {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
      return true;
    default:
      return false;
  }
}

// Every signal that ends the process by default and can be taken.
sigset_t ending_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  const int ending[] = {
      SIGHUP,    SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
      SIGXCPU,   SIGIO,  SIGPWR,  SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGTRAP, SIGSYS,    SIGABRT,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
  };
  for (int signo : ending) ::sigaddset(&set, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) ::sigaddset(&set, signo);
  return set;
}

// Only async-signal-safe calls.
void remove_noted() {
  for (const auto& [key, noted] : g_noted) {
    if (::unlinkat(noted.folder, noted.name.c_str(), 0) != 0 && errno != ENOENT) {
      [[maybe_unused]] const ssize_t n = ::write(2, noted.message.data(), noted.message.size());
    }
  }
}

// Writes what the program asked to say, if standard error takes it now or
// within a moment: a short text fits a pipe, a terminal or a socket that
// polls writable in one write.
void say_farewell() {
  const std::lock_guard<std::mutex> locked(g_farewell_lock);
  if (!g_farewell) return;
  const std::string text = g_farewell();
  pollfd err{2, POLLOUT, 0};
  int ready = 0;
  // An interrupted poll is asked again, as every other call is.
  while ((ready = ::poll(&err, 1, kFarewellWait)) == -1 && errno == EINTR) {
  }
  if (ready == 1 && (err.revents & POLLOUT) != 0) {
    [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
  }
}

[[noreturn]] void die_by(int signo) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signo, &default_action, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // a signal whose default action is to be ignored here
}

extern "C" void end_by_signal(int signo, siginfo_t* info, void*) {
  // After a fault of this process its memory may be wrong, the names to
  // remove too: only the default action runs then.
  const bool own_fault = is_fault(signo) && (info->si_code > 0 || info->si_pid == ::getpid());
  if (!own_fault) remove_noted();
  die_by(signo);
}

// A signal the caller ignores stays ignored.
bool ignored(int signo) {
  struct sigaction previous {};
  return ::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN;
}

void ignore_file_size_limit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

SignalsHeld::SignalsHeld() {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  g_lock.lock();
}

SignalsHeld::~SignalsHeld() {
  g_lock.unlock();
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void handle_signals() {
  struct sigaction action {};
  action.sa_sigaction = end_by_signal;
  action.sa_flags = SA_SIGINFO;
  ::sigfillset(&action.sa_mask);  // one handler at a time
  const sigset_t ending = ending_signals();
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    // A signal that cannot be handled here (some real-time signals under an
    // emulator) keeps its default.
    if (::sigismember(&ending, signo) == 1 && !ignored(signo)) ::sigaction(signo, &action, nullptr);
  }
  ignore_file_size_limit();
}

void wait_for_signals(const char* program) {
  g_program = program;
  sigset_t waited = ending_signals();
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (::sigismember(&waited, signo) == 1 && ignored(signo)) ::sigdelset(&waited, signo);
  }
  ::pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  ignore_file_size_limit();
  std::thread([waited] {
    for (;;) {
      siginfo_t info{};
      const int signo = ::sigwaitinfo(&waited, &info);
      if (signo < 0) continue;
      // A fault signal can reach this thread only from another process.
      g_lock.lock();  // for good, as in end_by
      remove_noted();
      if (signo == SIGINT || signo == SIGTERM) {
        try {
          say_farewell();
        } catch (...) {  // out of memory: the signal ends the run all the same
        }
      }
      die_by(signo);
    }
  }).detach();
}

void say_on_stop(std::function<std::string()> farewell) {
  const std::lock_guard<std::mutex> locked(g_farewell_lock);
  g_farewell = std::move(farewell);
}

void end_by(int signo) {
  // Taken for good: no other thread notes or drops a name from here on.
  g_lock.lock();
  remove_noted();
  die_by(signo);
}

int remove_on_signal(int folder, const std::string& name, const std::string& shown) {
  const int key = ++g_next_key;
  g_noted[key] = {folder, name,
                  std::string(g_program) + ": " + shown + ": cannot remove the temporary file\n"};
  return key;
}

void keep_on_signal(int key) { g_noted.erase(key); }

}  // namespace mmconv
