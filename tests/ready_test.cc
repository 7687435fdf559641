// Waiting starts (WaitReady), the foreground way, and what Start gives the
// program back, through a small service of the tests' own
// (tests/ready/ready_service.cc) run in the sandbox as a new user would run
// one from a shell: the first run's exit status and output are what the
// shell sees, and the log is what the service wrote.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::LaunchOptions;
using sandbox::RunResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kService = SVCSTART_READY_SERVICE;

LaunchOptions ServiceOptions(const std::vector<std::string>& arguments,
                             const std::string& program = kService) {
  LaunchOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
#ifdef SVCSTART_SANITIZE
  // The leak checker must read the process's memory map at exit, which the
  // kernel refuses once the effective user has changed.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return options;
}

// Timed is a run with the time its first run took, from its launch to its
// exit, apart from the time everything else took to end.
struct Timed {
  RunResult run;
  milliseconds firstRun{0};
};

Timed RunTimed(const LaunchOptions& options) {
  const auto launched = Clock::now();
  sandbox::Process process = sandbox::Launch(options);
  Timed timed;
  (void)process.WaitForExit();
  timed.firstRun = std::chrono::duration_cast<milliseconds>(Clock::now() - launched);
  timed.run = process.Wait();
  return timed;
}

std::string Log() { return sandbox::ReadFile(sandbox::kLogPath).value_or("<no log>"); }

// AfterStartLine is the log without its first line, the Start line.
std::string AfterStartLine() {
  const std::string log = Log();
  const std::size_t end = log.find('\n');
  return end == std::string::npos ? "<no Start line: " + log + ">" : log.substr(end + 1);
}

class ReadyTest : public sandbox::SandboxTest {};

// Catches a first run that ends before Ready (at once, as a plain start
// does), one that ends with anything but 0 or writes anything, a detached
// run whose lines reach the shell, and a Ready that does not end the wait.
TEST_F(ReadyTest, AWaitingStartEndsWithZeroOnlyOnceReady) {
  const std::string go = "/home/go";
  const auto launched = Clock::now();
  sandbox::Process process = sandbox::Launch(
      ServiceOptions({"--wait", "sleep", "300", "ready", "await", go, "line", "served"}));
  (void)process.WaitForExit();
  const auto firstRun = Clock::now() - launched;
  // It ends at Ready, not when the service does: the service goes on until
  // the test lets it.
  const std::string logAtExit = AfterStartLine();
  sandbox::WriteFile(go, "");
  const RunResult run = process.Wait();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(firstRun, milliseconds(300));
  EXPECT_EQ(logAtExit.find("served"), std::string::npos) << logAtExit;
  ASSERT_EQ(run.others.size(), 1U) << run.Describe();
  EXPECT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 1)
      << run.Describe();
  EXPECT_EQ(AfterStartLine(), "ready\nErr: served\n");
}

