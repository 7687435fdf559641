// Identity resolution: everything is looked up before anything is touched,
// so a missing user or group stops the start with no file or ID changed.
#include "platform/process.h"
#include "platform/users.h"
#include "service/server.h"

namespace svcstart::service {

namespace {

constexpr platform::Id noId = 4294967295;

}  // namespace

platform::Result<> Server::ResolveIdentities(const Config& config) {
  // The real IDs, not the effective ones: a process started with another
  // effective user is still resolved as the user who started it.
  // One buffer for the four lookups, freed when the resolution returns.
  platform::LookupBuffer buffer;
  currUID = platform::RealUserId();
  ASSIGN_OR_RETURN(const platform::UserEntry currUser, platform::LookupUserById(currUID, buffer));
  currUsername = currUser.Name;
  currGID = platform::RealGroupId();
  ASSIGN_OR_RETURN(const platform::GroupEntry currGroup,
                   platform::LookupGroupById(currGID, buffer));
  currGroupname = currGroup.Name;

  if (config.Username == currUsername) {
    destUsername = currUsername;
    destGroupname = currGroupname;
    destUID = currUID;
    destGID = currGID;
    destAccount = {.Home = currUser.Home, .Shell = currUser.Shell};
    return ResolveLogGroup(config);
  }
  ASSIGN_OR_RETURN(const platform::UserEntry destUser,
                   platform::LookupUserByName(config.Username, buffer));
  return ResolveDestination(config, destUser, buffer);
}

platform::Result<> Server::ResolveService(const Config& config) {
  platform::LookupBuffer buffer;
  ASSIGN_OR_RETURN(const platform::UserEntry destUser,
                   platform::LookupUserByName(config.Username, buffer));
  // Only a user of the real user ID can be the starter himself, whom the
  // full resolution takes with the real group ID: that case takes it.
  if (destUser.UID == platform::RealUserId()) {
    return ResolveIdentities(config);
  }
  return ResolveDestination(config, destUser, buffer);
}

platform::Result<> Server::ResolveDestination(const Config& config,
                                              const platform::UserEntry& destUser,
                                              platform::LookupBuffer& buffer) {
  destUsername = config.Username;
  destUID = destUser.UID;
  destGID = destUser.GID;
  destAccount = {.Home = destUser.Home, .Shell = destUser.Shell};
  // (uid_t)-1 and (gid_t)-1 tell chown and the ID changes to leave an ID
  // as it is: the start would hand nothing over and keep root's IDs.
  if (destUID == noId) {
    return platform::LibraryError(
        "user: invalid userid " + std::to_string(destUID) + " for user " + config.Username,
        Errc::UnknownUser);
  }
  if (destGID == noId) {
    return platform::LibraryError(
        "user: invalid groupid " + std::to_string(destGID) + " for user " + config.Username,
        Errc::UnknownGroup);
  }
  ASSIGN_OR_RETURN(const platform::GroupEntry destGroup,
                   platform::LookupGroupById(destGID, buffer));
  destGroupname = destGroup.Name;
  return ResolveLogGroup(config);
}

platform::Result<> Server::ResolveLogGroup(const Config& config) {
  logGID = destGID;
  inLogGroup = true;
  if (config.LogGroup.empty()) {
    return {};
  }
  ASSIGN_OR_RETURN(const platform::NamedGroup group,
                   platform::LookupGroupByName(config.LogGroup, destUsername));
  if (group.GID == noId) {
    return platform::LibraryError(
        "group: invalid groupid " + std::to_string(group.GID) + " for group " + config.LogGroup,
        Errc::UnknownGroup);
  }
  logGID = group.GID;
  inLogGroup = group.ListsMember || group.GID == destGID;
  return {};
}

}  // namespace svcstart::service
