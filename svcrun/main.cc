// svcrun: an existing program started as a service with the library's start
// sequence, and the commands that stop it, look at it, reload it and have
// its log reopened. A usage error is one line on standard error and exit
// status 2; every other failure is the library's "Err: " line on standard
// output.
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "service/server.h"
#include "svcrun/command_line.h"
#include "svcrun/run_directory_owner.h"
#include "svcrun/service.h"
#include "svcrun/signals.h"

int main(int argc, char** argv) {
  using namespace entry::svcrun;
  // The run that becomes the watcher (the detached run, found by the
  // library's marker, or a start in front) reads its signals from a
  // descriptor later on: blocked from its first instruction, none ends it
  // on the way there. Every other run gets its mask back at once, so that
  // Ctrl-C still ends a waiting start or stop.
  const sigset_t before = svcstart::platform::BlockAllSignals();
  auto command = Parse(argc, argv);
  const bool watcher = command.has_value() && command->Act == Action::Start &&
                       (command->Foreground || std::getenv(svcstart::service::keyEnv) != nullptr);
  if (!watcher) {
    svcstart::platform::RestoreSignals(before);
  }
  if (!command.has_value()) {
    (void)svcstart::platform::WriteAllToDescriptor(
        2, "svcrun: " + command.error().Message() + " (see svcrun --help)\n");
    return 2;
  }
  // The owner's entry, where one was looked up, serves status as it is.
  std::optional<svcstart::platform::UserEntry> ownerEntry;
  if (command->Act != Action::Start && command->Act != Action::Help &&
      command->Act != Action::Version && !command->UserGiven) {
    auto owner = RunDirectoryOwner(command->RunDir);
    if (!owner.has_value()) {
      if (command->Act == Action::Status) {
        return StatusUnknown(*command, owner.error());
      }
      svcstart::WriteErrorLine(owner.error());
      return 1;
    }
    if (owner->has_value()) {
      command->User = (*owner)->Name;
      ownerEntry = std::move((*owner)->Entry);
    }
  }
  switch (command->Act) {
    case Action::Help:
      return svcstart::platform::WriteAllToDescriptor(1, HelpText()).has_value() ? 0 : 1;
    case Action::Version:
      return svcstart::platform::WriteAllToDescriptor(1, VersionText()).has_value() ? 0 : 1;
    case Action::Start:
      return Start(argc, argv, *command);
    case Action::Stop:
      return Stop(*command);
    case Action::Status:
      return Status(*command, ownerEntry ? &*ownerEntry : nullptr);
    case Action::Reload:
      return Reload(*command);
    case Action::Rotate:
      return Rotate(*command);
    case Action::Restart:
      return Restart(*command);
  }
  return 2;
}