// Catches an error of the detached run that does not reach the shell as
// its exact line, that reaches it twice (once from each run) or on
// standard error, a first run that exits 0 after it, an ended detached run
// the first run does not notice, and a timeout that is not kept or not
// told in seconds.
TEST_F(ReadyTest, EachFailureGivesItsExactLineOnceAndStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
    bool readOnlyHome = false;
    milliseconds atLeast{0};
    int exit = 1;
  };
  const Case cases[] = {
      {"an unknown user",
       {"--wait", "--user", "nosuchuser", "ready"},
       "Err: user: unknown user nosuchuser\n"},
      {"an unknown user, told through WriteErrorLine",
       {"--wait", "--user", "nosuchuser", "--report", "line", "ready"},
       "Err: user: unknown user nosuchuser\n"},
      {"a read-only log directory",
       {"--wait", "ready"},
       "Err: mkdir /home/orvik: read-only file system\n",
       true},
      {"Fail with a text", {"--wait", "fail", "the port is taken"}, "Err: the port is taken\n"},
      {"WriteErrorLine, then status 1", {"--wait", "line", "no config"}, "Err: no config\n"},
      {"a crash before Ready",
       {"--wait", "crash"},
       "Err: the service ended before it was ready: killed by signal SIGSEGV\n"},
      {"exit 3 before Ready",
       {"--wait", "exit", "3"},
       "Err: the service ended before it was ready: exit status 3\n"},
      // The detached run's own text goes nowhere: the first run is told
      // how it ended, in the service's own words too.
      {"a failed Start told in the service's own words",
       {"--wait", "--user", "nosuchuser", "--report", "print"},
       "own text: the service ended before it was ready: exit status 3\n",
       false,
       milliseconds(0),
       3},
      {"the timeout",
       {"--wait", "--timeout", "500", "sleep", "1500", "ready"},
       "Err: the service was not ready within 0.5 s; it is left running\n",
       false,
       milliseconds(500)},
      {"a timeout of a quarter second",
       {"--wait", "--timeout", "250", "sleep", "1000", "ready"},
       "Err: the service was not ready within 0.25 s; it is left running\n",
       false,
       milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.readOnlyHome) {
      box.RemountHomeReadOnly();
    }
    const Timed timed = RunTimed(ServiceOptions(c.arguments));
    EXPECT_EQ(timed.run.ExitCode(), c.exit) << timed.run.Describe();
    EXPECT_EQ(timed.run.out, c.line);
    EXPECT_EQ(timed.run.err, "");
    EXPECT_GE(timed.firstRun, c.atLeast);
  }
}

// Catches a child of the service's that decides what the first run says:
// its WriteErrorLine, Fail or Ready sent on the channel it inherits, or bytes
// it sends there itself (an empty message taken for the end of the channel
// too), whether the service then serves or fails.
TEST_F(ReadyTest, OnlyTheDetachedRunsOwnMessagesEndTheWait) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit;
    std::string line;
  };
  const Case cases[] = {
      {"a worker's error line, then the service serves",
       {"--wait", "worker-line", "worker: one request failed", "ready"},
       0,
       ""},
      {"a worker's Fail, then the service serves",
       {"--wait", "worker-fail", "worker: gave up", "ready"},
       0,
       ""},
      {"a worker's Ready, then the service fails",
       {"--wait", "worker-ready", "fail", "the port is taken"},
       1,
       "Err: the port is taken\n"},
      {"a worker's own ready message, then the service fails",
       {"--wait", "worker-send", "R", "fail", "the port is taken"},
       1,
       "Err: the port is taken\n"},
      {"a worker's empty message, then the service serves",
       {"--wait", "worker-send", "", "ready"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const RunResult run = sandbox::Run(ServiceOptions(c.arguments));
    EXPECT_EQ(run.ExitCode(), c.exit) << run.Describe();
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.err, "");
  }
}

// Catches a code lost on the way from the detached run: the library's own
// (an unknown user) and the system's (an errno the service reports).
TEST_F(ReadyTest, TheFirstRunReturnsTheDetachedRunsCode) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const Case cases[] = {
      {{"--wait", "--report", "code", "--user", "nosuchuser"},
       "Err: user: unknown user nosuchuser\ncode svcstart 1\n"},
      {{"--wait", "--report", "code", "fail-errno", "28"}, "Err: with errno 28\ncode system 28\n"},
      {{"--wait", "--report", "code", "exit", "4"},
       "Err: the service ended before it was ready: exit status 4\ncode svcstart 8\n"},
      {{"--wait", "--report", "code", "--timeout", "100", "sleep", "600"},
       "Err: the service was not ready within 0.1 s; it is left running\ncode svcstart 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fresh();
    const RunResult run = sandbox::Run(ServiceOptions(c.arguments));
    EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
    EXPECT_EQ(run.out, c.line);
  }
}

// Catches a first run that waits for the end of file of the channel, which
// a child of the service that keeps its descriptors holds open: the first
// run must end while that child still runs, which it does until the test
// lets it go.
TEST_F(ReadyTest, TheEndIsSeenWhileAChildOfTheServiceHoldsItsDescriptors) {
  const std::string go = "/home/go";
  sandbox::Process process = sandbox::Launch(ServiceOptions({"--wait", "orphan", go, "exit", "3"}));
  (void)process.WaitForExit();
  const std::string logAtExit = AfterStartLine();
  sandbox::WriteFile(go, "");
  const RunResult run = process.Wait();
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.out, "Err: the service ended before it was ready: exit status 3\n");
  EXPECT_EQ(logAtExit, "") << "the first run waited for the service's child";
  EXPECT_EQ(AfterStartLine(), "orphan ends\n");
}

