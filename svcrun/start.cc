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
#include "platform/process.h"
#include "platform/users.h"
#include "service/server.h"
#include "svcrun/monitor.h"
#include "svcrun/program.h"
#include "svcrun/service.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

constexpr auto defaultStartTimeout = std::chrono::seconds(60);
// The variables a program is given of its user, and the one naming a
// readiness socket: the caller's are not passed on.
constexpr std::array<std::string_view, 5> replaced = {"HOME", "USER", "LOGNAME", "SHELL",
                                                      "NOTIFY_SOCKET"};
// The library's own variables all begin so.
constexpr std::string_view libraryPrefix = "SVCSTART";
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

// ProgramEnvironment is this process's environment less the library's
// variables and those replaced, then the user's and the readiness
// socket's.
std::vector<std::string> ProgramEnvironment(const std::string& user,
                                            const platform::Account& account,
                                            const std::string& notifySocket) {
  std::vector<std::string> environment;
  for (std::string& entry : platform::EnvironmentEntries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool drop = name.starts_with(libraryPrefix);
    for (const std::string_view one : replaced) {
      drop = drop || name == one;
    }
    if (!drop) {
      environment.push_back(std::move(entry));
    }
  }
  environment.push_back("HOME=" + account.Home);
  environment.push_back("USER=" + user);
  environment.push_back("LOGNAME=" + user);
  environment.push_back("SHELL=" + account.Shell);
  if (!notifySocket.empty()) {
    environment.push_back("NOTIFY_SOCKET=" + notifySocket);
  }
  return environment;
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
  Watcher(const svcstart::Config& config, const Command& command, std::string program)
      : config(config), command(command), program(std::move(program)) {}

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
  platform::Account account;
  if (auto dropped = svcstart::service::Server{}.DropPrivileges(config, &account);
      !dropped.has_value()) {
    FailWith(dropped.error());
  }
  // A log that is a FIFO whose reader went away must not end the watcher.
  platform::IgnoreWriteSignals();
  if (command.Ready == Readiness::Notify) {
    notify = OrFail(platform::NotifySocket::Open());
  }
  const std::vector<std::string> environment =
      ProgramEnvironment(config.Username, account, notify ? notify->Name() : "");
  std::vector<char*> envp(environment.size() + 1, nullptr);
  std::transform(environment.begin(), environment.end(), envp.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });

  platform::PipeEnds pipe = OrFail(platform::MakePipe());
  child = OrFail(platform::SpawnChild(program, argv, envp.data(), pipe.Write));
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
      .LogGroup = command.LogGroup,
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
