// The running instance of a service with HoldPidFile: Status, Signal, Stop
// and ReleasePidFile. The instance is the process that holds the pid file's
// name lock, as the kernel names it; the digits in the file never count,
// since the service user can write anything there, and neither does a lock
// of another shape or of another user's process. As root, a holder that the
// service user could not signal itself counts only with a descriptor of the
// run directory, since that user can move any locked file there. A signal
// goes through a process descriptor taken before the holder is checked and
// the lock looked at again, so that it reaches the holder or nobody.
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
#include "service/instance.h"
#include "service/layout.h"
#include "service/pidfile.h"
#include "svcstart/svcstart.h"

namespace svcstart {

namespace {

// How often a signal is tried again when, before it could be sent, the
// holder found has ended or another process has taken the file.
constexpr int signalAttempts = 16;
// The longest a stop waits between two looks at the lock.
constexpr std::chrono::milliseconds stopPoll{10};

// Found is what the pid file says: the instance, and the file, kept open
// while its lock shows the instance running.
struct Found {
  Instance Record;
  std::string Path;
  platform::File Handle;
  bool Own = false;  // this process holds it
};

// Find looks at the pid file that Start writes for config: in the run
// directory, named service.pid. A lock that names no process, or one that
// is not the service's, is an error.
platform::Result<Found> Find(const Config& config, const platform::UserEntry& user) {
  Found found;
  found.Path = platform::Join(platform::Dir(config.PidPath), "service.pid");
  // The holder itself does not open its own pid file: closing it again
  // would drop the name lock.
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
  ASSIGN_OR_RETURN(const service::Holder holder, service::HolderOf(*file, found.Path));
  switch (holder.What) {
    case service::Holder::Kind::Named:
    case service::Holder::Kind::OutsideNamespace:
      found.Record = {InstanceState::Running, static_cast<pid_t>(holder.Pid)};
      found.Handle = std::move(*file);
      return found;
    case service::Holder::Kind::Unnamed:
      return service::Unnamed(found.Path);
    case service::Holder::Kind::Foreign:
      return service::ForeignLock(holder.Seen, user.UID);
    case service::Holder::Kind::Nobody:
      break;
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
  ASSIGN_OR_RETURN(const service::Holder holder, service::HolderOf(found.Handle, found.Path));
  return holder.What == service::Holder::Kind::Named &&
         holder.Pid == static_cast<platform::Id>(found.Record.Pid);
}

// StillLocked says whether the pid file found still has a lock of the
// service's kind: a holder that closed its own pid file on its way out
// has lost the name lock, not the keep lock, and is still stopping.
platform::Result<bool> StillLocked(const Found& found) {
  if (found.Own) {
    return platform::HoldsFileAt(found.Path);
  }
  ASSIGN_OR_RETURN(const service::Holder holder, service::HolderOf(found.Handle, found.Path));
  return holder.What != service::Holder::Kind::Nobody;
}

// Located is the instance found, and for a holder with a pid its process
// descriptor and IDs, read after the descriptor was taken.
struct Located {
  Found Reached;
  platform::File Process;
  platform::UserIds Ids;
};

bool HasEnded(int code) { return code == ENOENT || code == ESRCH; }

// IsThisInstance checks, as root, a holder that the service user could not
// signal itself (neither its real nor its saved user ID is the service
// user's: the kernel's rule for kill): it is this run directory's instance
// only when one of its descriptors is the run directory, which Start keeps
// open for the holder's life, since the service user can move any locked
// pid file into the directory. False when the holder ended meanwhile.
platform::Result<bool> IsThisInstance(const Found& found, const std::string& runDir,
                                      const platform::UserEntry& user,
                                      const platform::UserIds& ids) {
  if (ids.Real == user.UID || ids.Saved == user.UID) {
    return true;
  }
  const std::string pid = std::to_string(found.Record.Pid);
  auto has = platform::HasDescriptorOf(found.Record.Pid, runDir);
  if (!has.has_value()) {
    const int code = ErrorAccess::ValueOf(has.error());
    if (HasEnded(code)) {
      return false;
    }
    if (code == EACCES || code == EPERM) {
      return std::unexpected(ErrorAccess::System(
          "process " + pid + " holds " + found.Path +
              ", but its descriptors cannot be looked at to tell whether it is the instance of " +
              runDir + " (that needs CAP_SYS_PTRACE): not signalled",
          code));
    }
    return std::unexpected(std::move(has).error());
  }
  if (!*has) {
    return platform::LibraryError("process " + pid + " holds " + found.Path +
                                      " but is not the instance of " + runDir +
                                      " (none of its descriptors is that directory): not "
                                      "signalled",
                                  Errc::ForeignLock);
  }
  return true;
}

// Locate finds the instance of config. A holder with a pid is pinned by a
// process descriptor before it is checked, so that the checks and what
// follows concern that process or one that has ended, never a later one
// with the same pid.
platform::Result<Located> Locate(const Config& config, const platform::UserEntry& user) {
  const bool asRoot = platform::EffectiveUserId() == 0;
  const std::string runDir = platform::Dir(config.PidPath);
  for (int attempt = 1; attempt <= signalAttempts; ++attempt) {
    ASSIGN_OR_RETURN(Found found, Find(config, user));
    if (found.Record.State != InstanceState::Running || found.Record.Pid == 0) {
      return Located{std::move(found), {}, {}};
    }
    const pid_t pid = found.Record.Pid;
    ASSIGN_OR_RETURN(std::optional<platform::File> process, platform::OpenProcess(pid));
    if (!process.has_value()) {
      continue;  // ended meanwhile: look again
    }
    platform::UserIds ids;
    if (!found.Own) {
      auto read = platform::UserIdsOf(pid);
      if (!read.has_value()) {
        if (HasEnded(ErrorAccess::ValueOf(read.error()))) {
          continue;  // ended meanwhile
        }
        return std::unexpected(std::move(read).error());
      }
      ids = *read;
      RETURN_IF_ERROR(service::CheckHolderUser(pid, ids, user.UID));
      if (asRoot) {
        ASSIGN_OR_RETURN(const bool checked, IsThisInstance(found, runDir, user, ids));
        if (!checked) {
          continue;
        }
      }
    }
    ASSIGN_OR_RETURN(const bool holds, StillHolds(found));
    ASSIGN_OR_RETURN(const bool ended,
                     platform::WaitForEnd(*process, std::chrono::milliseconds(0)));
    if (!holds || ended) {
      continue;
    }
    return Located{std::move(found), std::move(*process), ids};
  }
  return platform::LibraryError("the pid file keeps changing hands", Errc::NotRunning);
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

platform::Result<Located> SignalInstance(const Config& config, const platform::UserEntry& user,
                                         int signal) {
  const bool asRoot = platform::EffectiveUserId() == 0;
  for (int attempt = 1; attempt <= signalAttempts; ++attempt) {
    ASSIGN_OR_RETURN(Located located, Locate(config, user));
    const Found& found = located.Reached;
    if (found.Record.State != InstanceState::Running) {
      return NotRunning(found);
    }
    const pid_t pid = found.Record.Pid;
    if (pid == 0) {
      return Unnamed(found);
    }
    // Root's signal reaches only the service user's process: the file lies
    // where that user may write, and may be held by any process of theirs.
    if (asRoot && !found.Own && located.Ids.Effective != user.UID) {
      return std::unexpected(
          ErrorAccess::System("signal process " + std::to_string(pid) + ": it holds " + found.Path +
                                  " but runs as user ID " + std::to_string(located.Ids.Effective) +
                                  ", not as " + user.Name + ": not signalled",
                              EPERM));
    }
    if (auto sent = platform::SendSignal(located.Process, signal); !sent.has_value()) {
      if (ErrorAccess::ValueOf(sent.error()) == ESRCH) {
        continue;
      }
      return Refused(pid, sent.error());
    }
    return located;
  }
  return platform::LibraryError("signal: the pid file keeps changing hands", Errc::NotRunning);
}

}  // namespace

namespace service {

platform::Result<Pinned> StatusPinned(const Config& config, const platform::UserEntry* known) {
  RETURN_IF_ERROR(CheckConfig(config, Judged::Instance));
  platform::UserEntry user;
  if (known != nullptr && known->Name == config.Username) {
    user = *known;
  } else {
    ASSIGN_OR_RETURN(user, platform::LookupUserByName(config.Username));
  }
  ASSIGN_OR_RETURN(Located located, Locate(config, user));
  return Pinned{located.Reached.Record, std::move(located.Process), std::move(user)};
}

}  // namespace service

std::expected<Instance, Error> Status(const Config& config) {
  ASSIGN_OR_RETURN(const service::Pinned found, service::StatusPinned(config));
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
    ASSIGN_OR_RETURN(const bool locked, StillLocked(signalled->Reached));
    if (!locked) {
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
    // Wakes at once when the process ends; its locks are gone by then.
    ASSIGN_OR_RETURN(const bool ended, platform::WaitForEnd(signalled->Process, wait));
    if (ended) {
      return {};
    }
  }
}

void ReleasePidFile() { platform::ReleaseHeld(); }

}  // namespace svcstart