// State is the state letter of /proc/PID/stat ('Z' for a zombie); '?' when
// it cannot be read.
char State(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Catches a first run that reaps the detached run it was told is ready: a
// service that ends at once after its Ready (a stop sent early) must still
// reach whoever waits for it (here the tests, its subreaper) with its exit
// status. The first run is held stopped until the detached run has ended,
// so that it finds the message and the end together.
TEST_F(ReadyTest, AServiceThatEndsRightAfterReadyIsLeftToItsReaper) {
  const std::string go = "/home/go";
  sandbox::Process first =
      sandbox::Launch(ServiceOptions({"--wait", "await", go, "ready", "exit", "5"}));
  const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
  pid_t detached = 0;
  while (!sandbox::IsDecimalPid(sandbox::ReadQuietly(sandbox::kPidPath).value_or(""), &detached)) {
    ASSERT_LT(Clock::now(), deadline) << "no pid file";
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(::kill(first.Pid(), SIGSTOP), 0);
  sandbox::WriteFile(go, "");
  while (State(detached) != 'Z') {
    ASSERT_LT(Clock::now(), deadline) << "the detached run did not end";
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(::kill(first.Pid(), SIGCONT), 0);
  const RunResult run = first.Wait();
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.others.size(), 1U) << run.Describe();
  EXPECT_EQ(run.others[0].pid, detached);
  EXPECT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 5)
      << run.Describe();
}

// Catches a timed-out first run whose service dies of SIGPIPE at its Ready
// (the channel's other end is gone) instead of serving on.
TEST_F(ReadyTest, ReadyAfterTheFirstRunHasGoneStillServes) {
  const RunResult run = sandbox::Run(
      ServiceOptions({"--wait", "--timeout", "100", "sleep", "400", "ready", "line", "later"}));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.out, "Err: the service was not ready within 0.1 s; it is left running\n");
  ASSERT_EQ(run.others.size(), 1U) << run.Describe();
  EXPECT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 1)
      << run.Describe();
  EXPECT_EQ(AfterStartLine(), "ready\nErr: later\n");
}

// Catches a channel end or its variable that a program the service runs
// inherits, before Ready and after it.
TEST_F(ReadyTest, NoProgramTheServiceRunsInheritsTheChannel) {
  const std::string look =
      "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '^socket:'; "
      "env | grep -c '^SVCSTART'";
  const RunResult run = sandbox::Run(ServiceOptions({"--wait", "run", look, "ready", "run", look}));
  EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(AfterStartLine(), "0\n0\nready\n0\n0\n");
}

// Catches an exec of the detached run that fails unreported: the first
// run then says nothing and exits 0 while no service runs.
TEST_F(ReadyTest, AnExecutableThatCannotBeRunAgainIsReported) {
  const std::string copy = "/home/bin/ready_service";
  sandbox::MakeDir("/home/bin");
  sandbox::WriteFile(copy, sandbox::ReadFile(kService).value_or(""), 0755);
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    std::vector<std::string> arguments = {"--chmod-self", "0644", "ready"};
    if (wait) {
      arguments.insert(arguments.begin(), "--wait");
    }
    const RunResult run = sandbox::Run(ServiceOptions(arguments, copy));
    EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
    EXPECT_EQ(run.out, "Err: permission denied\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.others.empty()) << run.Describe();
  }
}

