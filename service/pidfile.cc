/*
 * Tells from the locks on a pid file who holds it, and takes those locks for a start. HolderOf
 * sorts the name lock and the keep lock into one kind of Holder, and the other functions turn that
 * kind into a result or an error text. CheckNotRunning only looks, while LockPidFile tries to take
 * the locks first and looks only when that fails; both refuse through Refusal, so they report the
 * same errors. Nothing is remembered between calls, so a free file seen by CheckNotRunning is not
 * reserved.
 */
#include "service/pidfile.h"

#include <optional>

#include "platform/users.h"

namespace svcstart::service {

namespace {

// How often a start tries again when the holder that refused it let go
// before it could be named.
constexpr int lockAttempts = 16;
// How often a start looks again at a keep lock without a name lock: a
// start takes the one just before the other.
constexpr int settleLooks = 50;

// The match is exact: a wider lock that merely covers the byte fails, and so does one of length 0,
// which runs to the end of the file.
bool IsOneWriteByte(const platform::Lock& lock, off_t byte) {
  return lock.Write && lock.Start == byte && lock.Length == 1;
}

// A negative pid is how the kernel reports a lock owned by an open file description.
std::string Who(platform::Id pid) {
  if (pid > 0) {
    return "process " + std::to_string(pid);
  }
  if (pid == 0) {
    return "a process that this PID namespace cannot name";
  }
  return "an open file description";
}

std::string Shape(const platform::Lock& lock) {
  std::string shape = lock.Write ? "a write lock" : "a read lock";
  if (lock.Start == 0 && lock.Length == 0) {
    return shape + " on the whole file";
  }
  if (lock.Length == 0) {
    return shape + " from byte " + std::to_string(lock.Start) + " to the end";
  }
  if (lock.Length == 1) {
    return shape + " on byte " + std::to_string(lock.Start);
  }
  // Length 0 must be handled before this point, or the last byte would come out below the first.
  // Start 100 with length 10 gives bytes 100 to 109.
  return shape + " on bytes " + std::to_string(lock.Start) + " to " +
         std::to_string(lock.Start + lock.Length - 1);
}

// Refusal is a start's refusal while holder holds the pid file at path.
platform::Result<> Refusal(const Holder& holder, const std::string& path, platform::Id serviceUid) {
  switch (holder.What) {
    case Holder::Kind::Nobody:
      // Success here means free to CheckNotRunning, but try again to LockPidFile.
      return {};
    case Holder::Kind::Named:
      // A process of another user is reported as a foreign lock, not as a running service.
      RETURN_IF_ERROR(CheckHolderUser(holder.Pid, serviceUid));
      return platform::LibraryError("already running as process " + std::to_string(holder.Pid),
                                    Errc::AlreadyRunning);
    case Holder::Kind::OutsideNamespace:
      return platform::LibraryError(
          "already running as a process that this PID namespace cannot name", Errc::AlreadyRunning);
    case Holder::Kind::Unnamed:
      return platform::LibraryError("already running as a process that the lock on " + path +
                                        " does not name (the service closed its own pid file, "
                                        "or another process holds the lock)",
                                    Errc::AlreadyRunning);
    case Holder::Kind::Foreign:
      return ForeignLock(holder.Seen, serviceUid);
  }
  return {};
}

// SettledHolderOf is HolderOf, looked at again for a while where it finds
// the keep lock alone, as it does between the two locks of a start.
platform::Result<Holder> SettledHolderOf(const platform::File& file, const std::string& path) {
  // The wait is bounded because a keep lock alone can also last: a service that closed its own pid
  // file stays Unnamed. After the last look that answer is returned as it is.
  for (int look = 1;; ++look) {
    ASSIGN_OR_RETURN(Holder holder, HolderOf(file, path));
    if (holder.What != Holder::Kind::Unnamed || look == settleLooks) {
      return holder;
    }
    platform::PauseBetweenLooks();
  }
}

}  // namespace

platform::Result<Holder> HolderOf(const platform::File& file, const std::string& path) {
  ASSIGN_OR_RETURN(const std::optional<platform::Lock> name, platform::NameLockOn(file, path));
  if (name.has_value()) {
    // An open file description's lock has no process (-1), and a holder
    // takes none on this byte.
    if (!IsOneWriteByte(*name, platform::nameByte) || name->Pid < 0) {
      return Holder{Holder::Kind::Foreign, 0, *name};
    }
    if (name->Pid == 0) {
      return Holder{Holder::Kind::OutsideNamespace, 0, *name};
    }
    return Holder{Holder::Kind::Named, name->Pid, *name};
  }
  ASSIGN_OR_RETURN(const std::optional<platform::Lock> keep, platform::KeepLockOn(file, path));
  if (!keep.has_value()) {
    return Holder{};
  }
  // The reverse of the name lock's test: the keep lock belongs to an open file description, so one
  // that shows a pid of 0 or more is not the service's.
  if (!IsOneWriteByte(*keep, platform::keepByte) || keep->Pid >= 0) {
    return Holder{Holder::Kind::Foreign, 0, *keep};
  }
  return Holder{Holder::Kind::Unnamed, 0, *keep};
}

std::unexpected<platform::Error> ForeignLock(const platform::Lock& lock, platform::Id serviceUid) {
  if (lock.Pid > 0) {
    // Where the holder's user is a stranger, the error that names that user is returned instead;
    // both carry ForeignLock.
    if (auto user = CheckHolderUser(lock.Pid, serviceUid); !user.has_value()) {
      return std::unexpected(std::move(user).error());
    }
  }
  return platform::LibraryError("the pid file is locked by " + Who(lock.Pid) + " with " +
                                    Shape(lock) + ", not by the service",
                                Errc::ForeignLock);
}

platform::Result<> CheckHolderUser(platform::Id pid, platform::Id serviceUid) {
  const auto ids = platform::UserIdsOf(pid);
  // IDs that cannot be read, as when the process has ended, are no proof of another user, so the
  // check passes.
  if (!ids.has_value()) {
    return {};
  }
  return CheckHolderUser(pid, *ids, serviceUid);
}

platform::Result<> CheckHolderUser(platform::Id pid, const platform::UserIds& ids,
                                   platform::Id serviceUid) {
  const auto isOwn = [&](platform::Id uid) { return uid == 0 || uid == serviceUid; };
  // One match is enough, and root counts because a service may not have dropped its privileges
  // yet. With service user 998, real 1000 and effective 0 passes, while 1000 for both is refused.
  if (isOwn(ids.Real) || isOwn(ids.Effective)) {
    return {};
  }
  const auto user = platform::LookupUserById(ids.Effective);
  const std::string name =
      user.has_value() ? "user " + user->Name : "user ID " + std::to_string(ids.Effective);
  return platform::LibraryError("the pid file is locked by process " + std::to_string(pid) +
                                    " of " + name + ", not by the service",
                                Errc::ForeignLock);
}

std::unexpected<platform::Error> Unnamed(const std::string& path) {
  return platform::LibraryError("the lock on " + path +
                                    " names no process (the service closed its own pid file, or "
                                    "another process holds the lock): it cannot be signalled",
                                Errc::HolderUnknown);
}

platform::Result<> CheckNotRunning(const std::string& path, const platform::Owner& owner) {
  ASSIGN_OR_RETURN(const std::optional<platform::File> file, platform::OpenToRead(path, owner));
  if (!file.has_value()) {
    return {};
  }
  ASSIGN_OR_RETURN(const Holder holder, SettledHolderOf(*file, path));
  return Refusal(holder, path, owner.UID);
}

platform::Result<> LockPidFile(const platform::File& file, const std::string& path,
                               platform::Id serviceUid) {
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(const bool taken, platform::TakeLocks(file, path));
    if (taken) {
      return {};
    }
    ASSIGN_OR_RETURN(const Holder holder, SettledHolderOf(file, path));
    // Goes on only when the holder let go between the failed attempt and this look.
    RETURN_IF_ERROR(Refusal(holder, path, serviceUid));
    if (attempt == lockAttempts) {
      return platform::FileError("lock", path, EAGAIN);
    }
  }
}

// Empties the file on every way out of the scope unless watched was set to null first, so a
// successful start must clear it.
EmptiedOnFailure::~EmptiedOnFailure() {
  if (watched != nullptr) {
    platform::Empty(*watched);
  }
}

}  // namespace svcstart::service
