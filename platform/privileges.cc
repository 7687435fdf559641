#include "platform/privileges.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

namespace svcstart::platform {

namespace {

// WayBackIsOpen tries to take root back as it could be taken: any ID change
// that succeeds is undone at once and reported.
bool WayBackIsOpen(uid_t uid, gid_t gid) {
  bool open = false;
  if (::setuid(0) == 0 || ::seteuid(0) == 0) {
    open = true;
    (void)::setresuid(uid, uid, uid);
  }
  if (gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
    open = true;
    (void)::setresgid(gid, gid, gid);
  }
  return open;
}

bool IsEveryId(uid_t uid, gid_t gid) {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  gid_t realGroup = 0;
  gid_t effectiveGroup = 0;
  gid_t savedGroup = 0;
  return ::getresuid(&real, &effective, &saved) == 0 &&
         ::getresgid(&realGroup, &effectiveGroup, &savedGroup) == 0 && real == uid &&
         effective == uid && saved == uid && realGroup == gid && effectiveGroup == gid &&
         savedGroup == gid;
}

}  // namespace

Result<> DropPrivileges(Id uid, Id gid, const std::string& name) {
  const auto user = static_cast<uid_t>(uid);
  const auto group = static_cast<gid_t>(gid);
  if (!IsEveryId(user, group)) {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0) {
      return SystemError(errno);
    }
    // The group IDs and the supplementary groups can be changed only as
    // root: the effective user the start switched to is not.
    if (saved == 0 && ::seteuid(0) != 0) {
      return SystemError(errno);
    }
    if (::initgroups(name.c_str(), group) != 0) {
      return SystemError(errno);
    }
    if (::setresgid(group, group, group) != 0) {
      return SystemError(errno);
    }
    if (::setresuid(user, user, user) != 0) {
      return SystemError(errno);
    }
  }
  // Root itself has no way back to close.
  if (user != 0 && WayBackIsOpen(user, group)) {
    return std::unexpected(
        Error("privileges: the way back to root is still open after the switch to " + name));
  }
  return {};
}

}  // namespace svcstart::platform
