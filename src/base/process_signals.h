// The process's answer to the signals a peer or the system can send, set once, first in
// main, before any thread starts (every thread inherits it; a child that util/exec starts
// gets the defaults back).
//
//   SIGPIPE   ignored: a write to a socket or pipe whose peer closed fails with EPIPE, which
//             every writer takes as the peer's close (a reset in the middle of an answer
//             ends that connection, never the process);
//   SIGXFSZ   ignored: a write past the file-size limit fails with EFBIG, an error of the
//             store that made it;
//   SIGTTOU   ignored: a daemon left in a shell's background writes its log to the
//             terminal instead of stopping;
//   SIGCHLD, SIGWINCH, SIGURG, SIGCONT   left at their default (nothing happens); SIGCHLD
//             is not ignored, so that util/exec still reaps and reads its own children;
//   SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS   still end the process, after one
//             line on standard error that names the signal (the handler that was there
//             before, a sanitizer's, runs after it).
//
// SIGINT, SIGTERM, SIGHUP, SIGTRAP and the signals nothing here uses (SIGUSR1, SIGUSR2,
// SIGALRM, SIGPWR) are the agent's signal watcher's (app/agent/signals.h); diagpost leaves
// them at their default.
#pragma once

namespace hubwarden {

void SetProcessSignals();

}  // namespace hubwarden
