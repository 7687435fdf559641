// start: the library's start sequence, then the watcher (svcrun/watcher.h)
// in place of the program.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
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
  return svcstart::Config{
      .Daemon = true,
      .Username = command.User,
      .PidPath = (command.RunDir == "/" ? "" : command.RunDir) + "/service.pid",
      .LogPath = command.LogFile,
      .WaitReady = true,
      .ReadyTimeout = command.Timeout.value_or(defaultStartTimeout),
      .HoldPidFile = true,
      .Foreground = command.Foreground,
      .LogGroup = command.LogGroup,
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
  if (auto started = svcstart::Start(argc, arguments.data(), config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  Watcher watcher(config, command, program);
  watcher.Run(arguments.data() + command.ProgramAt);
}

}  // namespace entry::svcrun
