// The commands for a running service: each finds it through its pid file's
// lock (the library's Status, Signal and Stop), never by the digits alone,
// and asks what no signal can carry (the program's pid and state, a log
// reopened, a kill, a restart) of the lock holder's control socket alone,
// once the holder has shown it is this run directory's svcrun watcher.
#include <signal.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/signal.h"
#include "service/instance.h"
#include "svcrun/control_socket.h"
#include "svcrun/record.h"
#include "svcrun/service.h"
#include "svcrun/sleep.h"
#include "svcrun/spawn.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;
using svcstart::Errc;
using svcstart::ErrorAccess;

constexpr auto defaultStopTimeout = std::chrono::seconds(10);
// How long the end may take once the watcher has been told to kill.
constexpr auto killWait = std::chrono::seconds(5);
// A watcher answers status at once; this only bounds one that hangs.
constexpr auto answerWait = std::chrono::seconds(5);
constexpr int pollMs = 10;

void WriteLine(const std::string& line) { (void)platform::WriteAllToDescriptor(1, line + "\n"); }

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
    platform::SleepFor(pollMs);
  }
}

// Watcher is the lock's holder, pinned, once it answered as the watcher.
struct Watcher {
  platform::Id Pid = 0;
  platform::File Process;
  platform::Id UID = 0;
};

// WatcherOf is the running holder that found names, pinned by the
// descriptor Status took before it looked at the lock again; nothing when
// none runs or it cannot be named.
std::optional<Watcher> WatcherOf(svcstart::service::Pinned found) {
  if (found.Record.State != svcstart::InstanceState::Running || found.Record.Pid == 0 ||
      !found.Process.IsOpen()) {
    return std::nullopt;
  }
  return Watcher{found.Record.Pid, std::move(found.Process), found.User.UID};
}

// FindWatcher is WatcherOf what Status finds.
platform::Result<std::optional<Watcher>> FindWatcher(const svcstart::Config& config) {
  ASSIGN_OR_RETURN(svcstart::service::Pinned found, svcstart::service::StatusPinned(config));
  return WatcherOf(std::move(found));
}

platform::Result<Answer> AskOf(const Command& command, const Watcher& watcher,
                               std::string_view request, std::chrono::milliseconds wait) {
  return Ask(command.RunDir, watcher.Pid, watcher.Process, watcher.UID, request, wait);
}

// AskReport asks the watcher for its report.
platform::Result<Report> AskReport(const Command& command, const Watcher& watcher) {
  ASSIGN_OR_RETURN(const Answer answer, AskOf(command, watcher, "status", answerWait));
  const auto report = ParseReport(answer.Text);
  if (answer.Code != 0 || !report.has_value()) {
    return std::unexpected(svcstart::Error("the watcher gave no report"));
  }
  return *report;
}

// Keys is what status --format=keys prints, in its order.
struct Keys {
  std::string State = "unknown";
  std::string Pid;
  std::string ProgramPid;
  std::string Restarts;
  std::string LastExit;
  std::string LastExitTime;
};

// Checked is value, or nothing where a byte is not one status may print
// for an eval.
std::string Checked(std::string_view value) {
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:+._-";
  return value.find_first_not_of(allowed) == std::string_view::npos ? std::string(value) : "";
}

void WriteKeys(const Keys& keys) {
  const std::array<std::pair<std::string_view, const std::string*>, 6> lines = {{
      {"STATE", &keys.State},
      {"PID", &keys.Pid},
      {"PROGRAM_PID", &keys.ProgramPid},
      {"RESTARTS", &keys.Restarts},
      {"LAST_EXIT", &keys.LastExit},
      {"LAST_EXIT_TIME", &keys.LastExitTime},
  }};
  std::string text;
  for (const auto& [name, value] : lines) {
    text.append(name).append("=").append(Checked(*value)).append("\n");
  }
  (void)platform::WriteAllToDescriptor(1, text);
}

void SetLast(Keys& keys, const End& end) {
  keys.LastExit = KeysValue(end);
  keys.LastExitTime = std::to_string(end.Time);
}

// StatusOf finds the state: the line printed, keys, and the exit status.
int StatusOf(const Command& command, const platform::UserEntry* user, std::string& line,
             Keys& keys) {
  const svcstart::Config config = ConfigOf(command);
  auto found = svcstart::service::StatusPinned(config, user);
  if (!found.has_value()) {
    line = "Err: " + found.error().Message();
    return 4;
  }
  const svcstart::Instance instance = found->Record;
  switch (instance.State) {
    case svcstart::InstanceState::Running:
      break;
    case svcstart::InstanceState::Stale:
      if (const auto record = ReadRecord(RecordPath(command.RunDir)); record.has_value()) {
        line = "dead: " + EndText(*record) + " at " + LocalTime(record->Time);
        keys.State = "dead";
        SetLast(keys, *record);
        return 1;
      }
      line = "stale: " + config.PidPath + " is left from a service that has ended";
      keys.State = "stale";
      return 1;
    case svcstart::InstanceState::NotRunning:
      line = "not running";
      keys.State = "not-running";
      return 3;
  }
  if (instance.Pid == 0) {
    line = "running, in a PID namespace that cannot be named from here";
    keys.State = "unnamed";
    return 0;
  }
  line = "running: pid " + std::to_string(instance.Pid);
  keys.State = "running";
  keys.Pid = std::to_string(instance.Pid);
  // A holder that is not svcrun's watcher (or not yet) is running all the
  // same; only a watcher names its program.
  const auto watcher = WatcherOf(std::move(*found));
  if (!watcher.has_value()) {
    return 0;
  }
  const auto report = AskReport(command, *watcher);
  if (!report.has_value()) {
    return 0;
  }
  keys.Restarts = std::to_string(report->Restarts);
  if (report->Last.has_value()) {
    SetLast(keys, *report->Last);
  }
  if (report->Restarting) {
    keys.State = "restarting";
    line = "restarting: pid " + std::to_string(instance.Pid) + ", " +
           (report->Last.has_value() ? EndText(*report->Last) : std::string("program ended")) +
           ", next start in " + DelayText(report->Next) + " (restart " +
           std::to_string(report->Restarts) + ")";
    return 3;
  }
  if (report->Program != 0) {
    keys.ProgramPid = std::to_string(report->Program);
    line += ", program pid " + std::to_string(report->Program);
    if (report->ReadyNoted) {
      line += ", ready";
    }
  }
  return 0;
}

