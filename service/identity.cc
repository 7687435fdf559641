// Identity resolution: everything is looked up before anything is touched,
// so a missing user or group stops the start with no file or ID changed.
#include "platform/process.h"
#include "platform/users.h"
#include "service/server.h"

namespace service {

platform::Result<> Server::ResolveIdentities(const Config& config) {
  // The real IDs, not the effective ones: a process started with another
  // effective user is still resolved as the user who started it.
  currUID = platform::RealUserId();
  ASSIGN_OR_RETURN(const platform::UserEntry currUser, platform::LookupUserById(currUID));
  currUsername = currUser.Name;
  currGID = platform::RealGroupId();
  ASSIGN_OR_RETURN(const platform::GroupEntry currGroup, platform::LookupGroupById(currGID));
  currGroupname = currGroup.Name;

  if (config.Username == currUsername) {
    destUsername = currUsername;
    destGroupname = currGroupname;
    destUID = currUID;
    destGID = currGID;
    return {};
  }
  destUsername = config.Username;
  ASSIGN_OR_RETURN(const platform::UserEntry destUser, platform::LookupUserByName(config.Username));
  destUID = destUser.UID;
  destGID = destUser.GID;
  ASSIGN_OR_RETURN(const platform::GroupEntry destGroup, platform::LookupGroupById(destGID));
  destGroupname = destGroup.Name;
  return {};
}

}  // namespace service
