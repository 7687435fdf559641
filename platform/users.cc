#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {

// The C library answers a missing entry with a null result and 0; these
// numbers are allowed for it too and mean the same.
bool MeansNoEntry(int rc) {
  return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

std::vector<char> LookupBuffer(int sizeName) {
  const long suggested = ::sysconf(sizeName);
  return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
}

}  // namespace

Result<UserEntry> LookupUserById(Id uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer = LookupBuffer(_SC_GETPW_R_SIZE_MAX);
  const int rc = LookupWithGrowth(buffer, [&](char* data, std::size_t size) {
    return ::getpwuid_r(static_cast<uid_t>(uid), &entry, data, size, &found);
  });
  if (found == nullptr) {
    if (MeansNoEntry(rc)) {
      return std::unexpected(Error("user: unknown userid " + std::to_string(uid)));
    }
    return std::unexpected(
        Error("user: lookup userid " + std::to_string(uid) + ": " + SystemText(rc)));
  }
  return UserEntry{found->pw_name, static_cast<Id>(found->pw_uid), static_cast<Id>(found->pw_gid)};
}

Result<UserEntry> LookupUserByName(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer = LookupBuffer(_SC_GETPW_R_SIZE_MAX);
  const int rc = LookupWithGrowth(buffer, [&](char* data, std::size_t size) {
    return ::getpwnam_r(name.c_str(), &entry, data, size, &found);
  });
  if (found == nullptr) {
    if (MeansNoEntry(rc)) {
      return std::unexpected(Error("user: unknown user " + name));
    }
    return std::unexpected(Error("user: lookup username " + name + ": " + SystemText(rc)));
  }
  return UserEntry{found->pw_name, static_cast<Id>(found->pw_uid), static_cast<Id>(found->pw_gid)};
}

Result<GroupEntry> LookupGroupById(Id gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer = LookupBuffer(_SC_GETGR_R_SIZE_MAX);
  const int rc = LookupWithGrowth(buffer, [&](char* data, std::size_t size) {
    return ::getgrgid_r(static_cast<gid_t>(gid), &entry, data, size, &found);
  });
  if (found == nullptr) {
    if (MeansNoEntry(rc)) {
      return std::unexpected(Error("group: unknown groupid " + std::to_string(gid)));
    }
    return std::unexpected(
        Error("user: lookup groupid " + std::to_string(gid) + ": " + SystemText(rc)));
  }
  return GroupEntry{found->gr_name};
}

}  // namespace platform
