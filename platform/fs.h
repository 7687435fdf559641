// Files, directories and descriptors. Every descriptor opened here is
// close-on-exec and never becomes a controlling terminal: of these, a child
// program inherits only the copies put on 0, 1 and 2.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// The open modes are for files in a directory that another user, the
// file's owner, may write to, who could have put anything at the name, and
// swap it for something else at any moment. Open holds what stands at the
// name without opening it and checks that: it refuses a symbolic link as the
// last element ("too many levels of symbolic links"), a directory ("is a
// directory"), anything with more than one name ("too many links"), which
// may be any other file of that user's choosing, a file of another type
// than the mode allows, and a file that is not the owner's ("not owned by
// NAME"); none of these is opened or changed. It then opens, as root, that
// very file, and looks again: a name that no longer names it, or that keeps
// changing hands between a look and a create, is "replaced while being
// opened". A missing file is created with the owner's
// file-system user ID and the owner's group, so that it is the owner's from
// its first moment; where that identity cannot be taken (no CAP_SETUID),
// nothing is created: "operation not permitted".
enum class OpenMode {
  // A regular file ("not a regular file"), write-only, created when
  // missing. The contents stay until ReplaceContents empties the file under
  // its lock. A lease on the file refuses the open at once ("resource
  // temporarily unavailable").
  WriteRegular,
  // A regular file or a FIFO ("not a regular file or FIFO"), write-only,
  // created when missing, every write going to the end. A lease on the
  // regular file refuses the open at once; opening a FIFO waits for its
  // reader.
  AppendRegularOrFifo,
  // AppendRegularOrFifo, but a FIFO is opened without waiting for its
  // reader: with none the open fails at once ("no reader on the FIFO").
  AppendRegularOrFifoNoWait,
};

// Owner is the user a file is opened for.
struct Owner {
  Id UID = 0;
  Id GID = 0;
  std::string_view Name;
};

// OpenUnchecked opens an existing file for reading and writing and checks
// nothing about what it finds: it is for a file that no other user controls,
// such as the null device. A failure is "open <path>: <system text>".
[[nodiscard]] Result<File> OpenUnchecked(const std::string& path);

// Open opens path in mode for owner, as described above, through /proc
// ("/proc is not mounted" when it is missing). The descriptor returned waits
// on writes as any other. A failure is "open <path>: <text>", or "chown
// <path>: <system text>" when a file it made cannot be given the group.
[[nodiscard]] Result<File> Open(const std::string& path, OpenMode mode, unsigned permissions,
                                const Owner& owner);

// OpenToRead opens path for reading with Open's refusals, for a regular
// file of owner's or root's ("not owned by NAME or root"), and creates
// nothing: std::nullopt when neither the file nor its directory is there.
// Nothing else is opened on the way, so a FIFO or a device there never
// holds it. A failure is "open <path>: <text>".
[[nodiscard]] Result<std::optional<File>> OpenToRead(const std::string& path, const Owner& owner);

// ReadPrefix reads path from its start into buffer, until the buffer is full
// or the file ends, and gives what it read: for the kernel's files under
// /proc, whose lines of interest come first. A failure is "read <path>:
// <system text>".
[[nodiscard]] Result<std::string_view> ReadPrefix(const std::string& path, std::span<char> buffer);

// StatusValue is the value of the line of a /proc status text that begins
// with key ("Umask:"), without the blanks after the key; nothing when no
// whole line does (one cut off at the end of what was read is not given).
[[nodiscard]] std::optional<std::string_view> StatusValue(std::string_view status,
                                                          std::string_view key);

// MakeDirectoryAll creates path and its missing parents with permissions
// (less the umask). An existing directory, or a link to one, is no failure,
// also when another process creates it at the same time. A missing path is
// not made when the umask would leave its owner no write or search
// permission on it: "mkdir <path>: umask NNNN leaves its owner no write or
// search permission". A failure is otherwise "mkdir <p>: <system text>"
// where p is the path at which creation stopped. It gives whether path
// itself was missing (and so made here, or by another process at the same
// time). Given knownMask, the umask is read into it the first time a
// directory is to be made and taken from there after: one read for the
// directories of one start.
[[nodiscard]] Result<bool> MakeDirectoryAll(const std::string& path, unsigned permissions,
                                            std::optional<unsigned>* knownMask = nullptr);

// ChangeOwner sets the owner and group of the open file; a failure is
// "chown <name>: <system text>".
[[nodiscard]] Result<> ChangeOwner(const File& file, std::string_view name, Id uid, Id gid);

// WriteAllToFile writes every byte of data to file, going on after short
// writes; a failure names the file: "write <name>: <system text>", and a
// write that stores nothing and reports no error gives "unexpected EOF" as
// the text.
[[nodiscard]] Result<> WriteAllToFile(const File& file, std::string_view name,
                                      std::string_view data);

// ReplaceContents takes an exclusive lock on file, empties it, writes data in
// full and releases the lock, so that processes replacing the same file at
// once leave exactly one writer's data, never a mix of two. A lock that
// stays taken for about 0.3 s is someone else's: "lock <name>: resource
// temporarily unavailable". Data longer than the soft file-size limit
// (RLIMIT_FSIZE) is not begun: "write <name>: file too large", the file left
// empty. A write that fails leaves the file empty, never part of data. A
// failure is "lock <name>: ...", "truncate <name>: ..." or WriteAllToFile's.
[[nodiscard]] Result<> ReplaceContents(const File& file, std::string_view name,
                                       std::string_view data);

// WriteAllToDescriptor is WriteAllToFile on a bare descriptor, such as 1 or
// 2; a failure is the system text alone.
[[nodiscard]] Result<> WriteAllToDescriptor(int fd, std::string_view data);

// DuplicateOnto makes target a copy of file that survives exec and that file
// does not own, also when file already has that number (file then moves to
// a new one); a failure is the system text alone.
[[nodiscard]] Result<> DuplicateOnto(File& file, int target);

// ChangeDirectory moves to path; a failure is "chdir <path>: <system text>".
[[nodiscard]] Result<> ChangeDirectory(const std::string& path);

// CheckWorkingDirectory says whether the working directory's path can be
// read, whatever its length; a failure is "getwd: <system text>".
[[nodiscard]] Result<> CheckWorkingDirectory();

// EnsureStandardDescriptors opens the null device on each of 0, 1 and 2 that
// is closed and clears close-on-exec on all three, so that nothing opened
// later takes one of those numbers and the three reach a child program.
[[nodiscard]] Result<> EnsureStandardDescriptors();

}  // namespace svcstart::platform
