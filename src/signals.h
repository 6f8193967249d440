// What a signal does to a run.
//
// A signal that ends the process would leave a converted file's hidden name
// behind. Every hidden name is noted here while it exists, and a signal
// removes the noted names and then ends the process by the same signal, at
// once, whatever it was waiting for (a full pipe, a slow disk): a calling
// shell sees the usual status (130 for Ctrl-C) and nothing is printed.
//
// mmconv, one thread, takes the signals in a handler. mmconv-tree, many
// threads, holds them back in every thread and takes them in one thread of
// its own, which waits for them.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace mmconv {

// Handles every signal whose default action ends the process, but SIGKILL
// and SIGSTOP, which cannot be caught, and signals 32 and 33, which the C
// library keeps for itself. Those a fault of the program raises (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) remove the files only
// when another process sends them. A signal the caller ignores (nohup, a
// background job) stays ignored.
// SIGXFSZ is ignored, so that a write past the file size limit fails with
// "File too large" and is reported like any failure.
void handle_signals();

// The same signals for a program of many threads, `program` naming it in
// messages: called before any other thread starts, it holds them back in
// every thread and starts one that waits for them. A fault of the program
// itself still ends it by the default action, as above.
void wait_for_signals(const char* program);

// With wait_for_signals: on SIGINT or SIGTERM, once the noted names are
// removed, the text `farewell` gives is written to standard error before
// the process ends, where standard error takes it within a moment (a full
// pipe does not hold the end back). Called from the thread that takes the
// signals, while no name is noted or dropped. An empty function takes it
// back; once that returns, `farewell` is not called again.
void say_on_stop(std::function<std::string()> farewell);

// Removes the noted names and ends the process by `signo`; for a signal
// that a thread meets itself, such as SIGPIPE from a write, while the
// signals are held back.
[[noreturn]] void end_by(int signo);

// Holds back every signal in this thread, and keeps any other thread from
// noting or dropping names, while it lives: what it covers (creating a name
// and noting it for removal) happens wholly before a signal is taken or
// wholly after. Does not nest.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Notes a name that a signal removes before the process ends: `name` in the
// folder open as `folder`; `shown` is the name a failed removal reports.
// Returns the key that drops it. Only while SignalsHeld lives.
int remove_on_signal(int folder, const std::string& name, const std::string& shown);

// Drops the name noted under `key`. Only while SignalsHeld lives.
void keep_on_signal(int key);

}  // namespace mmconv
