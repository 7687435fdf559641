// The signals of a process that watches over a child: read as descriptors,
// and what the watcher does with each.
#pragma once

#include <signal.h>

#include "platform/error.h"
#include "platform/file.h"

namespace svcstart::platform {

// RotateSignal and KillSignal are the real-time signals a watcher takes as
// requests of its own (reopen the log; end the child at once), never passed
// on to the child.
[[nodiscard]] int RotateSignal();
[[nodiscard]] int KillSignal();

// BlockAllSignals blocks every signal that can be blocked in the calling
// thread and gives the mask it had; RestoreSignals sets that mask again.
// The mask survives exec, so a run that blocks it first thing leaves no
// moment in which a signal meant for it ends it.
[[nodiscard]] sigset_t BlockAllSignals();
void RestoreSignals(const sigset_t& mask);

// Received is one signal as the kernel reports it: its number, and the
// code saying how it was sent (SI_USER for kill(), SI_QUEUE for
// sigqueue(), a fault's own code when the kernel raised it).
struct Received {
  int Number = 0;
  int Code = 0;
};

// Signals reads every signal that can be blocked from a descriptor,
// close-on-exec, instead of having them delivered: the calling thread
// blocks them all first (each thread it starts later inherits that).
class Signals {
 public:
  [[nodiscard]] static Result<Signals> All();
  [[nodiscard]] const File& Descriptor() const { return file; }
  // Next is the next signal received; Number 0 when none is pending.
  [[nodiscard]] Result<Received> Next() const;

 private:
  File file;
};

// SignalRole is what a watcher does with a signal it receives.
enum class SignalRole {
  PassOn,    // sent on to the program, once
  Reap,      // SIGCHLD: the program may have ended
  Rotate,    // its own request: the log reopened
  Kill,      // its own request: the program killed (SIGKILL)
  Stop,      // job control: the program's group stopped, then the watcher
  Continue,  // SIGCONT: the program's group continued
  Ignore,    // its own or no one's: nothing is done
};

// RoleOf is the role of a received signal: SIGTERM, SIGINT, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGPWR and the real-time
// signals other than the two requests are passed on; so is a fault signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) that was sent
// with kill() or sigqueue(); SIGTSTP, SIGTTIN and SIGTTOU stop; SIGPIPE,
// SIGXFSZ (its own writes' errors) and every other signal are ignored.
[[nodiscard]] SignalRole RoleOf(const Received& signal);

// StopSelf stops this process (SIGSTOP) until a SIGCONT.
void StopSelf();

}  // namespace svcstart::platform
