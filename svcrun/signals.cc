/*
 * Turns signals into records a poll loop can read: All blocks them in the calling thread and opens
 * one descriptor for the full set, Next takes a record off it, and RoleOf maps the record to an
 * action. Blocking comes first, since an unblocked signal would be delivered the usual way instead
 * of waiting at the descriptor.
 */
#include "svcrun/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/retry.h"

namespace svcstart::platform {

// SIGRTMIN is the first the C library leaves to programs.
int RotateSignal() { return SIGRTMIN + 4; }
int KillSignal() { return SIGRTMIN + 5; }

sigset_t BlockAllSignals() {
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::sigemptyset(&before);
  (void)::pthread_sigmask(SIG_BLOCK, &all, &before);
  return before;
}

void RestoreSignals(const sigset_t& mask) { (void)::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

// The earlier mask is dropped, so the signals stay blocked after a failure here or once the result
// is destroyed.
Result<Signals> Signals::All() {
  (void)BlockAllSignals();
  sigset_t all;
  ::sigfillset(&all);
  const int fd = ::signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    return SystemError(errno);
  }
  Signals result;
  result.file = File(fd);
  return result;
}

Result<Received> Signals::Next() const {
  signalfd_siginfo info{};
  const ssize_t got = RetryOnInterrupt([&] { return ::read(file.Get(), &info, sizeof info); });
  if (got < 0) {
    // The descriptor is non-blocking: EAGAIN means nothing is pending, which is no error.
    return errno == EAGAIN ? Result<Received>(Received{}) : SystemError(errno);
  }
  if (got != sizeof info) {
    return Received{};
  }
  return Received{.Number = static_cast<int>(info.ssi_signo), .Code = info.ssi_code};
}

SignalRole RoleOf(const Received& signal) {
  const int number = signal.Number;
  if (number == RotateSignal()) {
    return SignalRole::Rotate;
  }
  if (number == KillSignal()) {
    return SignalRole::Kill;
  }
  // This range includes the two request signals, so their tests must stay above it.
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    return SignalRole::PassOn;
  }
  switch (number) {
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
    case SIGQUIT:
    case SIGUSR1:
    case SIGUSR2:
    case SIGWINCH:
    case SIGALRM:
    case SIGPWR:
      return SignalRole::PassOn;
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
      // The kernel's own fault signal ends this process whatever its mask:
      // one that reaches the descriptor was sent.
      return signal.Code == SI_USER || signal.Code == SI_QUEUE ? SignalRole::PassOn
                                                               : SignalRole::Ignore;
    case SIGCHLD:
      return SignalRole::Reap;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return SignalRole::Stop;
    case SIGCONT:
      return SignalRole::Continue;
    default:
      return SignalRole::Ignore;
  }
}

// SIGSTOP cannot be blocked, so it works under the full mask, where a SIGTSTP would merely wait at
// the descriptor.
void StopSelf() { (void)::kill(::getpid(), SIGSTOP); }

}  // namespace svcstart::platform
