// The watcher's control socket: a stream socket in the run directory
// through which root's commands (and the service user's) ask this run
// directory's watcher for what no signal can carry safely: the program's
// pid and state, a log reopened and its outcome, a kill, a restart, a start
// during a restart wait. The service user can put any socket or link at
// its name, so each side checks the other's credentials as the kernel gives
// them: the watcher takes root and the service user only, and the client
// talks only to the process that holds the pid file's lock (pinned by a
// process descriptor) running as the service user. One request line, one
// answer line: "CODE TEXT", CODE the command's exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"
#include "svcrun/end_text.h"

namespace entry::svcrun {

// SocketPath is the control socket's path in a run directory.
[[nodiscard]] std::string SocketPath(std::string_view runDir);

// Connection is one client of the watcher's, with what it sent so far.
class Connection {
 public:
  explicit Connection(svcstart::platform::File file) : file(std::move(file)) {}
  [[nodiscard]] const svcstart::platform::File& Descriptor() const { return file; }
  // Read takes what has arrived: the request line once it is whole,
  // nothing while it is not; an error once the client is gone or sent more
  // than a request can be.
  [[nodiscard]] svcstart::platform::Result<std::optional<std::string>> Read();
  // Reply sends "CODE TEXT\n" without waiting and closes; a client that
  // does not read loses it.
  void Reply(int code, std::string_view text);

 private:
  svcstart::platform::File file;
  std::string received;
};

// ControlServer is the listening socket, bound by the watcher once it runs
// as the service user and holds the lock (so whatever is at the name is
// left from an earlier run, and is removed first).
class ControlServer {
 public:
  // Listen binds runDir's socket, reached through directory, a descriptor
  // of runDir (see OpenRunDirectory).
  [[nodiscard]] static svcstart::platform::Result<ControlServer> Listen(
      const std::string& runDir, const svcstart::platform::File& directory);
  [[nodiscard]] const svcstart::platform::File& Descriptor() const { return file; }
  // Accept is the next client whose user is root or this process's real
  // user (others are closed at once), nothing when none waits.
  [[nodiscard]] std::optional<Connection> Accept() const;
  // Remove removes the socket's name, at the watcher's end.
  void Remove() const;

 private:
  svcstart::platform::File file;
  std::string path;
  std::string bound;  // path as it is reached
};

// OpenRunDirectory is a descriptor (O_PATH) of runDir, to take while root:
// the watcher, as the service user, reaches its run directory through it
// (Through), whatever the modes of the directories above it (a umask of
// 027 makes the parents a start creates root's 0750).
[[nodiscard]] svcstart::platform::Result<svcstart::platform::File> OpenRunDirectory(
    const std::string& runDir);
// Through is the path of the directory that directory is open on, as this
// process reaches it: /proc/self/fd/N.
[[nodiscard]] std::string Through(const svcstart::platform::File& directory);

// Ask sends request to the watcher of runDir and waits at most wait for its
// answer. Before anything is sent, the socket's peer must be process
// holder (holderProcess, a process descriptor of it, still running) with
// the real user ID uid. Failures name what was found: "the process 15
// holding the pid file is not svcrun's watcher", "the watcher gave no
// answer within 5 s".
[[nodiscard]] svcstart::platform::Result<Answer> Ask(const std::string& runDir,
                                                     svcstart::platform::Id holder,
                                                     const svcstart::platform::File& holderProcess,
                                                     svcstart::platform::Id uid,
                                                     std::string_view request,
                                                     std::chrono::milliseconds wait);

}  // namespace entry::svcrun
