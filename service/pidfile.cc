#include "service/pidfile.h"

#include <optional>

#include "platform/lock.h"

namespace svcstart::service {

std::unexpected<platform::Error> AlreadyRunning(platform::Id holder) {
  if (holder == 0) {
    return platform::LibraryError(
        "already running as a process that this PID namespace cannot name", Errc::AlreadyRunning);
  }
  return platform::LibraryError("already running as process " + std::to_string(holder),
                                Errc::AlreadyRunning);
}

platform::Result<> CheckNotRunning(const std::string& path, const platform::Owner& owner) {
  ASSIGN_OR_RETURN(const std::optional<platform::File> file, platform::OpenToRead(path, owner));
  if (!file.has_value()) {
    return {};
  }
  ASSIGN_OR_RETURN(const std::optional<platform::Id> holder, platform::LockHolder(*file, path));
  if (holder.has_value()) {
    return AlreadyRunning(*holder);
  }
  return {};
}

platform::Result<> LockPidFile(const platform::File& file, const std::string& path) {
  ASSIGN_OR_RETURN(const std::optional<platform::Id> holder, platform::LockWhole(file, path));
  if (holder.has_value()) {
    return AlreadyRunning(*holder);
  }
  return {};
}

EmptiedOnFailure::~EmptiedOnFailure() {
  if (watched != nullptr) {
    platform::Empty(*watched);
  }
}

}  // namespace svcstart::service
