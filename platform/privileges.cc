#include "platform/privileges.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

namespace svcstart::platform {

namespace {

// WayBackIsOpen tries to take root back as it could be taken: any ID change
// that succeeds is undone at once and reported. An undo that fails ends the
// check there: the way back is then open all the more.
bool WayBackIsOpen(uid_t uid, gid_t gid) {
  bool open = false;
  if (::setuid(0) == 0 || ::seteuid(0) == 0) {
    if (::setresuid(uid, uid, uid) != 0) {
      return true;
    }
    open = true;
  }
  if (gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) {
    if (::setresgid(gid, gid, gid) != 0) {
      return true;
    }
    open = true;
  }
  return open;
}

// Ids are the process's real, effective and saved user and group IDs.
struct Ids {
  uid_t Real = 0, Effective = 0, Saved = 0;
  gid_t RealGroup = 0, EffectiveGroup = 0, SavedGroup = 0;

  [[nodiscard]] bool AreEvery(uid_t uid, gid_t gid) const {
    return Real == uid && Effective == uid && Saved == uid && RealGroup == gid &&
           EffectiveGroup == gid && SavedGroup == gid;
  }
};

Result<Ids> ReadIds() {
  Ids ids;
  if (::getresuid(&ids.Real, &ids.Effective, &ids.Saved) != 0 ||
      ::getresgid(&ids.RealGroup, &ids.EffectiveGroup, &ids.SavedGroup) != 0) {
    return SystemError(errno);
  }
  return ids;
}

}  // namespace

Result<> DropPrivileges(Id uid, Id gid, const std::string& name) {
  const auto user = static_cast<uid_t>(uid);
  const auto group = static_cast<gid_t>(gid);
  ASSIGN_OR_RETURN(const Ids ids, ReadIds());
  if (!ids.AreEvery(user, group)) {
    // The group IDs and the supplementary groups can be changed only as
    // root: the effective user the start switched to is not.
    if (ids.Saved == 0 && ::seteuid(0) != 0) {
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
