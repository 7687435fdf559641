// start: the library's start sequence, then a small watcher in place of the
// program. The watcher (the detached run, or the foreground one) holds the
// pid file's lock for as long as the program runs, whatever the program
// does with the descriptors it inherited or with signals: it runs the
// program as its child, passes on the signals meant for it, carries its
// output to the log (reopened on a request of its own), reaps it, and ends
// as it ended.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "platform/users.h"
#include "svcrun/control_socket.h"
#include "svcrun/monitor.h"
#include "svcrun/program.h"
#include "svcrun/record.h"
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

using Clock = std::chrono::nanoseconds;

class Watcher {
 public:
  Watcher(const svcstart::Config& config, const Command& command, std::string program)
      : config(config), command(command), program(std::move(program)) {}

  [[noreturn]] void Run(char** argv);

 private:
  void Spawn();
  void ExecReported();
  void BecomeReady();
  void ReadNotifications();
  void TakeSignal(int signal);
  void ReapEnded();
  void ProgramEnded(int status);
  void Serve(Connection& connection, const std::string& request);
  void CarryAll();
  void AnswerWaiting(int code, std::string_view text);
  [[nodiscard]] int Timeout() const;
  void Deadlines();
  [[noreturn]] void Finish(int status, bool failed);

  const svcstart::Config& config;
  const Command& command;
  const std::string program;
  char** arguments = nullptr;
  std::vector<char*> envp;
  std::vector<std::string> environment;
  platform::Signals signals;
  std::optional<platform::NotifySocket> notify;
  std::optional<ControlServer> control;
  std::vector<Connection> clients;
  platform::File output;
  platform::Child child;
  bool running = false;  // a run of the program is not yet reaped
  bool execDone = false;
  bool outputOpen = true;
  bool ready = false;     // the first run's start has been told
  bool runReady = false;  // this run is ready as --ready says
  bool stopping = false;  // a stop reached the watcher: no restart follows
  bool restarting = false;
  int restartsInRow = 0;
  std::optional<End> last;
  Clock runStarted{0};
  std::optional<Clock> aliveAt;
  std::optional<Clock> restartAt;
  // A restart request: the program ends as a stop would end it, then runs
  // again at once; those asking hear when the new run is ready.
  bool restartNow = false;
  bool killAtDeadline = false;
  std::optional<Clock> stopBy;
  std::vector<Connection> waiting;
};

