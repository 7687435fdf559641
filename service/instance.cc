// The running instance of a service with HoldPidFile: Status, Signal, Stop
// and ReleasePidFile. The instance is the process that holds the pid file's
// lock, as the kernel names it; the digits in the file never count, since
// the service user can write anything there. A signal goes through a process
// descriptor taken before the lock is looked at again, so that it reaches
// the holder or nobody.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "platform/users.h"
#include "service/layout.h"
#include "svcstart/svcstart.h"

namespace svcstart {

namespace {

// How often a signal is tried again when the holder found has ended, or
// another has taken the file, before the signal could be sent.
constexpr int signalAttempts = 16;
// The longest a stop waits between two looks at the lock.
constexpr std::chrono::milliseconds stopPoll{10};

// Found is what the pid file says: the instance, and the file itself, kept
// open while it was found running by its lock.
struct Found {
  Instance Record;
  std::string Path;
  platform::File Handle;
  bool Own = false;  // this process holds it
};

// Find looks at the pid file that Start writes for config: in the run
// directory, named service.pid.
platform::Result<Found> Find(const Config& config, const platform::UserEntry& user) {
  Found found;
  found.Path = platform::Join(platform::Dir(config.PidPath), "service.pid");
  // The holder itself must not open its own pid file: closing it again
  // would drop the lock.
  if (platform::HoldsFileAt(found.Path)) {
    found.Record = {InstanceState::Running, static_cast<pid_t>(platform::ProcessId())};
    found.Own = true;
    return found;
  }
  const platform::Owner owner{user.UID, user.GID, user.Name};
  ASSIGN_OR_RETURN(std::optional<platform::File> file, platform::OpenToRead(found.Path, owner));
  if (!file.has_value()) {
    return found;
  }
  ASSIGN_OR_RETURN(const std::optional<platform::Id> holder,
                   platform::LockHolder(*file, found.Path));
  if (holder.has_value()) {
    found.Record = {InstanceState::Running, static_cast<pid_t>(*holder)};
    found.Handle = std::move(*file);
    return found;
  }
  ASSIGN_OR_RETURN(const bool empty, platform::IsEmpty(*file, found.Path));
  found.Record.State = empty ? InstanceState::NotRunning : InstanceState::Stale;
  return found;
}

// StillHolds says whether the process found still holds the pid file.
platform::Result<bool> StillHolds(const Found& found) {
  if (found.Own) {
    return platform::HoldsFileAt(found.Path);
  }
  ASSIGN_OR_RETURN(const std::optional<platform::Id> holder,
                   platform::LockHolder(found.Handle, found.Path));
  return holder == static_cast<platform::Id>(found.Record.Pid);
}

std::unexpected<Error> NotRunning(const Found& found) {
  const char* why = found.Record.State == InstanceState::Stale
                        ? " is held by no process (what it names has ended)"
                        : " is missing or empty";
  return platform::LibraryError("not running: " + found.Path + why, Errc::NotRunning);
}

std::unexpected<Error> Unnamed(const Found& found) {
  return platform::LibraryError("the process that holds " + found.Path +
                                    " lies outside this PID namespace: it cannot be named or "
                                    "signalled from here",
                                Errc::HolderUnnamed);
}

// Refused is the error of a signal that the kernel refused, with why where
// the holder still has root's real or saved user ID.
std::unexpected<Error> Refused(pid_t pid, const Error& refusal) {
  std::string text = "signal process " + std::to_string(pid) + ": " + refusal.Message();
  const int code = ErrorAccess::ValueOf(refusal);
  if (code == EPERM) {
    if (const auto ids = platform::UserIdsOf(pid);
        ids.has_value() && (ids->Real == 0 || ids->Saved == 0)) {
      text += "; the service has not given up root yet (DropPrivileges)";
    }
  }
  return std::unexpected(ErrorAccess::System(std::move(text), code));
}

// Signalled is the instance a signal reached, and its process descriptor.
struct Signalled {
  Found Reached;
  platform::File Process;
};

platform::Result<Signalled> SignalInstance(const Config& config, const platform::UserEntry& user,
                                           int signal) {
  const bool asRoot = platform::EffectiveUserId() == 0;
  for (int attempt = 1; attempt <= signalAttempts; ++attempt) {
    ASSIGN_OR_RETURN(Found found, Find(config, user));
    if (found.Record.State != InstanceState::Running) {
      return NotRunning(found);
    }
    const pid_t pid = found.Record.Pid;
    if (pid == 0) {
      return Unnamed(found);
    }
    // Taken first: from here on the descriptor names this process or one
    // that has ended, never a later one with the same pid.
    ASSIGN_OR_RETURN(std::optional<platform::File> process, platform::OpenProcess(pid));
    if (!process.has_value()) {
      continue;  // ended meanwhile: look again
    }
    std::optional<platform::UserIds> ids;
    if (asRoot && !found.Own) {
      auto read = platform::UserIdsOf(pid);
      if (!read.has_value()) {
        continue;  // ended meanwhile
      }
      ids = *read;
    }
    ASSIGN_OR_RETURN(const bool holds, StillHolds(found));
    if (!holds) {
      continue;
    }
    // Root's signal reaches only the service user's process: the file lies
    // where that user may write, and may be held by any process of theirs.
    if (ids.has_value() && ids->Effective != user.UID) {
      return std::unexpected(
          ErrorAccess::System("signal process " + std::to_string(pid) + ": it holds " + found.Path +
                                  " but runs as user ID " + std::to_string(ids->Effective) +
                                  ", not as " + user.Name + ": not signalled",
                              EPERM));
    }
    if (auto sent = platform::SendSignal(*process, signal); !sent.has_value()) {
      if (ErrorAccess::ValueOf(sent.error()) == ESRCH) {
        continue;
      }
      return Refused(pid, sent.error());
    }
    return Signalled{std::move(found), std::move(*process)};
  }
  return platform::LibraryError("signal: the pid file keeps changing hands", Errc::NotRunning);
}

}  // namespace

std::expected<Instance, Error> Status(const Config& config) {
  RETURN_IF_ERROR(service::CheckConfig(config, service::Judged::Instance));
  ASSIGN_OR_RETURN(const platform::UserEntry user, platform::LookupUserByName(config.Username));
  ASSIGN_OR_RETURN(const Found found, Find(config, user));
  return found.Record;
}

std::expected<void, Error> Signal(const Config& config, int signal) {
  RETURN_IF_ERROR(service::CheckConfig(config, service::Judged::Instance));
  ASSIGN_OR_RETURN(const platform::UserEntry user, platform::LookupUserByName(config.Username));
  RETURN_IF_ERROR(SignalInstance(config, user, signal));
  return {};
}

std::expected<void, Error> Stop(const Config& config, std::chrono::milliseconds timeout) {
  RETURN_IF_ERROR(service::CheckConfig(config, service::Judged::Instance));
  ASSIGN_OR_RETURN(const platform::UserEntry user, platform::LookupUserByName(config.Username));
  auto signalled = SignalInstance(config, user, SIGTERM);
  if (!signalled.has_value()) {
    if (ErrorAccess::Is(signalled.error(), Errc::NotRunning)) {
      return {};
    }
    return std::unexpected(std::move(signalled).error());
  }
  const bool bounded = timeout.count() > 0;
  const auto deadline = platform::Monotonic() + timeout;
  for (;;) {
    ASSIGN_OR_RETURN(const bool holds, StillHolds(signalled->Reached));
    if (!holds) {
      return {};
    }
    auto wait = stopPoll;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Monotonic());
      if (left.count() <= 0) {
        return platform::LibraryError("process " + std::to_string(signalled->Reached.Record.Pid) +
                                          " did not stop within " + platform::SecondsText(timeout) +
                                          "; it is left running",
                                      Errc::StillRunning);
      }
      wait = std::min(wait, left);
    }
    // Wakes at once when the process ends; the lock is gone by then.
    RETURN_IF_ERROR(platform::WaitForEnd(signalled->Process, wait));
  }
}

void ReleasePidFile() { platform::ReleaseHeld(); }

}  // namespace svcstart
