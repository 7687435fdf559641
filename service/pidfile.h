// The pid file of a start with HoldPidFile: one instance at a time. Its
// locks (platform/lock.h) say which process is the instance; the digits
// only repeat it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/lock.h"
#include "platform/signal.h"

namespace svcstart::service {

// Holder is what the locks of a pid file say of the process that holds it.
struct Holder {
  enum class Kind {
    Nobody,  // neither byte is locked
    // The name lock, a write lock on byte 0 alone, as a holder takes it.
    Named,             // by Pid
    OutsideNamespace,  // by a process this PID namespace cannot name
    // The keep lock alone: the holder has closed its own pid file, which
    // dropped the name lock, or another process of the user's holds a lock
    // of that shape.
    Unnamed,
    // Any other lock on either byte (a read lock, a lock on the whole file
    // as another program takes one): never the service's.
    Foreign,
  };
  Kind What = Kind::Nobody;
  platform::Id Pid = 0;  // Named
  platform::Lock Seen;   // Foreign: the lock that is not the service's
};

// HolderOf reads the locks on file, the pid file at path. A failure is
// platform::NameLockOn's.
[[nodiscard]] platform::Result<Holder> HolderOf(const platform::File& file,
                                                const std::string& path);

// ForeignLock is the error of a lock that is not the service's
// (Errc::ForeignLock): CheckHolderUser's for a holder of another user's,
// otherwise "the pid file is locked by process N with a read lock on the
// whole file, not by the service", and so on for each kind of lock and
// holder.
[[nodiscard]] std::unexpected<platform::Error> ForeignLock(const platform::Lock& lock,
                                                           platform::Id serviceUid);

// CheckHolderUser refuses a holder whose real and effective user IDs are
// neither root's nor serviceUid: "the pid file is locked by process 15 of
// user orvik, not by the service" (Errc::ForeignLock). A holder that has
// ended meanwhile passes: the lock says so at the next look.
[[nodiscard]] platform::Result<> CheckHolderUser(platform::Id pid, platform::Id serviceUid);
// The same with the holder's IDs as read.
[[nodiscard]] platform::Result<> CheckHolderUser(platform::Id pid, const platform::UserIds& ids,
                                                 platform::Id serviceUid);

// Unnamed is the error of a pid file under the keep lock alone
// (Errc::HolderUnknown): "the lock on PATH names no process (...): it
// cannot be signalled".
[[nodiscard]] std::unexpected<platform::Error> Unnamed(const std::string& path);

// CheckNotRunning refuses a start while another process holds the pid file
// at path: "already running as process N" (Errc::AlreadyRunning), or a text
// that says why the holder cannot be named, or ForeignLock's or
// CheckHolderUser's for what is not the service. It looks before anything
// is made or handed over and changes nothing: no file, no directory there
// is no failure. It reads with platform::OpenToRead's refusals.
[[nodiscard]] platform::Result<> CheckNotRunning(const std::string& path,
                                                 const platform::Owner& owner);

// LockPidFile takes both locks on the pid file, opened for writing and not
// yet emptied, or refuses as CheckNotRunning does: of two starts that both
// passed CheckNotRunning, the one that loses never writes the file.
[[nodiscard]] platform::Result<> LockPidFile(const platform::File& file, const std::string& path,
                                             platform::Id serviceUid);

// EmptiedOnFailure empties a locked pid file when the start fails after
// the lock: once the process is gone nothing else would. Declared after the
// file, it runs before the file is closed, while the lock is still held.
class EmptiedOnFailure {
 public:
  EmptiedOnFailure() = default;
  EmptiedOnFailure(const EmptiedOnFailure&) = delete;
  EmptiedOnFailure& operator=(const EmptiedOnFailure&) = delete;
  ~EmptiedOnFailure();

  // Watch arms it for file, which must outlive it.
  void Watch(const platform::File& file) { watched = &file; }
  // Keep disarms it: the start succeeded.
  void Keep() { watched = nullptr; }

 private:
  const platform::File* watched = nullptr;
};

}  // namespace svcstart::service
