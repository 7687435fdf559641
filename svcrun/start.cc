// start: the library's start sequence, then a small watcher in place of the
// program. The watcher (the detached run, or the foreground one) holds the
// pid file's lock for as long as the program runs, whatever the program
// does with the descriptors it inherited or with signals: it runs the
// program as its child, passes on the signals meant for it, carries its
// output to the log (reopened on a request of its own), reaps it, and ends
// as it ended.
#include <signal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svcrun/monitor.h"
#include "svcrun/program.h"
#include "svcrun/program_calls.h"
#include "svcrun/service.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

constexpr auto defaultStartTimeout = std::chrono::seconds(60);
// What the watcher reads at most from the program's output once it has
// ended, for a writer it left behind that goes on.
constexpr int finalReads = 64;

[[noreturn]] void FailWith(const svcstart::Error& error) { svcstart::Fail(error); }

template <typename T>
T OrFail(platform::Result<T> result) {
  if (!result.has_value()) {
    FailWith(result.error());
  }
  return std::move(result).value();
}

// SaysReady holds for a message with the line "READY=1".
bool SaysReady(std::string_view message) {
  for (std::size_t start = 0; start <= message.size();) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    if (message.substr(start, end - start) == "READY=1") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

class Watcher {
 public:
  Watcher(const svcstart::Config& config, const Command& command, std::string program,
          std::vector<std::string> variables)
      : config(config),
        command(command),
        program(std::move(program)),
        variables(std::move(variables)) {}

  [[noreturn]] void Run(char** argv);

 private:
  void BecomeReady();
  void ReadNotifications();
  void TakeSignal(int signal);
  void CarryAll();
  [[noreturn]] void End();

  const svcstart::Config& config;
  const Command& command;
  const std::string program;
  const std::vector<std::string> variables;
  platform::Signals signals;
  std::optional<platform::NotifySocket> notify;
  platform::File output;
  platform::Child child;
  bool execDone = false;
  bool outputOpen = true;
  bool ready = false;
  int ended = -1;  // the program's wait status once reaped
};

void Watcher::Run(char** argv) {
  // From here on a stop's SIGTERM waits to be passed on.
  signals = OrFail(platform::Signals::Block({SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2,
                                             platform::RotateSignal(), platform::KillSignal()}));
  ProgramCeilings ceilings = OrFail(ProgramCeilings::Prepare(command.Program));
  if (command.Program.Capabilities != 0) {
    const platform::UserEntry user = OrFail(platform::LookupUserByName(config.Username));
    OrFail(platform::DropPrivilegesKeeping(user.UID, user.GID, config.Username,
                                           command.Program.Capabilities));
  } else if (auto dropped = svcstart::DropPrivileges(config); !dropped.has_value()) {
    FailWith(dropped.error());
  }
  OrFail(ceilings.AfterDrop());
  // A log that is a FIFO whose reader went away must not end the watcher.
  platform::IgnoreWriteSignals();
  const platform::Account account = OrFail(platform::LookupAccount(config.Username));
  if (command.Ready == Readiness::Notify) {
    notify = OrFail(platform::NotifySocket::Open());
  }
  const std::vector<std::string> environment =
      ProgramEnvironment(platform::EnvironmentEntries(), command.Program.ClearEnvironment,
                         UserVariables{config.Username, account.Home, account.Shell},
                         notify ? notify->Name() : "", variables);
  std::vector<char*> envp(environment.size() + 1, nullptr);
  std::transform(environment.begin(), environment.end(), envp.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });

  platform::PipeEnds pipe = OrFail(platform::MakePipe());
  const ChildSetup childSetup = ceilings.Child();
  ceilings.BeforeSpawn();
  auto spawned = platform::SpawnChild(program, argv, envp.data(), pipe.Write, childSetup);
  ceilings.AfterSpawn();
  child = OrFail(std::move(spawned));
  pipe.Write.Close();
  output = std::move(pipe.Read);

  for (;;) {
    const std::array<int, 4> fds = {
        signals.Descriptor().Get(), execDone ? -1 : child.ExecReport.Get(),
        outputOpen ? output.Get() : -1, notify ? notify->Descriptor().Get() : -1};
    const std::vector<bool> readable = OrFail(platform::Readable(fds, -1));
    if (readable[1]) {
      execDone = true;
      if (const int error = platform::ExecError(child.ExecReport); error != 0) {
        (void)platform::WaitChild(child.Pid);
        FailWith(platform::FileError("exec", program, error).error());
      }
      if (command.Ready == Readiness::Started) {
        BecomeReady();
      }
    }
    if (readable[2]) {
      outputOpen = platform::CarryOutput(output, 1) != platform::Carried::End;
    }
    if (readable[3]) {
      ReadNotifications();
    }
    if (readable[0]) {
      for (int signal; (signal = OrFail(signals.Next())) != 0;) {
        TakeSignal(signal);
      }
    }
    if (ended != -1) {
      End();
    }
  }
}

