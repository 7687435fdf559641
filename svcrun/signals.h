// What a process that watches over a child reads from: signals as
// descriptors, and a datagram socket for readiness messages whose senders
// the kernel names.
#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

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

// Datagram is one message and the process ID and user ID of the process
// that sent it, as the kernel gives them (-1 each when it gave none; a PID
// of 0 for a sender this PID namespace cannot name).
struct Datagram {
  Id PID = -1;
  Id UID = -1;
  std::string Payload;
};

// NotifySocket is a datagram socket of this process in the abstract
// namespace, under a name the kernel chose, which reports each sender's
// credentials. Its name is the value a service manager puts in
// NOTIFY_SOCKET: "@" and the name.
class NotifySocket {
 public:
  [[nodiscard]] static Result<NotifySocket> Open();
  [[nodiscard]] const File& Descriptor() const { return file; }
  [[nodiscard]] const std::string& Name() const { return name; }
  // Receive is the next datagram, nothing when none waits; a datagram
  // without credentials has UID -1.
  [[nodiscard]] Result<std::optional<Datagram>> Receive() const;

 private:
  File file;
  std::string name;
};

// SleepFor waits milliseconds.
void SleepFor(int milliseconds);

}  // namespace svcstart::platform
