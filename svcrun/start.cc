// start: the library's start sequence, then the watcher (svcrun/watcher.h)
// in place of the program.
#include <string>
#include <vector>

#include "platform/error.h"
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
  };
}

int Start(int argc, char** argv, const Command& command) {
  // Before anything is touched, and the same in the detached run: that run
  // is handed the absolute path.
  auto found = platform::FindProgram(argv[command.ProgramAt]);
  if (!found.has_value()) {
    svcstart::WriteErrorLine(found.error());
    return 1;
  }
  std::string program = std::move(found).value();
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
