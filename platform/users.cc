#include "platform/users.h"

#include <grp.h>
#include <pwd.h>

#include <string_view>

namespace svcstart::platform {

namespace {

// The first buffer holds an entry of a group with tens of thousands of
// members: every ERANGE makes the C library read the database again from
// the start. Only the pages it writes cost memory. The caller owns it: one
// for the lookups of one call, freed when that call returns, so that calls
// in several threads share nothing and nothing stays behind in the program.
// (Made once for the four lookups of a start, not once for each: a fresh
// mapping of this size and its unmapping are two system calls, and after
// the first the C library's heap grows by it instead.)
constexpr std::size_t firstBufferSize = std::size_t{1} << 20;

// The C library answers a missing entry with a null result and 0; these
// numbers are allowed for it too and mean the same.
bool MeansNoEntry(int rc) {
  return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// Lookup runs call(entry, buffer, size, found), one of the C library's
// reentrant lookups, and gives take(*found). A missing entry is the error
// "<unknown><subject>" with unknownCode, a failed lookup "<failed><subject>:
// <system text>" with its error number.
template <typename Entry, typename Call, typename Take>
auto Lookup(Call&& call, Take&& take, Errc unknownCode, std::string_view unknown,
            std::string_view failed, std::string_view subject, LookupBuffer& buffer)
    -> Result<decltype(take(std::declval<const Entry&>()))> {
  Entry entry{};
  Entry* found = nullptr;
  // Where memory is short, a small one, which grows as the entry needs.
  if (buffer.Size() == 0 && !buffer.Resize(firstBufferSize)) {
    (void)buffer.Resize(smallBufferSize);
  }
  const int rc = LookupWithGrowth(
      buffer, [&](char* data, std::size_t size) { return call(&entry, data, size, &found); });
  // cppcheck-suppress knownConditionTrueFalse ; the lookup sets found
  if (found == nullptr) {
    const bool missing = MeansNoEntry(rc);
    std::string message(missing ? unknown : failed);
    message.append(subject);
    if (!missing) {
      message.append(": ").append(SystemText(rc));
    }
    if (missing) {
      return LibraryError(std::move(message), unknownCode);
    }
    return std::unexpected(ErrorAccess::System(std::move(message), rc));
  }
  return take(*found);
}

UserEntry TakeUser(const passwd& found) {
  return UserEntry{.Name = found.pw_name,
                   .UID = static_cast<Id>(found.pw_uid),
                   .GID = static_cast<Id>(found.pw_gid),
                   .Home = found.pw_dir != nullptr ? found.pw_dir : "",
                   .Shell = found.pw_shell != nullptr ? found.pw_shell : ""};
}

}  // namespace

Result<UserEntry> LookupUserById(Id uid, LookupBuffer& buffer) {
  return Lookup<passwd>(
      [uid](passwd* entry, char* data, std::size_t size, passwd** found) {
        return ::getpwuid_r(static_cast<uid_t>(uid), entry, data, size, found);
      },
      TakeUser, Errc::UnknownUser, "user: unknown userid ", "user: lookup userid ",
      std::to_string(uid), buffer);
}

Result<UserEntry> LookupUserByName(const std::string& name, LookupBuffer& buffer) {
  return Lookup<passwd>(
      [&name](passwd* entry, char* data, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, data, size, found);
      },
      TakeUser, Errc::UnknownUser, "user: unknown user ", "user: lookup username ", name, buffer);
}

Result<GroupEntry> LookupGroupById(Id gid, LookupBuffer& buffer) {
  return Lookup<group>(
      [gid](group* entry, char* data, std::size_t size, group** found) {
        return ::getgrgid_r(static_cast<gid_t>(gid), entry, data, size, found);
      },
      [](const group& found) { return GroupEntry{found.gr_name}; }, Errc::UnknownGroup,
      "group: unknown groupid ", "user: lookup groupid ", std::to_string(gid), buffer);
}

Result<NamedGroup> LookupGroupByName(const std::string& name, std::string_view member) {
  LookupBuffer buffer;
  return Lookup<group>(
      [&name](group* entry, char* data, std::size_t size, group** found) {
        return ::getgrnam_r(name.c_str(), entry, data, size, found);
      },
      [member](const group& found) {
        NamedGroup named{static_cast<Id>(found.gr_gid), false};
        for (char** listed = found.gr_mem; listed != nullptr && *listed != nullptr; ++listed) {
          named.ListsMember = named.ListsMember || member == *listed;
        }
        return named;
      },
      Errc::UnknownGroup, "group: unknown group ", "group: lookup group ", name, buffer);
}

Result<UserEntry> LookupUserById(Id uid) {
  LookupBuffer buffer;
  return LookupUserById(uid, buffer);
}

Result<UserEntry> LookupUserByName(const std::string& name) {
  LookupBuffer buffer;
  return LookupUserByName(name, buffer);
}

Result<GroupEntry> LookupGroupById(Id gid) {
  LookupBuffer buffer;
  return LookupGroupById(gid, buffer);
}

}  // namespace svcstart::platform
