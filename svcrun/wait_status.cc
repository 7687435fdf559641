/*
 * Both functions take the raw status that waitpid fills in, not an exit code, and use the same
 * wait macros to split it into a normal exit and a death by signal.
 */
#include "svcrun/wait_status.h"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace svcstart::platform {

std::string DescribeEnd(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    // Gives the name without its prefix, "TERM" for 15, so the text ends "signal 15 (SIGTERM)";
    // null for a number with no name, such as a real-time signal.
    const char* name = ::sigabbrev_np(signal);
    std::string text = "was killed by signal " + std::to_string(signal);
    if (name != nullptr) {
      text.append(" (SIG").append(name).append(")");
    }
    return text;
  }
  return "ended with wait status " + std::to_string(waitStatus);
}

void EndAs(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    // The end is the child's: no core of this process's own.
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    struct sigaction defaults {};
    // An ignored signal would be discarded and a handled one would not kill, so the default comes
    // back before the kill.
    defaults.sa_handler = SIG_DFL;
    (void)::sigaction(signal, &defaults, nullptr);
    // If the signal is blocked, kill only leaves it pending; unblocking it delivers it before
    // sigprocmask returns.
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    (void)::kill(::getpid(), signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);  // a signal whose default is not the end
  }
  ::_exit(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1);
}

}  // namespace svcstart::platform
