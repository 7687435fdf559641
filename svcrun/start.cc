// start: the library's start sequence, then the watcher (svcrun/watcher.h)
// in place of the program.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "service/server.h"
#include "svcrun/program.h"
#include "svcrun/service.h"
#include "svcrun/watcher.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

constexpr auto defaultStartTimeout = std::chrono::seconds(60);

}  // namespace

svcstart::Config ConfigOf(const Command& command) {
  // In front without a run directory, the supervisor knows the process:
  // no pid file, no log, nothing made.
  if (command.Act == Action::Start && command.RunDir.empty()) {
    return svcstart::Config{
        .Daemon = false,
        .Username = command.User,
        .PidPath = "",
        .LogPath = "",
        .WaitReady = false,
        .ReadyTimeout = command.Timeout.value_or(defaultStartTimeout),
        .HoldPidFile = false,
        .Foreground = true,
    };
  }
  return svcstart::Config{
      .Daemon = true,
      .Username = command.User,
      .PidPath = (command.RunDir == "/" ? "" : command.RunDir) + "/service.pid",
      .LogPath = command.LogFile,
      .WaitReady = true,
      .ReadyTimeout = command.Timeout.value_or(defaultStartTimeout),
      .HoldPidFile = true,
      .Foreground = command.Foreground,
  };
}

int Start(int argc, char** argv, const Command& command) {
  std::string program = argv[command.ProgramAt];
  if (std::getenv(svcstart::service::keyEnv) == nullptr) {
    // The caller's descriptors above 2 (a shell's, a supervisor's) are
    // not the service's: neither the detached run nor the program gets
    // them. The library holds none yet.
    platform::CloseFrom(3, UINT_MAX);
    // Found before anything is touched, where a failure reaches the
    // caller; the detached run is handed the absolute path and takes it as
    // it is (a failure there could only say that the start ended).
    auto found = platform::FindProgram(program);
    if (!found.has_value()) {
      svcstart::WriteErrorLine(found.error());
      return 1;
    }
    program = std::move(found).value();
  }
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  arguments[static_cast<std::size_t>(command.ProgramAt)] = program.data();

  const svcstart::Config config = ConfigOf(command);
  // Process 1 of a PID namespace takes a detached child with it when it
  // ends: the library refuses, and this is how to run instead.
  if (!command.Foreground && platform::ProcessId() == 1) {
    svcstart::WriteErrorLine(svcstart::Error(
        "running as process 1 of a PID namespace, where a detached child would be killed with "
        "it: start with --foreground"));
    return 1;
  }
  // The run root's shell waits on (not the detached one, which reports
  // through the library's channel).
  const bool firstRun = command.Foreground || !platform::HasEnvironment(svcstart::service::keyEnv);
  if (auto started = svcstart::Start(argc, arguments.data(), config); !started.has_value()) {
    // A watcher waiting to restart its program starts it now for a start
    // like its own.
    if (firstRun && svcstart::ErrorAccess::Is(started.error(), svcstart::Errc::AlreadyRunning)) {
      const std::string fingerprint =
          StartFingerprint(command, arguments.data() + command.ProgramAt);
      if (const auto asked = AskToStart(command, fingerprint); asked.has_value()) {
        return *asked;
      }
    }
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  Watcher watcher(config, command, program);
  watcher.Run(arguments.data() + command.ProgramAt);
}

}  // namespace entry::svcrun
