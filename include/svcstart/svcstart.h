// The start sequence of a service, for a program that goes on serving after
// it: started as root from a shell, the program detaches by running itself
// again in a new session, resolves the identity it is to run as, makes its
// run and log directories and files so that the service user cannot turn
// them against root, and switches its effective IDs. Failures are values:
// nothing here throws, and nothing ends the process but the first run of a
// successful Start.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace svcstart {

// Error holds the finished message text of one failure, such as "user:
// unknown user daemon" or "mkdir /srv/app/run: permission denied".
class Error {
 public:
  explicit Error(std::string message) : message(std::move(message)) {}

  // Message is the text, with no "Err: " in front and no line end.
  [[nodiscard]] const std::string& Message() const { return message; }

 private:
  std::string message;
};

// Config is the layout of one service. With Daemon set, Start makes the
// directory of PidPath (the run directory, which gets the file service.pid)
// and that of LogPath, hands both to Username, and writes the pid file and
// the log there. Without it, no file or directory is touched.
struct Config {
  bool Daemon = false;
  std::string Username;
  std::string PidPath;
  std::string LogPath;
};

// Start runs the start sequence. It must be the first thing main does:
// before any thread starts and before anything that must not happen twice,
// since main runs again, from the start, in the detached run. Blocking
// signals may come first: the detached run begins with the mask its first
// run had, so a service that reads its signals later (signalfd, sigwait)
// holds any sent while it starts.
//
// The first run (the one started from the shell) returns only an error; on
// success it starts the detached run and ends with status 0 inside Start.
// The detached run returns once the "Start" line is in the log, or with the
// first error, nothing done before it undone. Start prints nothing but the
// Start line: reporting an error is the caller's (WriteErrorLine). After
// success the detached run is the leader of a session without a controlling
// terminal, its working directory is "/", its effective user and group are
// Username's, its real and saved IDs those it was started with; with Daemon
// set, the pid file names this process.
//
// What it changes in the process: SIGPIPE and SIGXFSZ are ignored, in both
// runs, so that a write to a reader gone away or past the file-size limit
// fails instead of killing the process. Descriptors 0, 1 and 2 are made to
// exist (a closed one gets the null device) and to survive exec; in the
// detached run 0 is the null device, and with Daemon set 1 and 2 are the log
// opened for appending. Other descriptors and the signal mask are left as
// they are.
[[nodiscard]] std::expected<void, Error> Start(int argc, char** argv, const Config& config);

// DropPrivileges makes the switch to Username permanent, for a service that
// goes on running after Start: it resolves Username again, with the same
// lookups and texts as Start, takes root back as the effective user while
// the saved user ID is root's, sets the supplementary groups to those the
// group database gives Username, then the real, effective and saved group
// IDs and then user IDs to Username's, and checks that root cannot be had
// back; a way back still open is an error, after which the process should
// end. A process that already is Username in every ID succeeds and changes
// nothing, so a second call does nothing. Without the privilege for a step
// the error is the system's text, such as "operation not permitted".
[[nodiscard]] std::expected<void, Error> DropPrivileges(const Config& config);

// WriteErrorLine, a convenience for reporting, writes "Err: MESSAGE\n" to
// descriptor 1 in full; its result is not looked at. After a successful
// Start with Daemon set that is the log.
void WriteErrorLine(const Error& error);

}  // namespace svcstart
