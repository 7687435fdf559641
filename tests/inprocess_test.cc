// Start with Daemon unset, called in a forked copy of this test process
// inside the sandbox: it touches no file, yet still puts the null device on
// 0, moves to "/", takes the target's effective IDs and logs Start on the
// stderr it inherited. The child reports what it sees through a pipe.
// With Daemon set, a layout that breaks a rule is refused before any of it.
#include <fcntl.h>
#include <spawn.h>
#include <svcstart/svcstart.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "service/server.h"
#include "tests/sandbox.h"

namespace {

using sandbox::LaunchOptions;
using sandbox::Stream;

// Same tells whether fd is the file that info was taken from.
bool Same(int fd, const struct stat& info) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino &&
         now.st_rdev == info.st_rdev;
}

// StartAndDescribe runs the start in this (forked) process and describes
// the process afterwards, one "name=value" line per fact.
std::string StartAndDescribe() {
  struct stat before1 {};
  struct stat before2 {};
  ::fstat(1, &before1);
  ::fstat(2, &before2);

  const svcstart::service::Config config{
      .Daemon = false,
      .Username = "daemon",
      .PidPath = "/home/orvik/rundir/service.pid",
      .LogPath = "/home/orvik/logdir/service.log",
  };
  const auto started = svcstart::service::Server{}.Start(config);

  std::string facts = "start=";
  facts += started.has_value() ? "ok" : "Err: " + started.error().Message();
  struct stat null {};
  struct stat zero {};
  facts += "\nstdin=";
  if (::fstat(0, &zero) != 0) {
    facts += "closed";
  } else if (::stat("/dev/null", &null) == 0 && S_ISCHR(zero.st_mode) &&
             zero.st_dev == null.st_dev && zero.st_rdev == null.st_rdev) {
    facts += "null";
  } else {
    facts += "other";
  }
  const int flags = ::fcntl(0, F_GETFD);
  const char* closeOnExec = flags < 0 ? "?" : (flags & FD_CLOEXEC) != 0 ? "1" : "0";
  facts += std::string("\nstdin-close-on-exec=") + closeOnExec;
  facts += std::string("\nstdout=") + (Same(1, before1) ? "unchanged" : "changed");
  facts += std::string("\nstderr=") + (Same(2, before2) ? "unchanged" : "changed");
  char cwd[4096];
  facts += "\ncwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  facts += "\nuid=" + std::to_string(::getuid()) + "\ngid=" + std::to_string(::getgid());
  facts += "\neuid=" + std::to_string(::geteuid()) + "\negid=" + std::to_string(::getegid());
  facts += "\n";
  return facts;
}

// RunAsDetached runs describe in a forked child as the detached run of a
// start, working in /home, with 1 and 2 captured and 0 either closed or a
// pipe whose writer stays open in this process until the child ends.
sandbox::Reported RunAsDetached(bool zeroClosed, const std::function<std::string()>& describe) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  LaunchOptions options;
  // A start that detaches takes the branch of the detached child here.
  options.env[svcstart::service::keyEnv] = "TRUE";
  options.cwd = "/home";
  options.fds = {zeroClosed ? Stream::Closed() : Stream::Given(input[0]), Stream::Capture(),
                 Stream::Capture()};
  sandbox::Reported reported = sandbox::RunReporting(options, [&]() {
    ::close(input[1]);
    return describe();
  });
  ::close(input[0]);
  ::close(input[1]);
  return reported;
}

class InProcessTest : public sandbox::SandboxTest {};

