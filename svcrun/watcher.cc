#include "svcrun/watcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svcrun/texts.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

// How long the output the program left in the pipe may take to reach the
// log once it has ended; a log that takes no writes does not keep the
// watcher (and the pid file's lock) past it.
constexpr auto finalDrainWait = std::chrono::seconds(5);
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
  ceilings = OrFail(DropForProgram(config, command.Program));
  // A log that is a FIFO whose reader went away must not end the watcher.
  platform::IgnoreWriteSignals();
  const platform::Account account = OrFail(platform::LookupAccount(config.Username));
  if (command.Ready == Readiness::Notify) {
    notify = OrFail(platform::NotifySocket::Open());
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
  SpawnProgram(argv);
  for (;;) {
    OrFail(loop.RunOnce());
  }
}

void Watcher::SpawnProgram(char** argv) {
  platform::PipeEnds pipe = OrFail(platform::MakePipe());
  const platform::ProgramSetup setup{
      .Path = program.c_str(),
      .Argv = argv,
      .Envp = envp.data(),
      .Output = pipe.Write.Get(),
      .OwnGroup = true,
      .Settings = ceilings->Child(),
  };
  // From the main thread: the program's parent-death signal follows it.
  ceilings->BeforeSpawn();
  auto spawned = platform::SpawnChild(setup);
  ceilings->AfterSpawn();
  child = OrFail(std::move(spawned));
  pipe.Write.Close();
  execDone = false;
  loop.Watch(child.ExecReport.Get(), Serve<&Watcher::TakeExecReport>(this));
  // The thread starts once every setting of the process is made.
  relay = OrFail(Relay::Start(std::move(pipe.Read)));
  loop.Watch(relay->Done(), Serve<&Watcher::TakeRelay>(this));
}

void Watcher::TakeExecReport() {
  loop.Forget(child.ExecReport.Get());
  execDone = true;
  if (const int error = platform::ExecError(child.ExecReport); error != 0) {
    (void)platform::WaitChild(child.Pid);
    FailWith(platform::FileError("exec", program, error).error());
  }
  if (command.Ready == Readiness::Started) {
    BecomeReady();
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
    if (datagram->UID == user && SaysReady(datagram->Payload) && ended == -1 &&
        platform::InGroup(datagram->PID, child.Pid)) {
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
  // Until it is reaped the program's pid and group are its own: no other
  // process can be given them.
  const bool running = child.Pid > 0 && ended == -1;
  switch (platform::RoleOf(signal)) {
    case platform::SignalRole::Reap:
      if (running) {
        if (const int status = platform::ReapChild(child.Pid); status != -1) {
          ended = status;
          ProgramEnded();
        }
      }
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
      if (running) {
        platform::SendSignal(child.Pid, SIGKILL);
      }
      break;
    case platform::SignalRole::PassOn:
      if (running) {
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

void Watcher::RotateLog(std::chrono::milliseconds timeout, Answer answer) {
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
  relay->RequestDrain();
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
    End();
  }
  relay->Resume();
}

void Watcher::ProgramEnded() {
  if (!execDone) {
    // The child is gone: its report is complete.
    loop.Forget(child.ExecReport.Get());
    if (const int error = platform::ExecError(child.ExecReport); error != 0) {
      FailWith(platform::FileError("exec", program, error).error());
    }
  }
  ending = true;
  (void)loop.After(finalDrainWait, Serve<&Watcher::End>(this));
  Drain();
}

void Watcher::End() {
  if (!ready) {
    FailWith(
        svcstart::Error(program + " " + platform::DescribeEnd(ended) + " before it was ready"));
  }
  svcstart::ReleasePidFile();
  platform::EndAs(ended);
}

}  // namespace entry::svcrun