void Watcher::Run(char** argv) {
  // From here on a stop's SIGTERM waits to be passed on.
  signals =
      OrFail(platform::Signals::Block({SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2,
                                       platform::RotateSignal(), platform::KillSignal()}));
  if (auto dropped = svcstart::DropPrivileges(config); !dropped.has_value()) {
    FailWith(dropped.error());
  }
  // A log that is a FIFO whose reader went away must not end the watcher.
  platform::IgnoreWriteSignals();
  const platform::Account account = OrFail(platform::LookupAccount(config.Username));
  if (command.Ready == Readiness::Notify) {
    notify = OrFail(platform::NotifySocket::Open());
  }
  // Bound as the service user while the lock is held: whatever is at the
  // name is an earlier watcher's, and the last failure's record is this
  // start's to take over.
  control = OrFail(ControlServer::Listen(command.RunDir));
  (void)RemoveRecord(RecordPath(command.RunDir));
  environment = ProgramEnvironment(config.Username, account, notify ? notify->Name() : "");
  envp.assign(environment.size() + 1, nullptr);
  std::transform(environment.begin(), environment.end(), envp.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });
  arguments = argv;
  Spawn();

  for (;;) {
    std::vector<int> fds = {signals.Descriptor().Get(),
                            running && !execDone ? child.ExecReport.Get() : -1,
                            outputOpen ? output.Get() : -1,
                            notify ? notify->Descriptor().Get() : -1, control->Descriptor().Get()};
    for (const Connection& client : clients) {
      fds.push_back(client.Descriptor().Get());
    }
    const std::vector<bool> readable = OrFail(platform::Readable(fds, Timeout()));
    if (readable[1]) {
      ExecReported();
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
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (!readable[5 + i]) {
        continue;
      }
      auto request = clients[i].Read();
      if (request.has_value() && request->has_value()) {
        Serve(clients[i], **request);
      }
      if (!request.has_value() || request->has_value()) {
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (readable[4]) {
      while (auto client = control->Accept()) {
        clients.push_back(std::move(*client));
      }
    }
    Deadlines();
  }
}

void Watcher::Spawn() {
  platform::PipeEnds pipe = OrFail(platform::MakePipe());
  auto spawned = platform::SpawnChild(program, arguments, envp.data(), pipe.Write);
  if (!spawned.has_value()) {
    FailWith(spawned.error());
  }
  child = std::move(spawned).value();
  pipe.Write.Close();
  // What the previous run left in its pipe went to the log before its end.
  output = std::move(pipe.Read);
  outputOpen = true;
  running = true;
  execDone = false;
  runReady = false;
  stopping = false;
  restarting = false;
  restartNow = false;
  restartAt.reset();
  aliveAt.reset();
  stopBy.reset();
}

void Watcher::ExecReported() {
  execDone = true;
  if (const int error = platform::ExecError(child.ExecReport); error != 0) {
    if (!ready) {
      (void)platform::WaitChild(child.Pid);
      FailWith(platform::FileError("exec", program, error).error());
    }
    // A later run's exec failed: its end (reaped next) is a failure.
    svcstart::WriteErrorLine(platform::FileError("exec", program, error).error());
    return;
  }
  runStarted = platform::Monotonic();
  if (ready) {
    svcstart::platform::LogLine("Start");
  }
  if (command.Ready == Readiness::Started) {
    BecomeReady();
  } else if (command.Ready == Readiness::Alive) {
    aliveAt = runStarted + command.AliveFor;
  }
}

void Watcher::BecomeReady() {
  runReady = true;
  AnswerWaiting(0, "");
  if (ready) {
    return;
  }
  ready = true;
  if (auto told = svcstart::Ready(); !told.has_value()) {
    svcstart::WriteErrorLine(told.error());
  }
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
    if (running && datagram->UID == user && SaysReady(datagram->Payload)) {
      BecomeReady();
    }
  }
}

void Watcher::TakeSignal(int signal) {
  if (signal == SIGCHLD) {
    ReapEnded();
    return;
  }
  if (signal == platform::RotateSignal()) {
    // What the program wrote before the request goes to the old log.
    CarryAll();
    if (auto reopened = svcstart::ReopenLog(config); !reopened.has_value()) {
      svcstart::WriteErrorLine(reopened.error());
    }
    return;
  }
  const bool isStop = signal == SIGTERM || signal == SIGINT || signal == SIGQUIT ||
                      signal == platform::KillSignal();
  if (!running) {
    // Waiting to restart: a stop ends the service for good; there is no
    // program for anything else.
    if (isStop) {
      Finish(0, false);
    }
    return;
  }
  stopping = stopping || isStop;
  platform::SendSignal(child.Pid, signal == platform::KillSignal() ? SIGKILL : signal);
}

void Watcher::ReapEnded() {
  // Every ended child is reaped (as PID 1, the orphans of the namespace
  // too), but the program only here, after a look that leaves it a zombie:
  // its group is killed before a restart while its number is still taken.
  for (platform::Id ended; (ended = platform::EndedChild()) != 0;) {
    if (!running || ended != child.Pid) {
      platform::ReapQuietly(ended);
      continue;
    }
    if (command.Restart != RestartWhen::No || restartNow) {
      platform::KillGroupOf(child.Pid);
    }
    if (const int status = platform::ReapChild(child.Pid); status != -1) {
      ProgramEnded(status);
    }
  }
}

