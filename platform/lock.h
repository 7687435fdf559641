// The locks on a pid file, and the one pid file a process holds for its
// whole life. Two bytes, two kinds of lock, each for what only it can do:
//   byte 1, an open file description's write lock (F_OFD_SETLK): it keeps
//     other starts out. It belongs to the descriptor, not the process, so
//     the holder's own opens and closes of the file, from any thread, leave
//     it alone; it ends when the last copy of the descriptor is closed.
//   byte 0, a POSIX record lock (F_SETLK): it names the holder, since the
//     kernel gives any process that asks the pid that holds it. The holder
//     loses it as soon as it closes any descriptor of the file.
// Each byte is probed on its own: a probe of the whole file reports only
// whichever lock came first, and a whole-file POSIX lock beside the
// descriptor's own lock would conflict with it in the same process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// Lock is one lock the kernel reports on a byte of a file.
struct Lock {
  bool Write = false;  // a write lock; otherwise a read lock
  off_t Start = 0;
  off_t Length = 0;  // 0: to the end of the file, however long it grows
  // Pid is the process as the kernel names it to this one: above 0 a pid,
  // 0 a process in a PID namespace that this one does not see, -1 an open
  // file description's lock, which has no process.
  Id Pid = 0;
};

// nameByte and keepByte are the bytes of the two locks a holder takes.
inline constexpr off_t nameByte = 0;
inline constexpr off_t keepByte = 1;

// NameLockOn is a POSIX lock of another process on nameByte of file (the
// first that the kernel finds), std::nullopt when there is none; KeepLockOn
// is any lock of another open file description on keepByte. The file may be
// open for reading only. A failure is "lock <name>: <system text>".
[[nodiscard]] Result<std::optional<Lock>> NameLockOn(const File& file, std::string_view name);
[[nodiscard]] Result<std::optional<Lock>> KeepLockOn(const File& file, std::string_view name);

// TakeLocks takes, without waiting, the write lock of file's open file
// description on keepByte and then this process's write lock on nameByte;
// file must be open for writing. It says whether both are taken: false when
// another holds either, the keep lock then perhaps left taken (it goes with
// the descriptor). Before the first lock of the process it registers the
// fork handler of HoldForLife. A failure is "lock <name>: <system text>".
[[nodiscard]] Result<bool> TakeLocks(const File& file, std::string_view name);

// HasDescriptorOf says whether process pid has a descriptor of the
// directory at dir (the same device and inode): it reads the entries of
// /proc/PID/fd, so it costs as much as the process has descriptors, and
// takes each one's attributes as the kernel has them cached, never asking
// a file system that could keep it waiting. Reading them needs the
// kernel's leave to look into the process (ptrace's read access; for a
// process that is not dumpable, CAP_SYS_PTRACE). A failure is
// "stat <dir>: <system text>", "open /proc/PID/fd: <system text>" (ENOENT
// once the process has ended) or "stat /proc/PID/fd/N: <system text>"
// (EACCES without that leave).
[[nodiscard]] Result<bool> HasDescriptorOf(Id pid, const std::string& dir);

// PauseBetweenLooks waits about 10 ms, long enough for a start that holds
// the keep lock to take the name lock too.
void PauseBetweenLooks();

// LimitPermissions clears every permission bit of file that allowed lacks
// and leaves the others; a file that has none of them changes nothing. A
// failure is "chmod <name>: <system text>".
[[nodiscard]] Result<> LimitPermissions(const File& file, std::string_view name, unsigned allowed);

// IsEmpty says whether file holds no byte. A failure is
// "stat <name>: <system text>".
[[nodiscard]] Result<bool> IsEmpty(const File& file, std::string_view name);

// Empty truncates file, open for writing. It reports nothing: it is a
// failing start's last act.
void Empty(const File& file);

// OpenRunDirectory is an O_PATH descriptor (close-on-exec) of the directory
// at path, for HoldForLife. A failure is "open <path>: <system text>".
[[nodiscard]] Result<File> OpenRunDirectory(const std::string& path);

// HoldForLife keeps file, and so its locks, open until ReleaseHeld, and
// runDir, an O_PATH descriptor of the directory the file lies in, for the
// rest of the process's life: neither is closed otherwise, except in a
// forked child. A fork handler closes both there, so that a forked worker
// never keeps the keep lock (which its copy of the descriptor would) once
// the holder is gone; a child made by _Fork or a raw clone skips fork
// handlers and keeps them until it execs or ends.
void HoldForLife(File file, File runDir);

// HoldsFileAt says whether this process holds a file with HoldForLife and
// path names it now (a final link not followed). It opens nothing. A forked
// copy of the holder holds nothing.
[[nodiscard]] bool HoldsFileAt(const std::string& path);

// ReleaseHeld empties the held file through its descriptor and closes it,
// which drops both locks, and closes the run directory's descriptor. In a
// copy of the holder that no fork handler reached, it closes only the
// copy's descriptors and leaves the file alone. Without a held file it does
// nothing. It reports nothing: it is a service's last act.
void ReleaseHeld();

}  // namespace svcstart::platform
