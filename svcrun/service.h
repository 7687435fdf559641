// What svcrun's commands do, each returning its exit status.
#pragma once

#include <svcstart/svcstart.h>

#include "svcrun/command_line.h"

namespace entry::svcrun {

// ConfigOf is the library's Config for the command's options.
[[nodiscard]] svcstart::Config ConfigOf(const Command& command);

// Start starts the program of argv[command.ProgramAt] as the service and, in
// the run that keeps watch over it, never returns.
[[nodiscard]] int Start(int argc, char** argv, const Command& command);

[[nodiscard]] int Status(const Command& command);
[[nodiscard]] int Stop(const Command& command);
[[nodiscard]] int Reload(const Command& command);
[[nodiscard]] int Rotate(const Command& command);
[[nodiscard]] int Restart(const Command& command);

}  // namespace entry::svcrun