// Catches a Start that leaves SIGPIPE or SIGXFSZ ignored in the program
// after it succeeds (in the detached run, carried across the exec, and in
// the foreground), or replaces a handler the program installed; a detached
// run that ignores signals the program did not (the C library's own, which
// its spawn leaves ignored unless told otherwise); and a
// child of the service that then still finds SIGPIPE ignored ("yes" would
// say "Broken pipe").
TEST_F(ReadyTest, AStartGivesTheProgramItsDispositionsBack) {
  struct Case {
    const char* sigpipe;
    const char* seen;
  };
  const Case cases[] = {
      {"default", "SIGPIPE default, SIGXFSZ default, others ignored none, NOTIFY_SOCKET unset\n"},
      {"ignore", "SIGPIPE ignored, SIGXFSZ default, others ignored none, NOTIFY_SOCKET unset\n"},
      {"handle", "SIGPIPE handler, SIGXFSZ default, others ignored none, NOTIFY_SOCKET unset\n"},
  };
  const std::vector<std::vector<std::string>> ways = {{}, {"--wait"}, {"--foreground"}};
  for (const std::vector<std::string>& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.empty() ? "plain" : way[0]) + ", SIGPIPE " + c.sigpipe);
      Fresh();
      std::vector<std::string> arguments = way;
      arguments.insert(arguments.end(), {"--sigpipe", c.sigpipe, "dispositions", "ready"});
      if (std::strcmp(c.sigpipe, "ignore") != 0) {
        arguments.insert(arguments.end(), {"run", "yes | head -c 2"});
      }
      const RunResult run = sandbox::Run(ServiceOptions(arguments));
      EXPECT_TRUE(sandbox::EndedWith(run, 0)) << run.Describe();
      const std::string yes = std::strcmp(c.sigpipe, "ignore") != 0 ? "y\n" : "";
      EXPECT_EQ(AfterStartLine(), c.seen + std::string("ready\n") + yes);
    }
  }
}

// Receiver is a datagram socket bound to name ("@..." abstract).
class Receiver {
 public:
  explicit Receiver(const std::string& name) : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    socklen_t length = sizeof address;
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            (name[0] == '@' || ::chmod(name.c_str(), 0666) == 0);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { ::close(fd); }

  // Next is the next datagram, or "<none>" after a second.
  std::string Next() const {
    timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(n));
  }

  int fd;
  bool bound = false;
};

// Catches a Ready that sends no datagram, sends it elsewhere (an abstract
// name addressed with its zero bytes, a path taken for abstract), with
// another pid than the service's, from a forked worker of the service's, or
// leaves the variable in the environment after Start (for its children, and
// for Ready to change while threads run);
// and a foreground start that leaves its process group (as an interactive
// shell's job, it leads one) or names another process in its pid file.
TEST_F(ReadyTest, InTheForegroundReadyTellsTheManagersSocket) {
  for (const std::string& name : {std::string("@svcstart-ready-") + std::to_string(::getpid()),
                                  std::string("/home/notify.sock")}) {
    SCOPED_TRACE(name);
    Fresh();
    const Receiver receiver(name);
    ASSERT_TRUE(receiver.bound) << std::strerror(errno);
    LaunchOptions options = ServiceOptions({"--foreground", "--wait", "dispositions",
                                            "worker-ready", "ready", "dispositions", "ready"});
    options.env["NOTIFY_SOCKET"] = name;
    const std::vector<std::string> argv = options.argv;
    sandbox::Process process = sandbox::LaunchFunction(options, [&]() {
      // A job of an interactive shell: the leader of its own process group.
      if (::setpgid(0, 0) != 0) {
        return 125;
      }
      std::vector<char*> args(argv.size() + 1, nullptr);
      std::transform(argv.begin(), argv.end(), args.begin(),
                     [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
      ::execv(args[0], args.data());
      return 126;
    });
    const pid_t pid = process.Pid();
    const std::string datagram = receiver.Next();
    const RunResult run = process.Wait();
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(datagram, "READY=1\nMAINPID=" + std::to_string(pid));
    EXPECT_EQ(receiver.Next(), "<none>") << "a second Ready sent again";
    EXPECT_EQ(sandbox::ReadFile(sandbox::kPidPath).value_or(""), std::to_string(pid));
    EXPECT_EQ(
        AfterStartLine(),
        "SIGPIPE default, SIGXFSZ default, others ignored none, NOTIFY_SOCKET unset\nready\n"
        "SIGPIPE default, SIGXFSZ default, others ignored none, NOTIFY_SOCKET unset\nready\n");
  }
}

}  // namespace