void Watcher::BecomeReady() {
  if (ready) {
    return;
  }
  ready = true;
  if (auto told = svcstart::Ready(); !told.has_value()) {
    svcstart::WriteErrorLine(told.error());
  }
  // The start is over: what stays beside the program for its whole life
  // keeps only the code of its loop.
  platform::ReleaseCodePages();
}

void Watcher::ReadNotifications() {
  // Only the service user's processes speak for the service: the program
  // or a child of its, never another local user.
  const platform::Id user = platform::RealUserId();
  for (;;) {
    const auto datagram = OrFail(notify->Receive());
    if (!datagram.has_value()) {
      return;
    }
    if (datagram->UID == user && SaysReady(datagram->Payload)) {
      BecomeReady();
    }
  }
}

void Watcher::TakeSignal(int signal) {
  if (signal == SIGCHLD) {
    if (const int status = platform::ReapChild(child.Pid); status != -1) {
      ended = status;
    }
  } else if (signal == platform::RotateSignal()) {
    // What the program wrote before the request goes to the old log.
    CarryAll();
    if (auto reopened = svcstart::ReopenLog(config); !reopened.has_value()) {
      svcstart::WriteErrorLine(reopened.error());
    }
  } else if (ended == -1) {
    platform::SendSignal(child.Pid, signal == platform::KillSignal() ? SIGKILL : signal);
  }
}

void Watcher::CarryAll() {
  for (int reads = 0; outputOpen && reads < finalReads; ++reads) {
    const platform::Carried carried = platform::CarryOutput(output, 1);
    outputOpen = carried != platform::Carried::End;
    if (carried != platform::Carried::Some) {
      return;
    }
  }
}

void Watcher::End() {
  if (!execDone) {
    // The child is gone: its report is complete.
    if (const int error = platform::ExecError(child.ExecReport); error != 0) {
      FailWith(platform::FileError("exec", program, error).error());
    }
  }
  CarryAll();
  if (!ready) {
    FailWith(
        svcstart::Error(program + " " + platform::DescribeEnd(ended) + " before it was ready"));
  }
  svcstart::ReleasePidFile();
  platform::EndAs(ended);
}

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
  if (command.Program.Umask.has_value()) {
    SetUmask(*command.Program.Umask);
  }
  // Before anything is touched, and the same in the detached run: that run
  // is handed the absolute path, and the variables through a descriptor.
  auto checked = CheckCapabilities(command.Program.Capabilities, command.User);
  if (!checked.has_value()) {
    svcstart::WriteErrorLine(checked.error());
    return 1;
  }
  auto variables = GatherVariables(command.Program);
  if (!variables.has_value()) {
    svcstart::WriteErrorLine(variables.error());
    return 1;
  }
  auto found = platform::FindProgram(argv[command.ProgramAt]);
  if (!found.has_value()) {
    svcstart::WriteErrorLine(found.error());
    return 1;
  }
  std::string program = std::move(found).value();
  std::vector<char*> arguments(argv, argv + argc);
  arguments[static_cast<std::size_t>(command.ProgramAt)] = program.data();

  // The words that held variables are not the detached run's: it reads them
  // from the descriptor named in their place.
  platform::File handed;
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
    for (int at = 0; at < argc; ++at) {
      if (std::ranges::find(words, at) == words.end()) {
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
  if (auto started = svcstart::Start(count, arguments.data(), config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  Watcher watcher(config, command, program, std::move(variables).value());
  watcher.Run(arguments.data() + programAt);
}

}  // namespace entry::svcrun
