// The watcher: what stays in place of the program once the library's start
// has run (the detached run, or the foreground one). It holds the pid
// file's lock for as long as the program runs, whatever the program does
// with the descriptors it inherited or with signals: it runs the program
// as its child, passes on the signals meant for it, has its output carried
// to the log, reaps it, logs each end, starts it again where --restart
// says, and otherwise ends as it ended. It answers root's commands on its
// control socket. Every event it serves comes through its Loop, one
// handler per source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <svcstart/svcstart.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/users.h"
#include "svcrun/command_line.h"
#include "svcrun/control_socket.h"
#include "svcrun/loop.h"
#include "svcrun/notify_socket.h"
#include "svcrun/program_calls.h"
#include "svcrun/record.h"
#include "svcrun/relay.h"
#include "svcrun/signals.h"
#include "svcrun/spawn.h"

namespace entry::svcrun {

class Watcher {
 public:
  // variables are the program's own, from --env and --env-file.
  // account is the service user's home and shell, as the start found them.
  Watcher(const svcstart::Config& config, const Command& command, std::string program,
          std::vector<std::string> variables, svcstart::platform::Account account)
      : config(config),
        command(command),
        program(std::move(program)),
        variables(std::move(variables)),
        account(std::move(account)) {}

  // Run drops to the service user for good, starts the program with argv
  // (argv[0] its name) and serves its events until it has ended; then this
  // process ends as the program did.
  [[noreturn]] void Run(char** argv);

  // RotateLog has the output the program wrote so far carried to the old
  // log, then the log reopened; answer is called with the outcome once the
  // new log is open or that failed, or with "the log takes no writes" when
  // the old log has not taken what was written within timeout (it is then
  // kept). It returns at once: the loop serves everything else meanwhile.
  struct Answer {
    void (*Run)(void* owner, std::uint64_t value,
                const svcstart::platform::Result<>& result) = nullptr;
    void* Owner = nullptr;
    std::uint64_t Value = 0;

    void operator()(const svcstart::platform::Result<>& result) const { Run(Owner, Value, result); }
  };
  void RotateLog(std::chrono::milliseconds timeout, Answer answer);

 private:
  struct PendingRotate {
    std::uint64_t Id;
    Loop::TimerId Timer;
    Answer Reply;
  };
  // A client's request whose answer waits (a rotation, a restart's run).
  struct Waiting {
    std::uint64_t Id;
    Connection Client;
  };

  void SpawnProgram();
  void TakeExecReport();
  void TakeSignals();
  void TakeSignal(const svcstart::platform::Received& signal);
  void TakeNotifications();
  void TakeRelay();
  void RotateTimedOut(std::uint64_t id);
  void SayRotated(const svcstart::platform::Result<>& reopened);
  void Drain();
  void BecomeReady();
  void ReapEnded();
  void ProgramEnded();
  void AfterEnd();
  void TakeControl();
  void TakeClient(std::uint64_t fd);
  void ServeRequest(Connection client, const std::string& request);
  void Rotated(std::uint64_t id, const svcstart::platform::Result<>& result);
  void RestartRequested(Connection client, bool kill, std::chrono::milliseconds timeout);
  void AliveReached();
  void RestartDue();
  void StopDeadline();
  void WaitForReady(Connection client);
  void ReadyTimedOut();
  void AnswerWaiting(int code, std::string_view text);
  // Note logs line, and next after it where there is one.
  void Note(std::string_view line, std::string_view next = {}) const;
  void SayError(const svcstart::Error& error) const;
  void Flush() const;
  void CancelTimer(std::optional<Loop::TimerId>& timer);
  [[nodiscard]] Report Reported() const;
  [[noreturn]] void Finish(bool failed, int status);

  const svcstart::Config& config;
  const Command& command;
  const std::string program;
  const std::vector<std::string> variables;
  const svcstart::platform::Account account;
  std::optional<ProgramCeilings> ceilings;
  Loop loop;
  svcstart::platform::Signals signals;
  std::optional<svcstart::platform::NotifySocket> notify;
  // The signals a run resets before its exec, looked at once: the watcher
  // changes no disposition after its set-up.
  svcstart::platform::SignalsToReset notDefault;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  char** arguments = nullptr;
  svcstart::platform::Child child;
  // The pipe's write end stays here, so that one relay carries every run.
  svcstart::platform::File output;
  std::unique_ptr<Relay> relay;
  // The run directory, opened while root: the way to it as the service
  // user may be closed.
  svcstart::platform::File runDirectory;
  std::optional<ControlServer> control;
  std::vector<Connection> clients;
  std::vector<Waiting> rotateClients;
  std::vector<Connection> readyClients;  // waiting for a run to be ready
  std::vector<PendingRotate> rotates;
  std::uint64_t nextRotate = 1;
  bool draining = false;
  bool drainAgain = false;
  bool execDone = false;
  bool ready = false;
  bool ending = false;
  int ended = -1;         // the program's wait status once reaped
  bool running = false;   // a run is spawned and not yet reaped
  bool runReady = false;  // this run is ready as --ready says
  bool stopping = false;  // a stop reached the watcher: no restart follows
  bool restartNow = false;
  bool killAtDeadline = false;

  // startedAgain: this run began once the first was ready (a restart);
  // readyNoted: it has sent READY=1 since, which status notes.
  bool startedAgain = false;
  bool readyNoted = false;

  int restartsInRow = 0;
  std::vector<int> passedOn;  // the signals this run was sent
  std::optional<End> last;
  std::chrono::nanoseconds runStarted{0};
  std::chrono::nanoseconds restartAt{0};
  std::optional<Loop::TimerId> endTimer;
  std::optional<Loop::TimerId> aliveTimer;
  std::optional<Loop::TimerId> restartTimer;
  std::optional<Loop::TimerId> stopTimer;
  std::optional<Loop::TimerId> readyTimer;
};

}  // namespace entry::svcrun
