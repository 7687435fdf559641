#include "svcrun/watcher.h"

#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "platform/users.h"
#include "svcrun/backoff.h"
#include "svcrun/children.h"
#include "svcrun/texts.h"
#include "svcrun/wait_status.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

// How long the output the program left in the pipe may take to reach the
// log once it has ended; a log that takes no writes does not keep the
// watcher (and the pid file's lock) past it.
constexpr auto finalDrainWait = std::chrono::seconds(5);
// Clients of the control socket at once, at most.
constexpr std::size_t maxClients = 16;
// How long a rotation asked for by signal waits for the old log.
constexpr auto signalRotateWait = std::chrono::seconds(10);

// FailWith is what Fail does, but from a process with a second thread (the
// relay), which Fail is not for: the line (to the waiting start as well,
// before Ready), the pid file emptied, the end; nothing at exit is left to
// run.
[[noreturn]] void FailWith(const svcstart::Error& error) {
  svcstart::WriteErrorLine(error);
  svcstart::ReleasePidFile();
  ::_exit(1);
}

template <typename T>
T OrFail(platform::Result<T> result) {
  if (!result.has_value()) {
    FailWith(result.error());
  }
  return std::move(result).value();
}

void OrFail(const platform::Result<>& result) {
  if (!result.has_value()) {
    FailWith(result.error());
  }
}

}  // namespace

void Watcher::Run(char** argv) {
  // main blocked every signal first thing: from here on they are read.
  signals = OrFail(platform::Signals::All());
  if (!command.RunDir.empty()) {
    const auto open = [this]() -> platform::Result<> {
      ASSIGN_OR_RETURN(runDirectory, OpenRunDirectory(command.RunDir));
      return {};
    };
    // As the service user where the way lets him through, which spares
    // the switches to root and back; the same directory is reached either
    // way. A start that is not root's has nothing more to regain.
    if (!open().has_value()) {
      OrFail(platform::RealUserId() == 0 ? svcstart::AsRoot(open) : open());
    }
  }
  ceilings = OrFail(DropForProgram(config, command.Program));
  // A log that is a FIFO whose reader went away must not end the watcher.
  platform::IgnoreWriteSignals();
  notDefault = platform::NotDefaultSignals();
  if (command.Ready == Readiness::Notify) {
    notify = OrFail(platform::NotifySocket::Open());
  }
  // Bound as the service user while the lock is held: whatever is at the
  // name is an earlier watcher's, and the last failure's record is this
  // start's to take over.
  if (!command.RunDir.empty()) {
    control = OrFail(ControlServer::Listen(command.RunDir, runDirectory));
    (void)RemoveRecord(RecordPath(Through(runDirectory)));
  }
  environment = ProgramEnvironment(platform::EnvironmentEntries(), command.Program.ClearEnvironment,
                                   UserVariables{config.Username, account.Home, account.Shell},
                                   notify ? notify->Name() : "", variables);
  envp.assign(environment.size() + 1, nullptr);
  std::transform(environment.begin(), environment.end(), envp.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });

  loop.Watch(signals.Descriptor().Get(), Serve<&Watcher::TakeSignals>(this));
  if (notify) {
    loop.Watch(notify->Descriptor().Get(), Serve<&Watcher::TakeNotifications>(this));
  }
  if (control) {
    loop.Watch(control->Descriptor().Get(), Serve<&Watcher::TakeControl>(this));
  }
  arguments = argv;
  if (command.LogFile.empty()) {
    // The program writes to this process's own 1 and 2, as its supervisor
    // gave them: nothing to carry.
    SpawnProgram();
  } else {
    platform::PipeEnds pipe = OrFail(platform::MakePipe());
    output = std::move(pipe.Write);
    SpawnProgram();
    // The thread starts once every setting of the process is made.
    relay = OrFail(Relay::Start(std::move(pipe.Read)));
    loop.Watch(relay->Done(), Serve<&Watcher::TakeRelay>(this));
  }
  for (;;) {
    OrFail(loop.RunOnce());
  }
}

void Watcher::SpawnProgram() {
  const platform::ProgramSetup setup{
      .Path = program.c_str(),
      .Argv = arguments,
      .Envp = envp.data(),
      .Output = output.IsOpen() ? output.Get() : -1,
      .OwnGroup = true,
      .Settings = ceilings->Child(),
      .Reset = notDefault,
  };
  // From the main thread: the program's parent-death signal follows it.
  ceilings->BeforeSpawn();
  auto spawned = platform::SpawnChild(setup);
  ceilings->AfterSpawn();
  child = OrFail(std::move(spawned));
  execDone = false;
  running = true;
  runReady = false;
  startedAgain = ready;
  readyNoted = false;
  stopping = false;
  passedOn.clear();
  restartNow = false;
  ended = -1;
  CancelTimer(restartTimer);
  CancelTimer(aliveTimer);
  CancelTimer(stopTimer);
  loop.Watch(child.ExecReport.Get(), Serve<&Watcher::TakeExecReport>(this));
}

