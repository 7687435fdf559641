// svcrun: an existing program started as a service with the library's start
// sequence, and the commands that stop it, look at it, reload it and have
// its log reopened. A usage error is one line on standard error and exit
// status 2; every other failure is the library's "Err: " line on standard
// output.
#include <string>

#include "platform/fs.h"
#include "svcrun/command_line.h"
#include "svcrun/service.h"

int main(int argc, char** argv) {
  using namespace entry::svcrun;
  const auto command = Parse(argc, argv);
  if (!command.has_value()) {
    (void)svcstart::platform::WriteAllToDescriptor(
        2, "svcrun: " + command.error().Message() + " (see svcrun --help)\n");
    return 2;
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
      return Status(*command);
    case Action::Reload:
      return Reload(*command);
    case Action::Rotate:
      return Rotate(*command);
    case Action::Restart:
      return Restart(*command);
  }
  return 2;
}
