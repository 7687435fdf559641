// Giving up root for good, for a process that goes on running after the
// start: every user and group ID and the supplementary groups become the
// service user's, no capability is left or kept, and the way back is checked
// to be closed. (The start itself changes the effective IDs only, which the
// saved root ID can undo.)
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/ids.h"

namespace svcstart::platform {

// DropPrivileges switches the process to user name with uid and primary
// group gid. For a user other than root it turns the keep-capabilities flag
// off (a flag locked on fails with the system's text); while the saved user
// ID is root's it takes root back as the effective user; it sets the
// supplementary groups to those the group database gives name
// (getgrouplist), then the real, effective and saved group IDs, then user
// IDs, and empties the ambient, inheritable, permitted and effective
// capability sets; the bounding set stays. Where setting the groups is not
// permitted they stay as they are. Then root must be out of reach:
// setuid(0) and seteuid(0), and for a group other than root's setgid(0) and
// setegid(0), must fail, or the error is "privileges: the way back to root
// is still open after the switch to NAME". And every supplementary group
// held must be one the database gives name, or the error is "privileges:
// group N is still held after the switch to NAME, and the group database
// does not give it to NAME". A process whose every user and group ID already
// is uid and gid, with no capability in those sets and the flag off, is only
// checked that way, and nothing in it is changed.
//
// For root (uid 0) a process already root in every ID and gid is left as
// it is; any other takes root back and sets its groups and IDs as above,
// where failing to set the groups is an error too, and nothing more is done
// or checked. A failed call is the system text alone.
[[nodiscard]] Result<> DropPrivileges(Id uid, Id gid, const std::string& name);

// DropPrivilegesKeeping is DropPrivileges for a user other than root that
// keeps the capabilities of keep (bit N for capability N), for programs the
// process starts: the keep-capabilities flag is on across the switch and
// off after it, the permitted and inheritable sets then hold exactly keep,
// the effective and ambient sets nothing. The way back and the groups are
// checked as DropPrivileges checks them. keep must hold none of the
// capabilities that change IDs (setuid, setgid), or the check fails; for
// root it is "privileges: root keeps every capability, not some".
[[nodiscard]] Result<> DropPrivilegesKeeping(Id uid, Id gid, const std::string& name,
                                             std::uint64_t keep);

}  // namespace svcstart::platform
