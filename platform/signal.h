// Signals sent through process descriptors: a descriptor names one process
// for as long as it is open, so a signal sent through it never reaches a
// later process that was given the same pid.
#pragma once

#include <chrono>
#include <optional>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// OpenProcess is a descriptor of process pid (close-on-exec), std::nullopt
// when there is no such process. A failure is "pidfd_open N: <text>".
[[nodiscard]] Result<std::optional<File>> OpenProcess(Id pid);

// SendSignal sends signal to the process that process names; a failure is
// the system text alone (ESRCH once it has ended).
[[nodiscard]] Result<> SendSignal(const File& process, int signal);

// WaitForEnd waits at most timeout for the process to end, and says whether
// it has. A failure is the system text alone.
[[nodiscard]] Result<bool> WaitForEnd(const File& process, std::chrono::milliseconds timeout);

// Monotonic is the time on the monotonic clock, for deadlines. (Not
// std::chrono::steady_clock: its now() lies in libstdc++, which a program
// that links the library and needs libc.so.6 alone must not need.)
[[nodiscard]] std::chrono::nanoseconds Monotonic();

// UserIds are a process's real, effective and saved user IDs.
struct UserIds {
  Id Real = 0;
  Id Effective = 0;
  Id Saved = 0;
};

// UserIdsOf reads the Uid line of /proc/PID/status. A failure is
// "read /proc/PID/status: <text>".
[[nodiscard]] Result<UserIds> UserIdsOf(Id pid);

}  // namespace svcstart::platform