// Catches a start without Daemon that still makes directories or files,
// writes to stdout, leaves 0 as it was, stays in the old directory, changes
// the real IDs or not the effective ones, or logs anywhere but stderr; and,
// with 0 closed on entry, one that closes the null device it put there.
TEST_F(InProcessTest, WithoutDaemonOnlyTheProcessItselfChanges) {
  for (const bool zeroClosed : {false, true}) {
    SCOPED_TRACE(zeroClosed ? "descriptor 0 closed on entry" : "descriptor 0 a pipe");
    const std::time_t before = std::time(nullptr);
    const sandbox::Reported reported = RunAsDetached(zeroClosed, StartAndDescribe);
    const sandbox::RunResult& run = reported.run;
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(reported.facts,
              "start=ok\n"
              "stdin=null\n"
              "stdin-close-on-exec=0\n"
              "stdout=unchanged\n"
              "stderr=unchanged\n"
              "cwd=/\n"
              "uid=0\n"
              "gid=0\n"
              "euid=1\n"
              "egid=1\n");
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(sandbox::IsStartLine(run.err, before, after));
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
}

// Catches a Config given at run time that is judged after the start has
// begun (the marker taken away by Fork, a directory made, 0 replaced, the
// working directory or the effective user changed), a layout judged without
// Daemon, when no path is touched, and a string judged as a whole while the
// system calls would see it cut at its NUL byte: "/home\0/x" would hand
// over /home. Each refusal carries the library's code for its kind.
TEST_F(InProcessTest, ARefusedConfigIsRefusedBeforeAnythingIsDone) {
  using namespace std::string_literals;
  struct Case {
    bool daemon;
    std::string username;
    std::string pidPath;
    std::string logPath;
    std::string facts;
    std::string logGroup{};
  };
  const std::vector<Case> cases = {
      {true, "daemon", "/home/orvik/run/service.pid", "/home/orvik/run/log/service.log",
       "start=Err: the run directory /home/orvik/run and the log directory /home/orvik/run/log "
       "lie one inside the other: daemon could replace the inner one with a link to any "
       "directory, which the next start hands over\n"
       "code=svcstart:3\nmarker=TRUE\nstdin=pipe\ncwd=/home\neuid=0\n"},
      {false, "daemon", "run/service.pid", "/etc/cron.d/service.log",
       "start=ok\ncode=none\nmarker=unset\nstdin=null\ncwd=/\neuid=1\n"},
      {true, "daemon", "/home\0/orvik/rundir/service.pid"s, "/home/orvik/logdir/service.log",
       "start=Err: pid path holds a NUL byte\n"
       "code=svcstart:4\nmarker=TRUE\nstdin=pipe\ncwd=/home\neuid=0\n"},
      {true, "daemon", "/home/orvik/rundir/service.pid", "/home\0/orvik/logdir/service.log"s,
       "start=Err: log path holds a NUL byte\n"
       "code=svcstart:4\nmarker=TRUE\nstdin=pipe\ncwd=/home\neuid=0\n"},
      {false, "daemon\0root"s, "/home/orvik/rundir/service.pid", "/home/orvik/logdir/service.log",
       "start=Err: user name holds a NUL byte\n"
       "code=svcstart:4\nmarker=TRUE\nstdin=pipe\ncwd=/home\neuid=0\n"},
      {true, "daemon", "/home/orvik/rundir/service.pid", "/home/orvik/logdir/service.log",
       "start=Err: log group holds a NUL byte\n"
       "code=svcstart:4\nmarker=TRUE\nstdin=pipe\ncwd=/home\neuid=0\n",
       "adm\0daemon"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facts.substr(0, c.facts.find('\n')));
    Fresh();
    const sandbox::Reported reported = RunAsDetached(false, [&]() {
      const svcstart::service::Config config{.Daemon = c.daemon,
                                             .Username = c.username,
                                             .PidPath = c.pidPath,
                                             .LogPath = c.logPath,
                                             .LogGroup = c.logGroup};
      const auto started = svcstart::service::Server{}.Start(config);
      std::string facts = "start=";
      facts += started.has_value() ? "ok" : "Err: " + started.error().Message();
      const std::error_code code = started.has_value() ? std::error_code() : started.error().Code();
      facts += "\ncode=";
      facts += code ? std::string(code.category().name()) + ":" + std::to_string(code.value())
                    : std::string("none");
      const char* marker = std::getenv(svcstart::service::keyEnv);
      facts += "\nmarker=" + std::string(marker != nullptr ? marker : "unset");
      struct stat zero {};
      ::fstat(0, &zero);
      facts += std::string("\nstdin=") + (S_ISFIFO(zero.st_mode) ? "pipe" : "null");
      char cwd[4096];
      facts += "\ncwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
      facts += "\neuid=" + std::to_string(::geteuid()) + "\n";
      return facts;
    });
    const sandbox::RunResult& run = reported.run;

    EXPECT_EQ(reported.facts, c.facts);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
}

// Catches a start that leaves close-on-exec set on 1 and 2 as the program
// had them: what the service runs afterwards would find them closed, and
// its output would go nowhere.
TEST_F(InProcessTest, StandardDescriptorsMarkedCloseOnExecReachWhatTheServiceRuns) {
  LaunchOptions options;
  // The detached run, which keeps 1 and 2 as it found them.
  options.env[svcstart::service::keyEnv] = "TRUE";
  options.cwd = "/home";
  const std::time_t before = std::time(nullptr);
  const sandbox::Reported reported = sandbox::RunReporting(options, []() {
    std::string facts;
    for (const int fd : {1, 2}) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        facts += "fcntl " + std::to_string(fd) + ": " + std::strerror(errno) + "\n";
      }
    }
    char name[] = "inprocess";
    char* argv[] = {name, nullptr};
    const svcstart::Config config{.Daemon = false,
                                  .Username = "daemon",
                                  .PidPath = "/home/orvik/rundir/service.pid",
                                  .LogPath = "/home/orvik/logdir/service.log"};
    const auto started = svcstart::Start(1, argv, config);
    facts += "start=";
    facts += started.has_value() ? "ok" : "Err: " + started.error().Message();
    // What the service runs: a shell writing a line on each.
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char script[] = "echo out; echo err >&2";
    char* shellArgv[] = {shell, flag, script, nullptr};
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawn(&pid, shell, nullptr, nullptr, shellArgv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid) {
      status = -1;
    }
    facts += "\nshell=" + std::to_string(status) + "\n";
    return facts;
  });
  const std::time_t after = std::time(nullptr);
  const sandbox::RunResult& run = reported.run;

  EXPECT_EQ(reported.facts, "start=ok\nshell=0\n");
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.out, "out\n");
  const std::string err = run.err;
  const std::size_t firstLine = err.find('\n') + 1;
  EXPECT_TRUE(sandbox::IsStartLine(err.substr(0, firstLine), before, after)) << err;
  EXPECT_EQ(err.substr(firstLine), "err\n");
}

}  // namespace
