// The commands for a running service: each finds it through its pid file's
// lock (the library's Status, Signal and Stop), never by the digits alone.
#include <signal.h>

#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "svcrun/monitor.h"
#include "svcrun/program.h"
#include "svcrun/service.h"

namespace entry::svcrun {

namespace {

using svcstart::Errc;
using svcstart::ErrorAccess;

constexpr auto defaultStopTimeout = std::chrono::seconds(10);
// How long the end may take once the watcher has been told to kill.
constexpr auto killWait = std::chrono::seconds(5);
constexpr int pollMs = 10;

void WriteLine(const std::string& line) {
  (void)svcstart::platform::WriteAllToDescriptor(1, line + "\n");
}

bool IsNotRunning(const svcstart::Error& error) { return ErrorAccess::Is(error, Errc::NotRunning); }

// Ended waits at most wait until no process holds the pid file.
bool Ended(const svcstart::Config& config, std::chrono::milliseconds wait) {
  for (auto left = wait;; left -= std::chrono::milliseconds(pollMs)) {
    const auto instance = svcstart::Status(config);
    if (instance.has_value() && instance->State != svcstart::InstanceState::Running) {
      return true;
    }
    if (left <= std::chrono::milliseconds(0)) {
      return false;
    }
    svcstart::platform::SleepFor(pollMs);
  }
}

}  // namespace

int Status(const Command& command) {
  const svcstart::Config config = ConfigOf(command);
  const auto instance = svcstart::Status(config);
  if (!instance.has_value()) {
    svcstart::WriteErrorLine(instance.error());
    return 4;
  }
  switch (instance->State) {
    case svcstart::InstanceState::Running: {
      if (instance->Pid == 0) {
        WriteLine("running, in a PID namespace that cannot be named from here");
        return 0;
      }
      std::string line = "running: pid " + std::to_string(instance->Pid);
      const auto program = svcstart::platform::ChildOf(instance->Pid);
      if (program != 0 && program != instance->Pid) {
        line += ", program pid " + std::to_string(program);
      }
      WriteLine(line);
      return 0;
    }
    case svcstart::InstanceState::Stale:
      WriteLine("stale: " + config.PidPath + " is left from a service that has ended");
      return 1;
    case svcstart::InstanceState::NotRunning:
      break;
  }
  WriteLine("not running");
  return 3;
}

int Stop(const Command& command) {
  const svcstart::Config config = ConfigOf(command);
  const auto stopped = svcstart::Stop(config, command.Timeout.value_or(defaultStopTimeout));
  if (stopped.has_value() || IsNotRunning(stopped.error())) {
    return 0;
  }
  if (!command.Kill) {
    svcstart::WriteErrorLine(stopped.error());
    return 1;
  }
  // The watcher kills the program and then ends as it did, its pid file
  // emptied; only a watcher that does not (stopped itself) is killed, and
  // the program with it.
  for (const int signal : {svcstart::platform::KillSignal(), SIGKILL}) {
    const auto sent = svcstart::Signal(config, signal);
    if (!sent.has_value()) {
      if (IsNotRunning(sent.error())) {
        return 0;
      }
      svcstart::WriteErrorLine(sent.error());
      return 1;
    }
    if (Ended(config, killWait)) {
      return 0;
    }
  }
  svcstart::WriteErrorLine(stopped.error());
  return 1;
}

int Reload(const Command& command) {
  if (const auto sent = svcstart::Signal(ConfigOf(command), SIGHUP); !sent.has_value()) {
    svcstart::WriteErrorLine(sent.error());
    return 1;
  }
  return 0;
}

int Rotate(const Command& command) {
  const auto sent = svcstart::Signal(ConfigOf(command), svcstart::platform::RotateSignal());
  // A service that does not run has no log open: nothing to reopen.
  if (!sent.has_value() && !IsNotRunning(sent.error())) {
    svcstart::WriteErrorLine(sent.error());
    return 1;
  }
  return 0;
}

}  // namespace entry::svcrun
