#include "svcrun/run_directory_owner.h"

#include <sys/stat.h>

#include "platform/users.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;

platform::Result<std::optional<DirectoryOwner>> RunDirectoryOwner(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return std::nullopt;
  }
  if (info.st_uid == 0) {
    return DirectoryOwner{"root", std::nullopt};
  }
  // A user's entry fits the C library's suggested size, which grows if it
  // does not: the large first buffer that a group of many members needs
  // would be a mapping made and removed for nothing.
  platform::LookupBuffer buffer(platform::smallBufferSize);
  auto user = platform::LookupUserById(info.st_uid, buffer);
  if (!user.has_value()) {
    if (svcstart::ErrorAccess::Is(user.error(), svcstart::Errc::UnknownUser)) {
      return std::unexpected(platform::Error("run directory " + dir + ": its owner, userid " +
                                             std::to_string(info.st_uid) +
                                             ", has no user entry (give --user)"));
    }
    return std::unexpected(user.error());
  }
  std::string name = user->Name;
  return DirectoryOwner{std::move(name), std::move(*user)};
}

}  // namespace entry::svcrun