void Watcher::CancelTimer(std::optional<Loop::TimerId>& timer) {
  if (timer.has_value()) {
    loop.Cancel(*timer);
    timer.reset();
  }
}

void Watcher::TakeExecReport() {
  loop.Forget(child.ExecReport.Get());
  execDone = true;
  if (const int error = platform::ExecError(child.ExecReport); error != 0) {
    if (!ready) {
      (void)platform::WaitChild(child.Pid);
      FailWith(platform::FileError("exec", program, error).error());
    }
    // A later run's exec failed: its end, reaped next, is a failure.
    SayError(platform::FileError("exec", program, error).error());
    return;
  }
  runStarted = platform::Monotonic();
  if (ready) {
    Note("Start");
  }
  if (command.Ready == Readiness::Started) {
    BecomeReady();
  } else if (command.Ready == Readiness::Alive) {
    aliveTimer = loop.After(command.AliveFor, Serve<&Watcher::AliveReached>(this));
  }
}

void Watcher::AliveReached() {
  aliveTimer.reset();
  if (running) {
    BecomeReady();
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
  // The start is over: the heap pages its set-up freed go back to the
  // system rather than stay the watcher's for the service's life.
  (void)::malloc_trim(0);
}

void Watcher::TakeNotifications() {
  // Only the program's own processes speak for it: the program, or a
  // process of the group it leads (its children, unless they left it),
  // of the service user. Another service of the same user, which can read
  // the socket's name in /proc/net/unix, is in another session and cannot
  // join that group.
  const platform::Id user = platform::RealUserId();
  for (;;) {
    const auto datagram = OrFail(notify->Receive());
    if (!datagram.has_value()) {
      return;
    }
    if (running && datagram->UID == user && SaysReady(datagram->Payload) &&
        platform::InGroup(datagram->PID, child.Pid)) {
      // A restarted run's READY=1 is noted for status, and changes
      // nothing else.
      readyNoted = readyNoted || startedAgain;
      BecomeReady();
    }
  }
}

void Watcher::TakeSignals() {
  for (;;) {
    const platform::Received signal = OrFail(signals.Next());
    if (signal.Number == 0) {
      return;
    }
    TakeSignal(signal);
  }
}

void Watcher::TakeSignal(const platform::Received& signal) {
  const bool isStop =
      signal.Number == SIGTERM || signal.Number == SIGINT || signal.Number == SIGQUIT;
  switch (platform::RoleOf(signal)) {
    case platform::SignalRole::Reap:
      ReapEnded();
      break;
    case platform::SignalRole::Rotate:
      // No one waits for the answer: a reopen that failed is said in the
      // log kept; a log that takes no writes is not told so.
      RotateLog(signalRotateWait,
                Answer{.Run =
                           [](void* self, std::uint64_t, const platform::Result<>& reopened) {
                             static_cast<Watcher*>(self)->SayRotated(reopened);
                           },
                       .Owner = this});
      break;
    case platform::SignalRole::Kill:
    case platform::SignalRole::PassOn:
      if (!running) {
        // Waiting to restart: a stop ends the service for good; there is
        // no program for anything else. While the end is still on its way
        // to the log, the stop is kept for it: no restart follows.
        if (isStop || platform::RoleOf(signal) == platform::SignalRole::Kill) {
          if (ending) {
            stopping = true;
          } else {
            Finish(false, 0);
          }
        }
        break;
      }
      if (platform::RoleOf(signal) == platform::SignalRole::Kill) {
        stopping = true;
        platform::SendSignal(child.Pid, SIGKILL);
      } else {
        stopping = stopping || isStop;
        passedOn.push_back(signal.Number);
        platform::SendSignal(child.Pid, signal.Number);
      }
      break;
    case platform::SignalRole::Stop:
      // The program's whole group first, so that nothing of it runs on
      // while the watcher is stopped; SIGSTOP, which no program can catch.
      if (running) {
        platform::SignalGroup(child.Pid, SIGSTOP);
      }
      platform::StopSelf();
      break;
    case platform::SignalRole::Continue:
      if (running) {
        platform::SignalGroup(child.Pid, SIGCONT);
      }
      break;
    case platform::SignalRole::Ignore:
      break;
  }
}

void Watcher::ReapEnded() {
  // Every ended child is reaped (as PID 1, the orphans of the namespace
  // too), but the program only here, after a look that leaves it a zombie:
  // its group is killed before a restart while its number is still taken.
  for (platform::Id gone; (gone = platform::EndedChild()) != 0;) {
    if (!running || gone != child.Pid) {
      platform::ReapQuietly(gone);
      continue;
    }
    if (command.Restart != RestartWhen::No || restartNow) {
      platform::KillGroupOf(child.Pid);
    }
    if (const int status = platform::ReapChild(child.Pid); status != -1) {
      ended = status;
      running = false;
      ProgramEnded();
    }
  }
}

void Watcher::RotateLog(std::chrono::milliseconds timeout, Answer answer) {
  if (!relay) {
    answer(std::unexpected(svcstart::Error("there is no log of svcrun's to rotate")));
    return;
  }
  // What the program wrote before the request goes to the old log: the
  // log is reopened once the relay has drained the pipe.
  const std::uint64_t id = nextRotate++;
  const Loop::TimerId timer = loop.After(timeout, Serve<&Watcher::RotateTimedOut>(this, id));
  rotates.push_back(PendingRotate{.Id = id, .Timer = timer, .Reply = answer});
  Drain();
}

void Watcher::RotateTimedOut(std::uint64_t id) {
  const auto late = std::find_if(rotates.begin(), rotates.end(),
                                 [id](const PendingRotate& rotate) { return rotate.Id == id; });
  if (late == rotates.end()) {
    return;
  }
  // The old log stays: the drain goes on, and the relay carries on to the
  // old log once it is over.
  const Answer reply = late->Reply;
  rotates.erase(late);
  reply(std::unexpected(svcstart::Error("the log takes no writes")));
}

void Watcher::SayRotated(const platform::Result<>& reopened) {
  // The relay is held, between its drain and Resume, except after a
  // timeout, when it is stuck on the log.
  if (!reopened.has_value() && !draining) {
    relay->Say("Err: " + reopened.error().Message() + "\n");
  }
}

void Watcher::Drain() {
  // A drain under way covers only what the pipe held when it was asked
  // for: the request that comes now gets one of its own after it.
  if (draining) {
    drainAgain = true;
    return;
  }
  draining = true;
  // A rotation's drain leaves a line being written whole to the new log;
  // the end's drain takes all, before the Exit line.
  relay->RequestDrain(!ending);
}

void Watcher::TakeRelay() {
  const Relay::Taken taken = relay->Take();
  if (!taken.Drained) {
    return;
  }
  draining = false;
  if (std::exchange(drainAgain, false)) {
    Drain();  // the relay is held meanwhile
    return;
  }
  if (!rotates.empty()) {
    const platform::Result<> reopened = svcstart::ReopenLog(config);
    for (PendingRotate& rotate : std::exchange(rotates, {})) {
      loop.Cancel(rotate.Timer);
      rotate.Reply(reopened);
    }
  }
  if (ending) {
    AfterEnd();
  }
  relay->Resume();
}

void Watcher::ProgramEnded() {
  if (!execDone) {
    // The child is gone: its report is complete, and is taken as if it had
    // come first (a run that did exec counts as started).
    TakeExecReport();
  }
  ending = true;
  // What the program wrote goes to the log before its Exit line. The relay
  // writes what it has taken from the pipe before any line said after it:
  // a pipe it has emptied needs no drain.
  if (!relay || (!draining && platform::PipeHoldsNothing(output))) {
    AfterEnd();
    return;
  }
  endTimer = loop.After(finalDrainWait, Serve<&Watcher::AfterEnd>(this));
  Drain();
}

void Watcher::AfterEnd() {
  if (!ending) {
    return;
  }
  ending = false;
  CancelTimer(endTimer);
  CancelTimer(aliveTimer);
  const End end = EndOf(ended, static_cast<std::int64_t>(::time(nullptr)));
  const std::string exitLine = ExitLine(end);
  if (!ready) {
    Note(exitLine);
    Flush();
    FailWith(
        svcstart::Error(program + " " + platform::DescribeEnd(ended) + " before it was ready"));
  }
  // The run a restart request ended: the next one is what it waits for,
  // unless a stop came meanwhile, which wins.
  if (restartNow && !stopping) {
    Note(exitLine);
    SpawnProgram();
    return;
  }
  const bool stop = stopping || (!end.Signaled && end.Value == 0);
  // An end by a signal passed on to the program is what its sender asked
  // for: not a failure, though not a stop either.
  const bool failed = !stop && !(end.Signaled && std::find(passedOn.begin(), passedOn.end(),
                                                           end.Value) != passedOn.end());
  last = end;
  const bool again = command.Restart == RestartWhen::Always
                         ? !stopping
                         : command.Restart == RestartWhen::OnFailure && failed;
  std::optional<NextRestart> plan;
  std::string next;  // the line after the Exit line
  if (again) {
    const auto lasted =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::Monotonic() - runStarted);
    plan = PlanRestart(command.Delays, restartsInRow, lasted);
    if (plan->GiveUp) {
      next = "Gave up after " + std::to_string(plan->Restarts) + " restarts";
    } else {
      restartsInRow = plan->Restarts;
      next = "Restart in " + DelayText(plan->Delay) + " (restart " + std::to_string(restartsInRow) +
             ")";
    }
  }
  Note(exitLine, next);
  AnswerWaiting(1,
                program + " " + platform::DescribeEnd(ended) +
                    (stopping ? " after a stop: it is not started again" : " before it was ready"));
  if (!plan.has_value() || plan->GiveUp) {
    Finish(failed, ended);
  }
  restartAt = platform::Monotonic() + plan->Delay;
  restartTimer = loop.After(plan->Delay, Serve<&Watcher::RestartDue>(this));
}

