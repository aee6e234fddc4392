#include "base/process_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace hubwarden {

namespace {

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

// The actions the fatal signals had before (the defaults, or a sanitizer's handlers).
struct sigaction previous[NSIG];

void Put(const char* text) { (void)!::write(STDERR_FILENO, text, ::strlen(text)); }

const char* Name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
  }
  return "?";
}

// Only async-signal-safe calls: one line, the earlier action back, and the signal again.
// A fault (a positive si_code) comes again at once when the faulting instruction runs
// again; a sent or raised one is raised again and taken once this handler returns. Should
// the earlier action lead back here (a sanitizer passes it on to the handler it was given),
// the second time takes the default action.
volatile sig_atomic_t entered = 0;

void OnFatal(int sig, siginfo_t* info, void*) {
  if (entered != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  entered = 1;
  Put("level=error msg=\"fatal signal\" signal=");
  Put(Name(sig));
  Put("\n");
  ::sigaction(sig, &previous[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

void SetProcessSignals() {
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTTOU}) ::signal(sig, SIG_IGN);
  struct sigaction fatal {};
  fatal.sa_sigaction = OnFatal;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (int sig : kFatal) ::sigaction(sig, &fatal, &previous[sig]);
}

}  // namespace hubwarden
