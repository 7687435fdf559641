#include "platform/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace svcstart::platform {

namespace {

// WayBackIsOpen tries each way back to root: an ID change that succeeds is
// undone at once and reported. If the undo fails, the check stops there:
// the way back is open either way.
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

// GivenGroups are the groups the group database gives name with primary
// group gid, as a login sets them (initgroups): gid and every group that
// lists name as a member.
std::vector<gid_t> GivenGroups(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // count is now the number there are; grow at least twofold all the same,
    // so that the loop ends whatever the C library reports.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

// HeldGroups are the process's supplementary groups.
Result<std::vector<gid_t>> HeldGroups() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) {
    return SystemError(errno);
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int read = ::getgroups(count, groups.data());
  if (read < 0) {
    return SystemError(errno);
  }
  groups.resize(static_cast<std::size_t>(read));
  return groups;
}

// ForeignGroup is a group of held that given lacks, or nothing.
std::optional<gid_t> ForeignGroup(const std::vector<gid_t>& held, const std::vector<gid_t>& given) {
  for (const gid_t group : held) {
    if (std::ranges::find(given, group) == given.end()) {
      return group;
    }
  }
  return std::nullopt;
}

// The capability sets go through the kernel's own interface, version 3 (two
// 32-bit words per set), rather than a library the launcher would need.
using CapabilitySets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// HoldsCapabilities says whether the permitted, effective or inheritable set
// holds anything. The ambient set needs no look of its own: the kernel keeps
// it within the permitted and inheritable sets.
Result<bool> HoldsCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  CapabilitySets sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return SystemError(errno);
  }
  return std::ranges::any_of(sets, [](const __user_cap_data_struct& word) {
    return word.permitted != 0 || word.effective != 0 || word.inheritable != 0;
  });
}

// EmptyCapabilities empties the ambient, permitted, effective and
// inheritable sets, which any process may do. The ambient set is cleared by
// name, though the kernel would also take from it what the emptied sets no
// longer hold; a kernel without ambient capabilities refuses that request as
// unknown, and has none to clear. The bounding set stays: only a capability
// the process no longer has could change it.
Result<> EmptyCapabilities(std::uint64_t keep = 0) {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return SystemError(errno);
  }
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  CapabilitySets sets{};
  for (std::size_t word = 0; word < sets.size(); ++word) {
    sets[word].permitted = static_cast<std::uint32_t>(keep >> (32 * word));
    sets[word].inheritable = sets[word].permitted;
  }
  if (::syscall(SYS_capset, &header, sets.data()) != 0) {
    return SystemError(errno);
  }
  return {};
}

// KeepsCapabilities says whether the keep-capabilities flag is on, which
// keeps the permitted set across a switch away from root.
Result<bool> KeepsCapabilities() {
  const int keeps = ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
  if (keeps < 0) {
    return SystemError(errno);
  }
  return keeps != 0;
}

// HoldsNothingMore says whether the process already is uid and gid in every
// ID, holds no capability and keeps none across a switch: then there is
// nothing it could change. (Without a capability it cannot change its
// groups either; they are checked after the switch all the same.)
Result<bool> HoldsNothingMore(const Ids& ids, uid_t uid, gid_t gid) {
  if (!ids.AreEvery(uid, gid)) {
    return false;
  }
  ASSIGN_OR_RETURN(const bool capabilities, HoldsCapabilities());
  ASSIGN_OR_RETURN(const bool keeps, KeepsCapabilities());
  return !capabilities && !keeps;
}

// Switch takes root back as the effective user while the saved user ID is
// root's, then sets the supplementary groups, the group IDs and the user IDs.
// Only for a user other than root may the groups stay as they are where
// setting them is not permitted: the caller then checks what is held.
Result<> Switch(const Ids& ids, uid_t uid, gid_t gid, const std::vector<gid_t>& given) {
  // The group IDs and the supplementary groups can be changed only as root:
  // the effective user the start switched to is not.
  if (ids.Saved == 0 && ::seteuid(0) != 0) {
    return SystemError(errno);
  }
  if (::setgroups(given.size(), given.data()) != 0 && (errno != EPERM || uid == 0)) {
    return SystemError(errno);
  }
  if (::setresgid(gid, gid, gid) != 0) {
    return SystemError(errno);
  }
  if (::setresuid(uid, uid, uid) != 0) {
    return SystemError(errno);
  }
  return {};
}

}  // namespace

Result<> DropPrivileges(Id uid, Id gid, const std::string& name) {
  return DropPrivilegesKeeping(uid, gid, name, 0);
}

Result<> DropPrivilegesKeeping(Id uid, Id gid, const std::string& name, std::uint64_t keep) {
  const auto user = static_cast<uid_t>(uid);
  const auto group = static_cast<gid_t>(gid);
  if (user == 0 && keep != 0) {
    return std::unexpected(Error("privileges: root keeps every capability, not some"));
  }
  ASSIGN_OR_RETURN(const Ids ids, ReadIds());
  // Root itself has nothing to give up and no way back to close.
  if (user == 0) {
    return ids.AreEvery(user, group) ? Result<>{}
                                     : Switch(ids, user, group, GivenGroups(name, group));
  }
  const std::vector<gid_t> given = GivenGroups(name, group);
  ASSIGN_OR_RETURN(const bool done, HoldsNothingMore(ids, user, group));
  if (!done || keep != 0) {
    // With the flag off the switch away from root empties the permitted set
    // itself; a flag locked on cannot be turned off, which is an error. To
    // keep some, the flag is on across the switch alone.
    ASSIGN_OR_RETURN(const bool keeps, KeepsCapabilities());
    if (keeps != (keep != 0) && ::prctl(PR_SET_KEEPCAPS, keep != 0 ? 1 : 0, 0, 0, 0) != 0) {
      return SystemError(errno);
    }
    RETURN_IF_ERROR(Switch(ids, user, group, given));
    if (keep != 0 && ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
      return SystemError(errno);
    }
    RETURN_IF_ERROR(EmptyCapabilities(keep));
  }
  if (WayBackIsOpen(user, group)) {
    return std::unexpected(
        Error("privileges: the way back to root is still open after the switch to " + name));
  }
  ASSIGN_OR_RETURN(const std::vector<gid_t> held, HeldGroups());
  if (const std::optional<gid_t> foreign = ForeignGroup(held, given); foreign.has_value()) {
    return std::unexpected(Error("privileges: group " + std::to_string(*foreign) +
                                 " is still held after the switch to " + name +
                                 ", and the group database does not give it to " + name));
  }
  return {};
}

}  // namespace svcstart::platform
