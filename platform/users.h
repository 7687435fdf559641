// The user and group database, through the C library's reentrant lookups
// (and so through NSS). A missing entry and a failed lookup are different
// results with different messages:
//   "user: unknown userid N"        "user: lookup userid N: <text>"
//   "user: unknown user NAME"       "user: lookup username NAME: <text>"
//   "group: unknown groupid N"      "user: lookup groupid N: <text>"
//   "group: unknown group NAME"     "group: lookup group NAME: <text>"
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/ids.h"

namespace svcstart::platform {

struct UserEntry {
  std::string Name;
  Id UID = 0;
  Id GID = 0;
  std::string Home;
  std::string Shell;
};

// NamedGroup is a group found by its name, and whether the database lists
// a given user among its members.
struct NamedGroup {
  Id GID = 0;
  bool ListsMember = false;
};

// Account is what the user database gives a user beyond the IDs.
struct Account {
  std::string Home;
  std::string Shell;
};

struct GroupEntry {
  std::string Name;
};

// LookupBuffer is the storage a reentrant lookup puts an entry's strings in.
// It is not zero-filled, so a large size costs memory only for the pages the
// C library writes; and it comes from malloc, so a size that cannot be
// allocated gives an empty buffer rather than ending the process.
class LookupBuffer {
 public:
  constexpr LookupBuffer() = default;
  explicit LookupBuffer(std::size_t size) { (void)Resize(size); }
  LookupBuffer(const LookupBuffer&) = delete;
  LookupBuffer& operator=(const LookupBuffer&) = delete;
  ~LookupBuffer() { std::free(data); }  // NOLINT(cppcoreguidelines-no-malloc)

  [[nodiscard]] char* Data() const { return data; }
  [[nodiscard]] std::size_t Size() const { return size; }
  // Resize replaces the storage with size bytes, the contents gone; false,
  // and an empty buffer, when there is no memory for them.
  [[nodiscard]] bool Resize(std::size_t newSize) {
    std::free(data);                                  // NOLINT(cppcoreguidelines-no-malloc)
    data = static_cast<char*>(std::malloc(newSize));  // NOLINT(cppcoreguidelines-no-malloc)
    size = data != nullptr ? newSize : 0;
    return data != nullptr;
  }

 private:
  char* data = nullptr;
  std::size_t size = 0;
};

// Each lookup takes an empty buffer as a large one first (in which nearly
// every entry fits at the first try) and grows it as the entry needs; the
// lookups of one call share one buffer, which the caller frees when it
// returns. Without one, a lookup makes its own.
[[nodiscard]] Result<UserEntry> LookupUserById(Id uid, LookupBuffer& buffer);
[[nodiscard]] Result<UserEntry> LookupUserByName(const std::string& name, LookupBuffer& buffer);
[[nodiscard]] Result<GroupEntry> LookupGroupById(Id gid, LookupBuffer& buffer);
[[nodiscard]] Result<UserEntry> LookupUserById(Id uid);
[[nodiscard]] Result<UserEntry> LookupUserByName(const std::string& name);
[[nodiscard]] Result<GroupEntry> LookupGroupById(Id gid);
// LookupGroupByName finds the group name and looks for member among its
// listed members (a user whose primary group it is need not be listed).
[[nodiscard]] Result<NamedGroup> LookupGroupByName(const std::string& name,
                                                   std::string_view member);

// smallBufferSize is the C library's suggested size for a lookup buffer, and
// what an empty buffer grows to first.
inline constexpr std::size_t smallBufferSize = 1024;

// LookupWithGrowth runs a reentrant lookup call(buffer, size) that returns 0
// or an error number, doubling buffer (an empty one becomes smallBufferSize)
// while the call says ERANGE. It returns the call's last result, ERANGE once
// the buffer has reached largest, or ENOMEM when there is no memory for the
// buffer.
template <typename Call>
int LookupWithGrowth(LookupBuffer& buffer, Call&& call,
                     std::size_t largest = std::size_t{1} << 30) {
  for (;;) {
    if (buffer.Data() == nullptr) {
      return ENOMEM;
    }
    const int rc = call(buffer.Data(), buffer.Size());
    if (rc != ERANGE) {
      return rc;
    }
    if (buffer.Size() >= largest) {
      return ERANGE;
    }
    if (!buffer.Resize(buffer.Size() == 0 ? smallBufferSize : buffer.Size() * 2)) {
      return ENOMEM;
    }
  }
}

}  // namespace svcstart::platform