// Reached is the watcher of a running service for a request, or the exit
// status when there is none to ask: 0 with nothing printed when the
// service does not run, 1 with the Err line when it cannot be asked.
struct Reached {
  std::optional<Watcher> Found;
  int Code = 0;
};

Reached Reach(const Command& command) {
  auto watcher = FindWatcher(ConfigOf(command));
  if (!watcher.has_value()) {
    svcstart::WriteErrorLine(watcher.error());
    return Reached{std::nullopt, 1};
  }
  return Reached{std::move(*watcher), 0};
}

// Told prints an answer's text as an Err line where it failed, and gives
// its code.
int Told(const platform::Result<Answer>& answer) {
  if (!answer.has_value()) {
    svcstart::WriteErrorLine(answer.error());
    return 1;
  }
  if (answer->Code != 0 && !answer->Text.empty()) {
    svcstart::WriteErrorLine(svcstart::Error(answer->Text));
  }
  return answer->Code;
}

}  // namespace

int Status(const Command& command, const platform::UserEntry* user) {
  std::string line;
  Keys keys;
  const int code = StatusOf(command, user, line, keys);
  if (!command.Keys) {
    WriteLine(line);
    return code;
  }
  if (code == 4) {
    keys = Keys{};
    (void)platform::WriteAllToDescriptor(2, line + "\n");
  }
  WriteKeys(keys);
  return code;
}

int StatusUnknown(const Command& command, const svcstart::Error& error) {
  if (!command.Keys) {
    svcstart::WriteErrorLine(error);
    return 4;
  }
  // Nothing but KEY=VALUE lines where an eval reads.
  (void)platform::WriteAllToDescriptor(2, "Err: " + error.Message() + "\n");
  WriteKeys(Keys{});
  return 4;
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
  // Found quietly: what fails here is said by the signal below.
  if (const auto watcher = FindWatcher(config); watcher.has_value() && watcher->has_value()) {
    (void)AskOf(command, **watcher, "kill", answerWait);
    if (Ended(config, killWait)) {
      return 0;
    }
  }
  const auto sent = svcstart::Signal(config, SIGKILL);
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
  svcstart::WriteErrorLine(stopped.error());
  return 1;
}

int Reload(const Command& command) {
  const svcstart::Config config = ConfigOf(command);
  if (const auto watcher = FindWatcher(config); watcher.has_value() && watcher->has_value()) {
    if (const auto report = AskReport(command, **watcher);
        report.has_value() && report->Restarting) {
      svcstart::WriteErrorLine(
          svcstart::Error("the program is waiting to be started again: there is no program to "
                          "signal"));
      return 1;
    }
  }
  if (const auto sent = svcstart::Signal(config, SIGHUP); !sent.has_value()) {
    svcstart::WriteErrorLine(sent.error());
    return 1;
  }
  return 0;
}

int Rotate(const Command& command) {
  Reached reached = Reach(command);
  if (!reached.Found.has_value()) {
    // A service that does not run has no log open: nothing to reopen.
    return reached.Code;
  }
  const auto timeout = command.Timeout.value_or(defaultStopTimeout);
  const auto answer = AskOf(command, *reached.Found, "rotate " + std::to_string(timeout.count()),
                            timeout + answerWait);
  // A watcher that was ending when asked has no log open either.
  if (!answer.has_value()) {
    if (const auto ended = platform::WaitForEnd(reached.Found->Process, std::chrono::seconds(1));
        ended.has_value() && *ended) {
      return 0;
    }
  }
  return Told(answer);
}

std::optional<int> AskToStart(const Command& command, const std::string& fingerprint) {
  const auto watcher = FindWatcher(ConfigOf(command));
  if (!watcher.has_value() || !watcher->has_value()) {
    return std::nullopt;
  }
  const auto report = AskReport(command, **watcher);
  if (!report.has_value()) {
    return std::nullopt;
  }
  const auto answer =
      AskOf(command, **watcher, "start " + fingerprint,
            std::chrono::duration_cast<std::chrono::milliseconds>(report->ReadyWait + answerWait));
  return Told(answer);
}

int Restart(const Command& command) {
  Reached reached = Reach(command);
  if (reached.Code != 0) {
    return reached.Code;
  }
  if (!reached.Found.has_value()) {
    WriteLine("not running");
    return 3;
  }
  const auto report = AskReport(command, *reached.Found);
  if (!report.has_value()) {
    svcstart::WriteErrorLine(report.error());
    return 1;
  }
  const auto timeout = command.Timeout.value_or(defaultStopTimeout);
  const auto wait = timeout + killWait + report->ReadyWait + answerWait;
  return Told(AskOf(command, *reached.Found,
                    std::string("restart ") + (command.Kill ? "kill " : "nokill ") +
                        std::to_string(timeout.count()),
                    std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
}

}  // namespace entry::svcrun