void Watcher::ProgramEnded(int status) {
  running = false;
  if (!execDone) {
    // The child is gone: its report is complete.
    ExecReported();
  }
  CarryAll();
  const End end = EndOf(status, static_cast<std::int64_t>(::time(nullptr)));
  svcstart::platform::LogLine(ExitLine(end));
  if (!ready) {
    FailWith(
        svcstart::Error(program + " " + platform::DescribeEnd(status) + " before it was ready"));
  }
  // The run a restart request ended: the next one is what it waits for.
  if (restartNow) {
    Spawn();
    return;
  }
  if (!waiting.empty()) {
    AnswerWaiting(1, program + " " + platform::DescribeEnd(status) + " before it was ready");
  }
  const bool stop = stopping || (!end.Signaled && end.Value == 0);
  last = end;
  const bool again = command.Restart == RestartWhen::Always
                         ? !stopping
                         : command.Restart == RestartWhen::OnFailure && !stop;
  if (!again) {
    Finish(status, !stop);
  }
  const auto lasted =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Monotonic() - runStarted);
  const NextRestart plan = PlanRestart(command.Delays, restartsInRow, lasted);
  if (plan.GiveUp) {
    svcstart::platform::LogLine("Gave up after " + std::to_string(plan.Restarts) + " restarts");
    Finish(status, !stop);
  }
  restartsInRow = plan.Restarts;
  svcstart::platform::LogLine("Restart in " + DelayText(plan.Delay) + " (restart " +
                              std::to_string(restartsInRow) + ")");
  restarting = true;
  restartAt = platform::Monotonic() + plan.Delay;
}

void Watcher::Serve(Connection& connection, const std::string& request) {
  if (request == "status") {
    Report report{.Restarting = restarting,
                  .Program = running ? child.Pid : 0,
                  .Restarts = restartsInRow,
                  .Last = last,
                  .Next = std::chrono::milliseconds(0),
                  .ReadyWait = config.ReadyTimeout,
                  .Ready = runReady};
    if (restartAt.has_value()) {
      const auto left = *restartAt - platform::Monotonic();
      report.Next = std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    connection.Reply(0, ReportText(report));
  } else if (request.starts_with("rotate")) {
    CarryAll();
    if (auto reopened = svcstart::ReopenLog(config); !reopened.has_value()) {
      svcstart::WriteErrorLine(reopened.error());
      connection.Reply(1, reopened.error().Message());
      return;
    }
    connection.Reply(0, "");
  } else if (request == "kill") {
    connection.Reply(0, "");
    if (!running) {
      Finish(0, false);
    }
    stopping = true;
    platform::SendSignal(child.Pid, SIGKILL);
  } else if (request.starts_with("restart ")) {
    const bool kill = request.starts_with("restart kill ");
    const auto timeout = ParseSeconds(std::string_view(request).substr(request.rfind(' ') + 1))
                             .value_or(std::chrono::milliseconds(0)) /
                         1000;
    waiting.push_back(std::move(connection));
    if (!running) {
      Spawn();
      return;
    }
    restartNow = true;
    killAtDeadline = kill;
    stopBy = platform::Monotonic() + timeout;
    platform::SendSignal(child.Pid, SIGTERM);
  } else {
    connection.Reply(1, "the watcher does not know the request '" + request + "'");
  }
}

void Watcher::AnswerWaiting(int code, std::string_view text) {
  for (Connection& one : waiting) {
    one.Reply(code, text);
  }
  waiting.clear();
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

int Watcher::Timeout() const {
  std::optional<Clock> next;
  for (const auto& at : {aliveAt, restartAt, stopBy}) {
    if (at.has_value() && (!next.has_value() || *at < *next)) {
      next = at;
    }
  }
  if (!next.has_value()) {
    return -1;
  }
  const auto left = *next - platform::Monotonic();
  // Rounded up: the wait never ends before its time.
  return static_cast<int>(
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void Watcher::Deadlines() {
  const Clock now = platform::Monotonic();
  if (aliveAt.has_value() && now >= *aliveAt) {
    aliveAt.reset();
    if (running) {
      BecomeReady();
    }
  }
  if (restartAt.has_value() && now >= *restartAt) {
    Spawn();
  }
  if (stopBy.has_value() && now >= *stopBy) {
    stopBy.reset();
    if (running && killAtDeadline) {
      platform::SendSignal(child.Pid, SIGKILL);
    } else if (running) {
      restartNow = false;
      AnswerWaiting(1, "the program did not end; it is left running");
    }
  }
}

void Watcher::Finish(int status, bool failed) {
  control->Remove();
  if (failed) {
    // The digits stay, beside the record status reads.
    if (last.has_value()) {
      if (auto written = WriteRecord(RecordPath(command.RunDir), *last); !written.has_value()) {
        svcstart::WriteErrorLine(written.error());
      }
    }
  } else {
    svcstart::ReleasePidFile();
  }
  platform::EndAs(status);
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
