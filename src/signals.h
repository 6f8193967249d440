// What a signal does to a run.
//
// A signal that ends the process would leave the converted file's hidden
// name behind. The handlers installed here remove that name and then end the
// process by the same signal, at once, whatever it was waiting for (a full
// pipe, a slow disk): a calling shell sees the usual status (130 for
// Ctrl-C) and nothing is printed.
#pragma once

#include <signal.h>

#include <string>

namespace mmconv {

// Handles every signal whose default action ends the process, but SIGKILL
// and SIGSTOP, which cannot be caught, and signals 32 and 33, which the C
// library keeps for itself. Those a fault of the program raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) remove the file only
// when another process sends them. A signal the caller ignores (nohup, a
// background job) stays ignored.
// SIGXFSZ is ignored, so that a write past the file size limit fails with
// "File too large" and is reported like any failure.
void handle_signals();

// Names the file that a signal removes before the process ends: `name` in
// the folder open as `folder`; `shown` is the name a failed removal reports.
void remove_on_signal(int folder, const std::string& name, const std::string& shown);

// A signal removes nothing.
void keep_on_signal();

// Holds back every signal while it lives, so that what it covers (creating
// a name and noting it for removal) happens wholly before a handler runs or
// wholly after.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace mmconv
