// The user and group database, through the C library's reentrant lookups
// (and so through NSS). A missing entry and a failed lookup are different
// results with different messages:
//   "user: unknown userid N"        "user: lookup userid N: <text>"
//   "user: unknown user NAME"       "user: lookup username NAME: <text>"
//   "group: unknown groupid N"      "user: lookup groupid N: <text>"
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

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

// LookupBuffer is the storage a reentrant lookup puts an entry's strings in.
// It is not zero-filled, so a large size costs memory only for the pages the
// C library writes.
class LookupBuffer {
 public:
  explicit LookupBuffer(std::size_t size)
      : data(std::make_unique_for_overwrite<char[]>(size)), size(size) {}

  [[nodiscard]] char* Data() const { return data.get(); }
  [[nodiscard]] std::size_t Size() const { return size; }
  // Resize replaces the storage with size bytes; the contents are gone.
  void Resize(std::size_t newSize) {
    data = std::make_unique_for_overwrite<char[]>(newSize);
    size = newSize;
  }

 private:
  std::unique_ptr<char[]> data;
  std::size_t size;
};

// LookupWithGrowth runs a reentrant lookup call(buffer, size) that returns 0
// or an error number, doubling buffer while the call says ERANGE. It returns
// the call's last result, or ERANGE once the buffer has reached largest.
template <typename Call>
int LookupWithGrowth(LookupBuffer& buffer, Call&& call,
                     std::size_t largest = std::size_t{1} << 30) {
  for (;;) {
    const int rc = call(buffer.Data(), buffer.Size());
    if (rc != ERANGE) {
      return rc;
    }
    if (buffer.Size() >= largest) {
      return ERANGE;
    }
    buffer.Resize(buffer.Size() * 2);
  }
}

}  // namespace platform
