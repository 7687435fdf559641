// start: the library's start sequence, then the watcher (svcrun/watcher.h)
// in place of the program.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "service/server.h"
#include "svcrun/path_search.h"
#include "svcrun/program_calls.h"
#include "svcrun/service.h"
#include "svcrun/spawn.h"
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
      .LogGroup = command.LogGroup,
  };
}

int Start(int argc, char** argv, const Command& command) {
  if (command.Program.Umask.has_value()) {
    SetUmask(*command.Program.Umask);
  }
  std::string program = argv[command.ProgramAt];
  const bool detached = std::getenv(svcstart::service::keyEnv) != nullptr;
  if (!detached) {
    // The caller's descriptors above 2 (a shell's, a supervisor's) are
    // not the service's: neither the detached run nor the program gets
    // them. The library holds none yet.
    platform::CloseFrom(3, UINT_MAX);
  }
  // Before anything is touched, and the same in the detached run: that run
  // is handed the absolute path, and the variables through a descriptor.
  if (auto checked = CheckCapabilities(command.Program.Capabilities, command.User);
      !checked.has_value()) {
    svcstart::WriteErrorLine(checked.error());
    return 1;
  }
  auto variables = GatherVariables(command.Program);
  if (!variables.has_value()) {
    svcstart::WriteErrorLine(variables.error());
    return 1;
  }
  if (!detached) {
    // Found where a failure reaches the caller; the detached run takes the
    // absolute path as it is (a failure there could only say that the
    // start ended).
    auto found = platform::FindProgram(program);
    if (!found.has_value()) {
      svcstart::WriteErrorLine(found.error());
      return 1;
    }
    program = std::move(found).value();
  }
  std::vector<char*> arguments(argv, argv + argc);
  arguments[static_cast<std::size_t>(command.ProgramAt)] = program.data();

  // The words that held variables are not the detached run's: it reads them
  // from the descriptor named in their place.
  platform::File handed;
  // cppcheck-suppress variableScope ; arguments point into it past the block
  std::string handedWord;
  int programAt = command.ProgramAt;
  if (!command.Foreground && command.Program.VariablesDescriptor < 0 &&
      !command.Program.VariableWords.empty()) {
    auto file = HandOver(*variables);
    if (!file.has_value()) {
      svcstart::WriteErrorLine(file.error());
      return 1;
    }
    handed = std::move(file).value();
    handedWord = "--env-fd=" + std::to_string(handed.Get());
    const std::vector<int>& words = command.Program.VariableWords;
    std::vector<char*> kept;
    kept.reserve(arguments.size() + 1);
    // The words come in the order of argv.
    auto next = words.begin();
    for (int at = 0; at < argc; ++at) {
      if (next != words.end() && *next == at) {
        ++next;
      } else {
        kept.push_back(arguments[static_cast<std::size_t>(at)]);
      }
      if (at == 1) {
        kept.push_back(handedWord.data());
      }
    }
    programAt = command.ProgramAt - static_cast<int>(words.size()) + 1;
    arguments = std::move(kept);
  }
  const int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);

  const svcstart::Config config = ConfigOf(command);
  // The library would name its own Config member: name the option.
  if (!config.LogGroup.empty() && platform::Dir(config.LogPath) == platform::Dir(config.PidPath)) {
    svcstart::WriteErrorLine(svcstart::Error(
        "--log-group needs a log directory of its own: " + platform::Dir(config.LogPath) +
        " is the run directory"));
    return 1;
  }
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
  const bool firstRun = command.Foreground || !detached;
  // The program's HOME and SHELL come from the entry the start looked up.
  platform::Account account;
  if (auto started = svcstart::service::StartProcess(count, arguments.data(), config, &account);
      !started.has_value()) {
    // A watcher waiting to restart its program starts it now for a start
    // like its own.
    if (firstRun && svcstart::ErrorAccess::Is(started.error(), svcstart::Errc::AlreadyRunning)) {
      const std::string fingerprint =
          StartFingerprint(command, arguments.data() + programAt, *variables);
      if (const auto asked = AskToStart(command, fingerprint); asked.has_value()) {
        return *asked;
      }
    }
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  Watcher watcher(config, command, program, std::move(variables).value(), std::move(account));
  watcher.Run(arguments.data() + programAt);
}

}  // namespace entry::svcrun
