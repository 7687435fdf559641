// Record locks on a pid file, and the one pid file a process holds for its
// whole life. These are POSIX record locks (fcntl): the kernel releases one
// when its process ends, a forked child does not inherit it, and any process
// may ask who holds it. The process loses one as soon as it closes any
// descriptor of the file, so the held file is never opened again here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// LockHolder is the process that holds a lock on any part of file, as the
// kernel names it to this one: 0 where it cannot (a holder in a PID
// namespace that this one does not see), std::nullopt when no other process
// holds one. The file may be open for reading only. A failure is
// "lock <name>: <system text>".
[[nodiscard]] Result<std::optional<Id>> LockHolder(const File& file, std::string_view name);

// LockWhole takes a write lock on the whole of file, which must be open for
// writing, without waiting: std::nullopt once it is taken, or the holder (as
// LockHolder names it) when another process has it. A failure is
// "lock <name>: <system text>".
[[nodiscard]] Result<std::optional<Id>> LockWhole(const File& file, std::string_view name);

// IsEmpty says whether file holds no byte. A failure is
// "stat <name>: <system text>".
[[nodiscard]] Result<bool> IsEmpty(const File& file, std::string_view name);

// Empty cuts file, open for writing, to nothing; nothing is reported: it
// is what a failing start does last.
void Empty(const File& file);

// HoldForLife keeps file, and so the locks this process has on it, open
// until ReleaseHeld: it is never closed otherwise. A file held before is
// closed first.
void HoldForLife(File file);

// HoldsFileAt says whether this process holds a file with HoldForLife and
// path names it now (a final link not followed). It opens nothing. A forked
// copy of the holder holds nothing: the locks stayed with the holder.
[[nodiscard]] bool HoldsFileAt(const std::string& path);

// ReleaseHeld empties the held file through its descriptor and closes it,
// which drops the lock; in a forked copy of the holder it only closes the
// copy's descriptor, leaving the holder's file alone. Without a held file it
// does nothing. Nothing is reported: this is a service's last act.
void ReleaseHeld();

}  // namespace svcstart::platform
