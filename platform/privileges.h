// Giving up root for good, for a process that goes on running after the
// start: every user and group ID and the supplementary groups become the
// service user's, and the way back is checked to be closed. (The start
// itself changes the effective IDs only, which the saved root ID can undo.)
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/ids.h"

namespace svcstart::platform {

// DropPrivileges switches the process to user name with uid and primary
// group gid: while the saved user ID is root's it takes root back as the
// effective user, then sets the supplementary groups from the group
// database (initgroups), then the real, effective and saved group IDs, then
// user IDs. Then root must be out of reach: setuid(0) and seteuid(0), and
// for a group other than root's setgid(0) and setegid(0), must fail, or the
// error is "privileges: the way back to root is still open after the
// switch to NAME". A process whose every user and group ID already is uid
// and gid is only checked that way, and nothing in it is changed. A failed
// call is the system text alone.
[[nodiscard]] Result<> DropPrivileges(Id uid, Id gid, const std::string& name);

}  // namespace svcstart::platform
