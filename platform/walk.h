// The way to a directory that root makes and hands over. Root follows every
// link on a path and works in every directory on it, so a directory above
// that another user can change, or a link of theirs, lets that user choose
// which directory root hands over: a link put in place of the run directory
// turns a start into a gift of any directory on the machine. The way is
// looked at one element at a time from "/", each opened relative to the one
// before and never through a link, before anything is made or handed over.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/ids.h"

namespace svcstart::platform {

// User is a user named in a refusal.
struct User {
  Id UID = 0;
  std::string_view Name;
};

// Way is what a walk that passed found on the way.
struct Way {
  // Whether a symbolic link was followed. A way without one is the path as
  // written: another path in normal form that is not above or below it does
  // not lead through it.
  bool ThroughLinks = false;
};

// CheckDirectoryPath walks path from "/" (a relative path from the working
// directory) and stops without a failure at the first element that is
// missing or is neither a directory nor a symbolic link, which the making of
// the directory then reports. Each refusal is "mkdir <element>: <reason>",
// naming the element at fault as reached through the links followed:
// - a directory above path that is not root's or the effective user's:
//   "not owned by root" (or "not owned by root or NAME");
// - a directory above path with the group or other write bit, sticky or not:
//   "writable by group or others";
// - a symbolic link that is not root's: "symbolic link not owned by root";
//   root's links are followed, their targets walked the same way (a relative
//   one from the link's directory), and more than 40 of them give "too many
//   levels of symbolic links";
// - path itself, when it exists, not owned by root, service or starter:
//   "not owned by root, SERVICE or STARTER" (a name given once);
// - an element that cannot be looked at: the system's text.
// Nothing is changed. A way that passes gives what was found on it.
[[nodiscard]] Result<Way> CheckDirectoryPath(const std::string& path, const User& service,
                                             const User& starter);

// HandOverDirectory gives the directory at path, links followed as the walk
// followed them, to uid and gid. Handed over, everything in a directory
// would be that user's to replace: one that is not yet uid's is handed over
// only when every entry in it is uid's, but the files named in ownFiles,
// which their own steps judge, and a "lost+found" directory at the root of
// a file system (the directory a mount point). Otherwise it is left as it
// is: "mkdir <path>: holds files of another user". The entries are looked
// at and the owner changed through one descriptor, so what is handed over
// is what was looked at. Other failures are "mkdir <path>: <system text>"
// for the look and "chown <path>: <system text>" for the handover.
//
// With shared, the directory gets a group of its own for the files made in
// it: one this start made gets mode 2750 after the handover (mkdir drops
// the set-group-ID bit), one that was there keeps its mode, and one of
// those without the set-group-ID bit is left as it is when the user is not
// in the group: "mkdir <path>: not set-group-ID, and USER is not in group
// GROUP, so the logs made in it could not get the group".
struct SharedGroup {
  bool Made = false;
  bool UserInGroup = true;
  std::string_view User;
  std::string_view Group;
};
[[nodiscard]] Result<> HandOverDirectory(const std::string& path,
                                         std::span<const std::string_view> ownFiles, Id uid, Id gid,
                                         const SharedGroup* shared = nullptr);

}  // namespace svcstart::platform
