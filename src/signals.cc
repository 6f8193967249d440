#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace mmconv {
namespace {

// Set outside the handler only with every signal blocked, so the handler
// never sees them half written; it only reads them.
volatile sig_atomic_t g_armed = 0;
int g_folder = -1;
std::string g_name;
std::string g_message;  // the line a failed removal prints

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

extern "C" void end_by_signal(int signo, siginfo_t* info, void*) {
  // Only async-signal-safe calls from here on. After a fault of this
  // process its memory may be wrong, the name to remove too: only the
  // default action runs then.
  const bool own_fault = is_fault(signo) && (info->si_code > 0 || info->si_pid == ::getpid());
  if (!own_fault && g_armed != 0 && ::unlinkat(g_folder, g_name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    [[maybe_unused]] const ssize_t n = ::write(2, g_message.data(), g_message.size());
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signo, &default_action, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signo);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
}

}  // namespace

SignalsHeld::SignalsHeld() {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void handle_signals() {
  struct sigaction action {};
  action.sa_sigaction = end_by_signal;
  action.sa_flags = SA_SIGINFO;
  ::sigfillset(&action.sa_mask);  // one handler at a time
  const int ending[] = {
      SIGHUP,    SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
      SIGXCPU,   SIGIO,  SIGPWR,  SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,  SIGTRAP, SIGSYS,    SIGABRT,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
  };
  const auto handle = [&](int signo) {
    struct sigaction previous {};
    // A signal that cannot be handled here (some real-time signals under an
    // emulator) keeps its default.
    if (::sigaction(signo, &action, &previous) != 0) return;
    if (previous.sa_handler == SIG_IGN) ::sigaction(signo, &previous, nullptr);
  };
  for (int signo : ending) handle(signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) handle(signo);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void remove_on_signal(int folder, const std::string& name, const std::string& shown) {
  const std::string message = "mmconv: " + shown + ": cannot remove the temporary file\n";
  const SignalsHeld held;
  g_folder = folder;
  g_name = name;
  g_message = message;
  g_armed = 1;
}

void keep_on_signal() {
  const SignalsHeld held;
  g_armed = 0;
}

}  // namespace mmconv