void Watcher::Note(std::string_view line, std::string_view next) const {
  // Both lines under one stamp, in one write.
  const std::string stamp = LocalTime(static_cast<std::int64_t>(::time(nullptr))) + " ";
  std::string said = stamp + std::string(line) + "\n";
  if (!next.empty()) {
    said.append(stamp).append(next).append("\n");
  }
  if (!relay) {
    (void)platform::WriteAllToDescriptor(2, said);  // to svcrun's own standard error
    return;
  }
  // The relay writes the watcher's lines in the order said, after the
  // output it took before them, and without holding the loop on a log
  // that takes no writes.
  relay->Say(said);
}

void Watcher::SayError(const svcstart::Error& error) const {
  if (!relay) {
    svcstart::WriteErrorLine(error);
    return;
  }
  relay->Say("Err: " + error.Message() + "\n");
}

void Watcher::Flush() const {
  // Not while a drain is stuck on the log: it has had its wait.
  if (relay && !draining) {
    (void)relay->Flush(finalDrainWait);
  }
}

void Watcher::RestartDue() {
  restartTimer.reset();
  SpawnProgram();
}

void Watcher::TakeControl() {
  while (auto client = control->Accept()) {
    // Clients that send nothing take no more than a few descriptors: the
    // oldest is dropped.
    if (clients.size() >= maxClients) {
      loop.Forget(clients.front().Descriptor().Get());
      clients.erase(clients.begin());
    }
    const int fd = client->Descriptor().Get();
    clients.push_back(std::move(*client));
    loop.Watch(fd, Serve<&Watcher::TakeClient>(this, static_cast<std::uint64_t>(fd)));
    // A client sends its request as soon as it has looked at its peer: it
    // is usually here already, and is served without another poll.
    TakeClient(static_cast<std::uint64_t>(fd));
  }
}

