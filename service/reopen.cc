// Log rotation and root-only set-up: ReopenLog and AsRoot. They lie apart
// from the start sequence, so that a program that calls neither (the
// launcher) links neither, nor the std::function that AsRoot takes.
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/users.h"
#include "service/layout.h"
#include "svcstart/svcstart.h"

namespace svcstart {

namespace {

constexpr unsigned filePermissions = 0640;  // as Start makes the log

}  // namespace

std::expected<void, Error> ReopenLog(const Config& config) {
  RETURN_IF_ERROR(service::CheckConfig(config, service::Judged::Whole));
  if (config.LogPath.empty()) {
    return platform::LibraryError("ReopenLog needs a LogPath", Errc::InvalidConfig);
  }
  ASSIGN_OR_RETURN(const platform::UserEntry user, platform::LookupUserByName(config.Username));
  // Opened with the process's own effective IDs. As the service user a
  // missing log is made with that user's own identity, which needs no
  // privilege; a FIFO nobody reads is refused at once rather than waited
  // for, since the service is busy serving.
  ASSIGN_OR_RETURN(platform::File log,
                   platform::Open(config.LogPath, platform::OpenMode::AppendRegularOrFifoNoWait,
                                  filePermissions, {user.UID, user.GID, user.Name}));
  RETURN_IF_ERROR(platform::DuplicateOnto(log, 1));
  RETURN_IF_ERROR(platform::DuplicateOnto(log, 2));
  return {};
}

std::expected<void, Error> AsRoot(const std::function<std::expected<void, Error>()>& setup) {
  const platform::Id user = platform::EffectiveUserId();
  const platform::Id group = platform::EffectiveGroupId();
  // Whether root can be had back is found by trying: the saved user ID is
  // root's between a start of root's and DropPrivileges, and nothing else
  // tells as surely.
  if (auto root = platform::SetEffectiveUser(0); !root.has_value()) {
    return std::unexpected(
        ErrorAccess::System("AsRoot: root cannot be had back (" + root.error().Message() +
                                "): it can only be, after a start of root's, before DropPrivileges",
                            ErrorAccess::ValueOf(root.error())));
  }
  if (auto rootGroup = platform::SetEffectiveGroup(0); !rootGroup.has_value()) {
    (void)platform::SetEffectiveUser(user);
    return std::unexpected(ErrorAccess::System(
        "AsRoot: root's group cannot be had back: " + rootGroup.error().Message(),
        ErrorAccess::ValueOf(rootGroup.error())));
  }
  auto result = setup();
  // Back whatever setup returned: the group while still root, then the
  // user. A way back that fails is worse than any failure of setup's.
  if (auto back = platform::SetEffectiveGroup(group); !back.has_value()) {
    return std::unexpected(ErrorAccess::System(
        "AsRoot: back to group ID " + std::to_string(group) + ": " + back.error().Message(),
        ErrorAccess::ValueOf(back.error())));
  }
  if (auto back = platform::SetEffectiveUser(user); !back.has_value()) {
    return std::unexpected(ErrorAccess::System(
        "AsRoot: back to user ID " + std::to_string(user) + ": " + back.error().Message(),
        ErrorAccess::ValueOf(back.error())));
  }
  return result;
}

}  // namespace svcstart
