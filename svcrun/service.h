// What svcrun's commands do, each returning its exit status.
#pragma once

#include <svcstart/svcstart.h>

#include <optional>
#include <string>

#include "platform/users.h"
#include "svcrun/command_line.h"

namespace entry::svcrun {

// ConfigOf is the library's Config for the command's options.
[[nodiscard]] svcstart::Config ConfigOf(const Command& command);

// Start starts the program of argv[command.ProgramAt] as the service and, in
// the run that keeps watch over it, never returns.
[[nodiscard]] int Start(int argc, char** argv, const Command& command);

// Status prints the service's state; user, when not null, is the service
// user's entry as looked up already.
[[nodiscard]] int Status(const Command& command, const svcstart::platform::UserEntry* user);
// StatusUnknown is status's answer where the service user cannot be known:
// the Err line, or with --format=keys STATE=unknown with the Err line on
// standard error; exit status 4.
[[nodiscard]] int StatusUnknown(const Command& command, const svcstart::Error& error);
[[nodiscard]] int Stop(const Command& command);
[[nodiscard]] int Reload(const Command& command);
[[nodiscard]] int Rotate(const Command& command);
[[nodiscard]] int Restart(const Command& command);

// AskToStart asks a running watcher of the run directory to start its
// program now (it does so during a restart wait, when fingerprint is its
// own) and gives start's exit status; nothing when no watcher answers.
[[nodiscard]] std::optional<int> AskToStart(const Command& command, const std::string& fingerprint);

}  // namespace entry::svcrun
