// RetryOnInterrupt repeats a system call while it fails with EINTR. It is
// for calls that are safe to repeat (mkdir, open, write, chown); close is
// never passed here: on Linux the descriptor is gone even when close reports
// EINTR, and a second close could hit a descriptor another owner just got.
#pragma once

#include <cerrno>
#include <utility>

namespace svcstart::platform {

template <typename Call>
auto RetryOnInterrupt(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace svcstart::platform
