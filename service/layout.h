// The layouts a start refuses: a Config may be built by a caller at run time,
// where no configure has judged it, so a start with Daemon set judges it first
// by the rules, the lists and the texts of a configure (cmake/settings.cmake).
// Only the text is judged here; a configure also judges the paths as the
// build machine resolves them.
#pragma once

#include "platform/error.h"
#include "service/server.h"

namespace svcstart::service {

// CheckLayout returns the first rule that config's paths break, with its
// text: a pid or log path that is relative or not in normal form, a run or
// log directory that is one the system shares, lies in a tree of the
// system's or under a directory where anyone can create it first, a log path
// that is the pid file, and run and log directories one inside the other.
[[nodiscard]] platform::Result<> CheckLayout(const Config& config);

// Judged says which of a Config's members a call uses.
enum class Judged {
  // Start, DropPrivileges, ReopenLog: every member, the layout only with
  // Daemon set.
  Whole,
  // Status, Signal, Stop: Username and PidPath, whose run directory is
  // judged by the layout rules; LogPath may be anything.
  Instance,
};

// CheckConfig judges config as the system calls will see it, before
// anything is done: a string with a NUL byte would reach them cut short
// ("user name holds a NUL byte", "pid path ...", "log path ...", "log
// group ..."), then LogGroup with the run directory as log directory,
// WaitReady without Daemon, and the layout.
[[nodiscard]] platform::Result<> CheckConfig(const Config& config, Judged judged);

}  // namespace svcstart::service
