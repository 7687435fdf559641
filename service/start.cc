// The start sequence. Each step either succeeds or returns its error at once;
// nothing done before a failure is undone.
//
// The pid and log files lie in directories that already belong to the target
// user when root opens them, so that user could have put a symbolic link at
// either name. Both are opened without following a final link and handed
// over through the open descriptor, never by path. The directories
// themselves are made and handed over by path, so the way to each is looked
// at first: nobody but root, or the user who starts, may be able to change
// where it leads.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "service/layout.h"
#include "service/pidfile.h"
#include "service/server.h"

namespace svcstart::service {

namespace {

constexpr unsigned directoryPermissions = 0755;
constexpr unsigned filePermissions = 0640;

}  // namespace

platform::Result<> Server::Start(const Config& config, platform::Account* account) const {
  // A Config may be built at run time: a layout that a configure refuses,
  // or a string the system calls would see cut short, is refused before
  // anything is done.
  RETURN_IF_ERROR(CheckConfig(config, Judged::Whole));
  Server self = *this;
  RETURN_IF_ERROR(self.Fork(config));
  RETURN_IF_ERROR(self.ResolveIdentities(config));
  // One instance at a time: while another holds the pid file, nothing is
  // made, handed over or written.
  if (config.Daemon && config.HoldPidFile) {
    RETURN_IF_ERROR(CheckNotRunning(platform::Join(platform::Dir(config.PidPath), "service.pid"),
                                    {self.destUID, self.destGID, self.destUsername}));
  }

  // The pid and log files are opened for the target user.
  const platform::Owner owner{self.destUID, self.destGID, self.destUsername};
  const platform::Owner logOwner{self.destUID, self.logGID, self.destUsername};
  const std::string runDir = platform::Dir(config.PidPath);
  // In front without a log, 1 and 2 stay what the supervisor gave.
  const bool hasLog = !config.LogPath.empty();
  const std::string logDir = hasLog ? platform::Dir(config.LogPath) : runDir;
  // Both ways are looked at before either directory is made or handed over.
  const platform::User service{self.destUID, self.destUsername};
  const platform::User starter{self.currUID, self.currUsername};
  if (config.Daemon) {
    ASSIGN_OR_RETURN(const platform::Way runWay,
                     platform::CheckDirectoryPath(runDir, service, starter));
    ASSIGN_OR_RETURN(const platform::Way logWay,
                     platform::CheckDirectoryPath(logDir, service, starter));
    const bool throughLinks = runWay.ThroughLinks || logWay.ThroughLinks;
    // A directory that is there already is handed over only with nothing of
    // another user's in it; the pid file and the log in it are judged at
    // their own steps (in one directory for both, at both).
    const std::string_view logName =
        std::string_view(config.LogPath).substr(config.LogPath.rfind('/') + 1);
    const std::array<std::string_view, 2> runFiles = {"service.pid", logName};
    const std::span<const std::string_view> runOwn =
        std::span(runFiles).first(hasLog && runDir == logDir ? 2 : 1);
    std::optional<unsigned> umask;  // read once for both directories
    RETURN_IF_ERROR(platform::MakeDirectoryAll(runDir, directoryPermissions, &umask));
    RETURN_IF_ERROR(platform::HandOverDirectory(runDir, runOwn, self.destUID, self.destGID));
    // Through a link of root's, the way to the log directory may lead
    // through the run directory, which is no longer root's: that way is
    // looked at again.
    if (throughLinks) {
      RETURN_IF_ERROR(platform::CheckDirectoryPath(logDir, service, starter));
    }
    if (hasLog) {
      ASSIGN_OR_RETURN(const bool logDirMade,
                       platform::MakeDirectoryAll(logDir, directoryPermissions, &umask));
      // With a log group, the directory keeps or gets it for the logs made
      // in it later (a rotation's): set-group-ID where this start makes it.
      const platform::SharedGroup logGroup{logDirMade, self.inLogGroup, self.destUsername,
                                           config.LogGroup};
      RETURN_IF_ERROR(platform::HandOverDirectory(logDir, std::span(&logName, 1), self.destUID,
                                                  self.logGID,
                                                  config.LogGroup.empty() ? nullptr : &logGroup));
    }
    // And the way to the run directory, where the pid file is opened next,
    // may lead through the log directory.
    if (throughLinks) {
      RETURN_IF_ERROR(platform::CheckDirectoryPath(runDir, service, starter));
    }
  }

  ASSIGN_OR_RETURN(platform::File nullFile, platform::OpenUnchecked("/dev/null"));
  RETURN_IF_ERROR(platform::DuplicateOnto(nullFile, 0));

  platform::File pidFile;
  platform::File runDirFile;
  EmptiedOnFailure emptied;
  if (config.Daemon) {
    const std::string pidPath = platform::Join(runDir, "service.pid");
    ASSIGN_OR_RETURN(
        pidFile, platform::Open(pidPath, platform::OpenMode::WriteRegular, filePermissions, owner));
    // Locked before it is emptied: a start that loses a race to another
    // leaves the winner's digits alone. The record locks say who runs; the
    // flock that ReplaceContents takes for its write is the writers' own,
    // shared with starts that hold no record lock (the svcstart executable,
    // a Daemon start without HoldPidFile), and released at once.
    if (config.HoldPidFile) {
      // The holder's descriptor of its run directory shows root which
      // directory's instance it is: a pid file can be moved, the
      // descriptor cannot.
      ASSIGN_OR_RETURN(runDirFile, platform::OpenRunDirectory(runDir));
      RETURN_IF_ERROR(LockPidFile(pidFile, pidPath, self.destUID));
      emptied.Watch(pidFile);
      // Anyone who can read the file can block its lock: an existing file
      // gets no more than a new one has.
      RETURN_IF_ERROR(platform::LimitPermissions(pidFile, pidPath, filePermissions));
    }
    const std::string currPid = std::to_string(platform::ProcessId());
    RETURN_IF_ERROR(platform::ReplaceContents(pidFile, pidPath, currPid));
    RETURN_IF_ERROR(platform::ChangeOwner(pidFile, pidPath, self.destUID, self.destGID));
  }

  platform::File logFile;
  if (config.Daemon && hasLog) {
    ASSIGN_OR_RETURN(logFile,
                     platform::Open(config.LogPath, platform::OpenMode::AppendRegularOrFifo,
                                    filePermissions, logOwner));
    RETURN_IF_ERROR(platform::DuplicateOnto(logFile, 1));
    RETURN_IF_ERROR(platform::DuplicateOnto(logFile, 2));
    RETURN_IF_ERROR(platform::ChangeOwner(logFile, config.LogPath, self.destUID, self.logGID));
  }

  RETURN_IF_ERROR(platform::ChangeDirectory("/"));
  // The group first: once the effective user is no longer root, the group
  // can no longer be changed.
  RETURN_IF_ERROR(platform::SetEffectiveGroup(self.destGID));
  RETURN_IF_ERROR(platform::SetEffectiveUser(self.destUID));
  platform::LogLine("Start\n");
  // Held open for the rest of the process's life: closing it would drop
  // the lock.
  if (config.HoldPidFile && pidFile.IsOpen()) {
    emptied.Keep();
    platform::HoldForLife(std::move(pidFile), std::move(runDirFile));
  }
  if (account != nullptr) {
    *account = std::move(self.destAccount);
  }
  return {};
}

}  // namespace svcstart::service
