// The user and group database, through the C library's reentrant lookups
// (and so through NSS). A missing entry and a failed lookup are different
// results with different messages:
//   "user: unknown userid N"        "user: lookup userid N: <text>"
//   "user: unknown user NAME"       "user: lookup username NAME: <text>"
//   "group: unknown groupid N"      "user: lookup groupid N: <text>"
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ids.h"

namespace platform {

struct UserEntry {
  std::string Name;
  Id UID = 0;
  Id GID = 0;
};

struct GroupEntry {
  std::string Name;
};

[[nodiscard]] Result<UserEntry> LookupUserById(Id uid);
[[nodiscard]] Result<UserEntry> LookupUserByName(const std::string& name);
[[nodiscard]] Result<GroupEntry> LookupGroupById(Id gid);

// LookupWithGrowth runs a reentrant lookup call(buffer, size) that returns 0
// or an error number, doubling buffer while the call says ERANGE. It returns
// the call's last result, or ERANGE once the buffer has reached largest.
template <typename Call>
int LookupWithGrowth(std::vector<char>& buffer, Call&& call,
                     std::size_t largest = std::size_t{1} << 30) {
  if (buffer.empty()) {
    buffer.resize(1024);
  }
  for (;;) {
    const int rc = call(buffer.data(), buffer.size());
    if (rc != ERANGE) {
      return rc;
    }
    if (buffer.size() >= largest) {
      return ERANGE;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