void Watcher::TakeClient(std::uint64_t fd) {
  const auto found = std::find_if(clients.begin(), clients.end(), [fd](const Connection& one) {
    return static_cast<std::uint64_t>(one.Descriptor().Get()) == fd;
  });
  if (found == clients.end()) {
    loop.Forget(static_cast<int>(fd));
    return;
  }
  auto request = found->Read();
  if (request.has_value() && !request->has_value()) {
    return;  // the line is not whole yet
  }
  loop.Forget(static_cast<int>(fd));
  Connection client = std::move(*found);
  clients.erase(found);
  if (request.has_value()) {
    ServeRequest(std::move(client), **request);
  }
}

Report Watcher::Reported() const {
  Report report{.Restarting = restartTimer.has_value(),
                .Program = running ? child.Pid : 0,
                .Restarts = restartsInRow,
                .Last = last,
                .Next = std::chrono::milliseconds(0),
                .ReadyWait = config.ReadyTimeout,
                .Ready = runReady,
                .ReadyNoted = running && readyNoted};
  if (report.Restarting) {
    const auto left = restartAt - platform::Monotonic();
    report.Next =
        std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return report;
}

void Watcher::ServeRequest(Connection client, const std::string& request) {
  const std::size_t space = request.find(' ');
  const std::string_view verb = std::string_view(request).substr(0, space);
  const std::string_view rest =
      space == std::string::npos ? std::string_view() : std::string_view(request).substr(space + 1);
  if (verb == "status") {
    client.Reply(0, ReportText(Reported()));
  } else if (verb == "rotate") {
    const auto timeout = ParseSeconds(rest).value_or(std::chrono::seconds(0)) / 1000;
    const std::uint64_t id = nextRotate;
    rotateClients.push_back(Waiting{id, std::move(client)});
    RotateLog(timeout,
              Answer{.Run =
                         [](void* self, std::uint64_t which, const platform::Result<>& result) {
                           static_cast<Watcher*>(self)->Rotated(which, result);
                         },
                     .Owner = this,
                     .Value = id});
  } else if (verb == "kill") {
    client.Reply(0, "");
    if (!running) {
      // While the end is on its way to the log, the kill is kept for it,
      // as a stop signal is.
      if (ending) {
        stopping = true;
      } else {
        Finish(false, 0);
      }
      return;
    }
    stopping = true;
    platform::SendSignal(child.Pid, SIGKILL);
  } else if (verb == "start") {
    // While the program runs a start is refused as ever; during a restart
    // wait only one like this watcher's own starts it.
    const std::string refusal =
        "already running as process " + std::to_string(platform::ProcessId());
    if (!restartTimer.has_value()) {
      client.Reply(1, refusal);
    } else if (rest != StartFingerprint(command, arguments, variables)) {
      client.Reply(1, refusal + ", with another program or other options");
    } else {
      WaitForReady(std::move(client));
      SpawnProgram();
    }
  } else if (verb == "restart") {
    const std::size_t gap = rest.find(' ');
    const auto timeout =
        ParseSeconds(rest.substr(gap + 1)).value_or(std::chrono::seconds(0)) / 1000;
    RestartRequested(std::move(client), rest.substr(0, gap) == "kill", timeout);
  } else {
    client.Reply(1, "svcrun's watcher does not know the request '" + std::string(verb) + "'");
  }
}

void Watcher::Rotated(std::uint64_t id, const platform::Result<>& result) {
  // Said in the old log too, unless there is none.
  if (relay) {
    SayRotated(result);
  }
  const auto found = std::find_if(rotateClients.begin(), rotateClients.end(),
                                  [id](const Waiting& one) { return one.Id == id; });
  if (found != rotateClients.end()) {
    found->Client.Reply(result.has_value() ? 0 : 1,
                        result.has_value() ? "" : result.error().Message());
    rotateClients.erase(found);
  }
}

void Watcher::RestartRequested(Connection client, bool kill, std::chrono::milliseconds timeout) {
  WaitForReady(std::move(client));
  if (!running) {
    // Ended and its output still on the way to the log: the next run
    // follows once it is there.
    if (ending) {
      restartNow = true;
    } else {
      SpawnProgram();
    }
    return;
  }
  // Ended as stop ends it, then run again at once.
  restartNow = true;
  killAtDeadline = kill;
  CancelTimer(stopTimer);
  stopTimer = loop.After(timeout, Serve<&Watcher::StopDeadline>(this));
  platform::SendSignal(child.Pid, SIGTERM);
}

void Watcher::StopDeadline() {
  stopTimer.reset();
  if (!running) {
    return;
  }
  if (killAtDeadline) {
    platform::SendSignal(child.Pid, SIGKILL);
    return;
  }
  restartNow = false;
  AnswerWaiting(1, "the program did not end; it is left running");
}

void Watcher::WaitForReady(Connection client) {
  readyClients.push_back(std::move(client));
  // Bounded as a start's wait is (zero: no bound).
  if (!readyTimer.has_value() && config.ReadyTimeout.count() > 0) {
    readyTimer = loop.After(config.ReadyTimeout, Serve<&Watcher::ReadyTimedOut>(this));
  }
}

void Watcher::ReadyTimedOut() {
  readyTimer.reset();
  AnswerWaiting(1, "the program was not ready within " +
                       platform::SecondsText(config.ReadyTimeout) + "; it is left running");
}

void Watcher::AnswerWaiting(int code, std::string_view text) {
  CancelTimer(readyTimer);
  for (Connection& one : std::exchange(readyClients, {})) {
    one.Reply(code, text);
  }
}

void Watcher::Finish(bool failed, int status) {
  // The name first: no command reaches a watcher that is ending.
  if (control) {
    control->Remove();
  }
  if (failed && last.has_value() && !command.RunDir.empty()) {
    // The digits stay, beside the record status reads.
    if (auto written = WriteRecord(RecordPath(Through(runDirectory)), *last);
        !written.has_value()) {
      SayError(written.error());
    }
  } else {
    svcstart::ReleasePidFile();
  }
  // Every line said reaches the log before the process ends.
  Flush();
  platform::EndAs(status);
}

}  // namespace entry::svcrun
