// The service start: a Config of built-in settings and the Server record with
// its two operations. Start turns the running process into the service
// process step by step and returns the first failure unchanged; Fork, its
// first act, puts the start into the background.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svcstart/svcstart.h"

namespace svcstart::service {

// Config is the public svcstart::Config. With Daemon set, Start makes the
// run and log directories, the pid file and the log file and hands them to
// Username; without it, none of these is touched.
using Config = svcstart::Config;

// keyEnv names the environment variable that marks the detached child.
inline constexpr const char* keyEnv = "SVCSTARTDETACHEDCHILD1";
// channelEnv names the variable that gives a waiting start's detached run
// the number of its end of the channel.
inline constexpr const char* channelEnv = "SVCSTARTREADYCHANNEL1";

// SpawnWaited starts the detached run of a waiting start with spawn, whose
// environment is environment with the channel's variable added, and waits
// for it: it ends the process with status 0 once the detached run is
// ready, and returns what ended the wait otherwise. (service/ready.cc,
// linked only into a program that calls Ready.)
[[nodiscard]] platform::Result<> SpawnWaited(std::vector<char*> environment, platform::Spawn spawn,
                                             std::chrono::milliseconds timeout);

// StartProcess is the public Start (svcstart.h), which calls it without
// account; given account, it puts there the home directory and shell of the
// service user's entry that the start resolved (Server::Start). For svcrun,
// whose watcher gives them to its program.
[[nodiscard]] platform::Result<> StartProcess(int argc, char** argv, const Config& config,
                                              platform::Account* account);

// Server is the current and the target identity of one start.
class Server {
 public:
  // Start works on its own copy of the record: detaches (Fork), resolves the
  // identities, prepares directories and files, redirects 0, 1 and 2, moves
  // to "/", switches the effective group then user, and logs "Start".
  // Given account, it puts there the home directory and shell of the
  // service user's entry it resolved, once it has succeeded.
  [[nodiscard]] platform::Result<> Start(const Config& config,
                                         platform::Account* account = nullptr) const;

  // Fork: without the marker variable, starts this executable again in a new
  // session with the marker set and ends the process with status 0 (it
  // returns only an error), except as process 1 of a PID namespace, where it
  // starts nothing and returns an error; with WaitReady it ends so only once
  // the detached run is ready, and returns the error that ended its wait
  // otherwise. With the marker, settles the session, removes the marker,
  // takes the channel of a waiting start and returns success. With
  // Foreground it removes the marker and does nothing else.
  [[nodiscard]] platform::Result<> Fork(const Config& config = {});

  // DropPrivileges resolves the target again into its own copy of the
  // record and switches every ID of the process to the target's for good
  // (platform::DropPrivileges); given account, it puts there the home
  // directory and shell of the entry it resolved.
  [[nodiscard]] platform::Result<> DropPrivileges(const Config& config,
                                                  platform::Account* account = nullptr) const;

 private:
  // ResolveIdentities fills every field from the real IDs, Username and
  // LogGroup.
  [[nodiscard]] platform::Result<> ResolveIdentities(const Config& config);
  [[nodiscard]] platform::Result<> ResolveLogGroup(const Config& config);
  // ResolveService fills the target's fields as ResolveIdentities does,
  // with the same lookups and texts for Username, and looks the current
  // user up only where Username may name him.
  [[nodiscard]] platform::Result<> ResolveService(const Config& config);
  // ResolveDestination takes destUser, Username's entry, as the target.
  [[nodiscard]] platform::Result<> ResolveDestination(const Config& config,
                                                      const platform::UserEntry& destUser,
                                                      platform::LookupBuffer& buffer);

  std::string currUsername;
  std::string currGroupname;
  platform::Id currUID = 0;
  platform::Id currGID = 0;
  std::string destUsername;
  std::string destGroupname;
  platform::Id destUID = 0;
  platform::Id destGID = 0;
  // The group of the log directory and the log: LogGroup's, or destGID.
  platform::Id logGID = 0;
  // Whether the service user is in that group (the database's word).
  bool inLogGroup = true;
  platform::Account destAccount;
};

}  // namespace svcstart::service
