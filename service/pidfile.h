// The pid file of a start with HoldPidFile: one instance at a time. The
// lock says which process is the instance; the digits only repeat it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/ids.h"

namespace svcstart::service {

// AlreadyRunning is the refusal of a start while holder holds the pid file:
// "already running as process N" (Errc::AlreadyRunning), or, for a holder
// that this PID namespace cannot name, a text that says so.
[[nodiscard]] std::unexpected<platform::Error> AlreadyRunning(platform::Id holder);

// CheckNotRunning refuses, with AlreadyRunning, a start while another
// process holds the pid file at path. It looks before anything is made or
// handed over and changes nothing: no file, no directory there is no
// failure. It reads with platform::OpenToRead's refusals.
[[nodiscard]] platform::Result<> CheckNotRunning(const std::string& path,
                                                 const platform::Owner& owner);

// LockPidFile takes the lock on the whole pid file, opened for writing and
// not yet emptied, or refuses with AlreadyRunning: of two starts that both
// passed CheckNotRunning, the one that loses never writes the file.
[[nodiscard]] platform::Result<> LockPidFile(const platform::File& file, const std::string& path);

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
