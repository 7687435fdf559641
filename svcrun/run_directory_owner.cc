#include "svcrun/run_directory_owner.h"

#include <sys/stat.h>

#include "platform/users.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;

platform::Result<std::optional<std::string>> RunDirectoryOwner(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return std::nullopt;
  }
  if (info.st_uid == 0) {
    return std::string("root");
  }
  auto user = platform::LookupUserById(info.st_uid);
  if (!user.has_value()) {
    if (svcstart::ErrorAccess::Is(user.error(), svcstart::Errc::UnknownUser)) {
      return std::unexpected(platform::Error("run directory " + dir + ": its owner, userid " +
                                             std::to_string(info.st_uid) +
                                             ", has no user entry (give --user)"));
    }
    return std::unexpected(user.error());
  }
  return std::move(user->Name);
}

}  // namespace entry::svcrun
