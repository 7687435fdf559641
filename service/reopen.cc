// Log rotation: ReopenLog. It lies apart from the start sequence, so that a
// program that does not call it (the launcher) does not link it.
#include "platform/error.h"
#include "platform/fs.h"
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
  platform::Id group = user.GID;
  if (!config.LogGroup.empty()) {
    ASSIGN_OR_RETURN(const platform::NamedGroup logGroup,
                     platform::LookupGroupByName(config.LogGroup, user.Name));
    group = logGroup.GID;
  }
  // Opened with the process's own effective IDs. As the service user a
  // missing log is made with that user's own identity, which needs no
  // privilege; a FIFO nobody reads is refused at once rather than waited
  // for, since the service is busy serving.
  ASSIGN_OR_RETURN(platform::File log,
                   platform::Open(config.LogPath, platform::OpenMode::AppendRegularOrFifoNoWait,
                                  filePermissions, {user.UID, group, user.Name}));
  RETURN_IF_ERROR(platform::DuplicateOnto(log, 1));
  RETURN_IF_ERROR(platform::DuplicateOnto(log, 2));
  return {};
}

}  // namespace svcstart
