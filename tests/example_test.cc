// The example service's whole life in the sandbox: started as root, it
// detaches, gives up root for good and serves on its socket until it is
// stopped; it reopens its log on SIGHUP. It is stopped as daemon, the way
// its users are told to: a shell of daemon's reads the pid file and sends
// the signal.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::Ids;
using sandbox::LaunchOptions;
using sandbox::RunResult;
using Clock = std::chrono::steady_clock;

const std::string kExample = "/home/orvik/example";
const std::string kPidPath = kExample + "/run/service.pid";
const std::string kSocketPath = kExample + "/run/service.sock";
const std::string kLogPath = kExample + "/log/service.log";

// WaitUntil polls done for up to ten seconds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Connect is a connection to the service's socket, or -1.
int Connect() {
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  kSocketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// Ask connects to the service's socket and reads its answer to the end;
// nothing when no connection can be made.
std::optional<std::string> Ask() {
  const int client = Connect();
  if (client < 0) {
    return std::nullopt;
  }
  std::optional<std::string> answer = sandbox::ReadToEnd(client);
  ::close(client);
  return answer;
}

// Messages are the log's lines with their time stamps taken off; a line
// without one is kept whole, marked "unstamped: ".
std::vector<std::string> Messages(const std::string& log) {
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    messages.push_back(std::regex_match(line, match, stamped) ? match[1].str()
                                                              : "unstamped: " + line);
  }
  return messages;
}

// StopAsDaemon sends signal to target from a shell of daemon's, and reaps
// everything that ends meanwhile: the shell, and the service once the
// signal has stopped it.
RunResult StopAsDaemon(const std::string& signal, const std::string& target) {
  LaunchOptions options;
  options.argv = {"/bin/sh", "-c", "kill -" + signal + " " + target};
  options.ids = Ids::Of(1, 1);
  return sandbox::Run(options);
}

// ExitedWith says whether pid was reaped in run with exit status code.
testing::AssertionResult ExitedWith(const RunResult& run, pid_t pid, int code) {
  for (const sandbox::Reaped& other : run.others) {
    if (other.pid == pid && WIFEXITED(other.status) && WEXITSTATUS(other.status) == code) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure()
         << "wanted " << pid << " reaped with exit " << code << "; " << run.Describe();
}

// Listening waits until the detached run has logged its Start and its
// Listening line, and stores the pid its pid file names in *pid.
testing::AssertionResult Listening(pid_t* pid) {
  if (!WaitUntil(
          [] { return Messages(sandbox::ReadQuietly(kLogPath).value_or("")).size() >= 2; })) {
    return testing::AssertionFailure()
           << "not listening; log: " << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  }
  return sandbox::IsDecimalPid(sandbox::ReadQuietly(kPidPath).value_or(""), pid);
}

// LaunchListening launches the example into *first; once its first run has
// ended with status 0 and its detached run listens, *pid is that run.
testing::AssertionResult LaunchListening(sandbox::Process* first, pid_t* pid) {
  LaunchOptions options;
  options.argv = {SVCSTART_EXAMPLE_PROGRAM};
  *first = sandbox::Launch(options);
  if (const int status = first->WaitForExit(); status != 0) {
    return testing::AssertionFailure() << "first run: wait status " << status;
  }
  return Listening(pid);
}

// HasLine waits until the file at path holds line, a whole line.
bool HasLine(const std::string& path, const std::string& line) {
  return WaitUntil([&] {
    std::istringstream lines(sandbox::ReadQuietly(path).value_or(""));
    for (std::string got; std::getline(lines, got);) {
      if (got == line) {
        return true;
      }
    }
    return false;
  });
}

class ExampleTest : public sandbox::SandboxTest {};

// Catches a service that does not detach or ends after Start, a pid file
// naming another process, a socket that does not answer or answers for
// another process, root left in any ID, group or capability, a SIGHUP that
// leaves the service writing to the moved log, a new log not daemon's, a
// stop that is not logged, leaves the pid file or socket behind, or does not
// exit 0, and a pid file of someone else's removed; by SIGTERM and SIGINT.
TEST_F(ExampleTest, StartsServesReopensItsLogAndStops) {
  struct Row {
    const char* signal;
    // The pid file rewritten before the stop, as by a later start.
    bool pidFileTakenOver;
  };
  for (const Row row : {Row{"TERM", false}, Row{"INT", true}}) {
    SCOPED_TRACE(std::string("SIG") + row.signal +
                 (row.pidFileTakenOver ? ", pid file taken over" : ""));
    Fresh();
    sandbox::Process first;
    pid_t pid = 0;
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(LaunchListening(&first, &pid));
    const std::time_t after = std::time(nullptr);

    // Serving: the pid file names the running service, which answers.
    ASSERT_NE(pid, first.Pid());
    EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(pid) + "/exe"), SVCSTART_EXAMPLE_PROGRAM);
    const std::string log = sandbox::ReadFile(kLogPath).value_or("");
    const std::size_t firstLine = log.find('\n') + 1;
    EXPECT_TRUE(sandbox::IsStartLine(log.substr(0, firstLine), before, after)) << log;
    EXPECT_EQ(Messages(log.substr(firstLine)),
              std::vector<std::string>{"Listening on " + kSocketPath});
    EXPECT_EQ(Ask(), "hello from pid " + std::to_string(pid) + "\n");
    EXPECT_EQ(sandbox::StatusLines(pid, {"Uid", "Gid", "Groups", "CapPrm", "CapEff"}),
              "Uid:\t1\t1\t1\t1\n"
              "Gid:\t1\t1\t1\t1\n"
              "Groups:\t1\n"
              "CapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\n");

    // Rotated: the log moved away, SIGHUP gives a new one that it writes to.
    ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([] { return sandbox::ReadQuietly(kLogPath).has_value(); }));
    EXPECT_TRUE(WaitUntil([] {
      return Messages(sandbox::ReadQuietly(kLogPath).value_or("")) ==
             std::vector<std::string>{"Reopened the log"};
    })) << sandbox::ReadQuietly(kLogPath).value_or("");
    EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), log);
    EXPECT_EQ(Ask(), "hello from pid " + std::to_string(pid) + "\n");

    // Stopped by daemon, through the pid file unless that names another
    // process by now.
    if (row.pidFileTakenOver) {
      sandbox::WriteFile(kPidPath, "1", 0640, 1, 1);
    }
    const RunResult stop = StopAsDaemon(
        row.signal, row.pidFileTakenOver ? std::to_string(pid) : "\"$(cat " + kPidPath + ")\"");
    EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
    EXPECT_TRUE(ExitedWith(stop, pid, 0));
    const RunResult rest = first.Wait();
    EXPECT_EQ(rest.out, "");
    EXPECT_EQ(rest.err, "");
    EXPECT_EQ(Messages(sandbox::ReadFile(kLogPath).value_or("")),
              (std::vector<std::string>{"Reopened the log", "Stop"}));
    std::vector<std::string> tree = {
        "log dir 0755 1:1",
        "log/service.log file 0640 1:1",
        "log/service.log.1 file 0640 1:1",
        "run dir 0755 1:1",
    };
    if (row.pidFileTakenOver) {
      tree.emplace_back("run/service.pid file 0640 1:1");
      EXPECT_EQ(sandbox::ReadFile(kPidPath), "1");
    }
    EXPECT_EQ(sandbox::Tree(kExample), tree);
  }
}

// Catches a service that ends, or no longer answers, when its log cannot be
// opened again on SIGHUP, one that does not say why in the log it goes on
// writing to, and one that does not reopen at a later SIGHUP.
TEST_F(ExampleTest, ALogThatCannotBeReopenedLeavesTheOldOneInUse) {
  sandbox::Process first;
  pid_t pid = 0;
  ASSERT_TRUE(LaunchListening(&first, &pid));
  const std::string answer = "hello from pid " + std::to_string(pid) + "\n";

  // Rotated into a directory that daemon may no longer write.
  const std::string logDir = kExample + "/log";
  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  ASSERT_EQ(::chmod(logDir.c_str(), 0555), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(HasLine(kLogPath + ".1", "Err: reopen " + kLogPath + ": Permission denied"))
      << sandbox::ReadQuietly(kLogPath + ".1").value_or("<no log>");
  EXPECT_EQ(Ask(), answer);
  EXPECT_EQ(sandbox::Summary(kLogPath), "missing");

  // Writable again: the next SIGHUP gives the new log.
  ASSERT_EQ(::chmod(logDir.c_str(), 0755), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([] {
    return Messages(sandbox::ReadQuietly(kLogPath).value_or("")) ==
           std::vector<std::string>{"Reopened the log"};
  })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  EXPECT_EQ(Ask(), answer);

  const RunResult stop = StopAsDaemon("TERM", std::to_string(pid));
  EXPECT_TRUE(ExitedWith(stop, pid, 0));
  (void)first.Wait();
  EXPECT_EQ(Messages(sandbox::ReadFile(kLogPath).value_or("")),
            (std::vector<std::string>{"Reopened the log", "Stop"}));
}

// Catches a start that removes the socket of a service still running, so
// that the running one can no longer be reached, one that removes a file of
// another kind at the socket's path, a run ended by the bind's error that
// leaves its pid file behind, and one that does not take the place of a
// socket left by a run that was killed before its Stop.
TEST_F(ExampleTest, ASecondStartTakesTheSocketOnlyWhenNobodyListens) {
  struct Row {
    const char* name;
    // What the first run is, or leaves, when the second starts.
    enum class Before { Running, Killed, RegularFile } before;
  };
  for (const Row row : {Row{"running", Row::Before::Running}, Row{"killed", Row::Before::Killed},
                        Row{"regular file", Row::Before::RegularFile}}) {
    SCOPED_TRACE(row.name);
    Fresh();
    sandbox::Process first;
    pid_t firstPid = 0;
    ASSERT_TRUE(LaunchListening(&first, &firstPid));
    if (row.before != Row::Before::Running) {
      ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
      (void)first.Wait();
      ASSERT_EQ(sandbox::Stat(kSocketPath).type, static_cast<mode_t>(S_IFSOCK));
    }
    if (row.before == Row::Before::RegularFile) {
      ASSERT_EQ(::unlink(kSocketPath.c_str()), 0);
      sandbox::WriteFile(kSocketPath, "daemon's\n", 0640, 1, 1);
    }

    LaunchOptions options;
    options.argv = {SVCSTART_EXAMPLE_PROGRAM};
    sandbox::Process second = sandbox::Launch(options);
    ASSERT_EQ(second.WaitForExit(), 0);
    pid_t secondPid = 0;
    if (row.before == Row::Before::Killed) {
      // The stale socket is replaced, and the new run answers.
      ASSERT_TRUE(WaitUntil([&] {
        return sandbox::IsDecimalPid(sandbox::ReadQuietly(kPidPath).value_or(""), &secondPid) &&
               secondPid != firstPid &&
               Ask() == "hello from pid " + std::to_string(secondPid) + "\n";
      })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
      const RunResult stop = StopAsDaemon("TERM", std::to_string(secondPid));
      EXPECT_TRUE(ExitedWith(stop, secondPid, 0));
    } else {
      // The second run ends with the bind's error; what is there stays.
      EXPECT_TRUE(HasLine(kLogPath, "Err: listen " + kSocketPath + ": Address already in use"))
          << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
      // Nor is a pid file left that names the run gone.
      EXPECT_TRUE(WaitUntil([] { return sandbox::Summary(kPidPath) == "missing"; }))
          << sandbox::Summary(kPidPath);
      if (row.before == Row::Before::Running) {
        EXPECT_EQ(Ask(), "hello from pid " + std::to_string(firstPid) + "\n");
        const RunResult stop = StopAsDaemon("TERM", std::to_string(firstPid));
        EXPECT_TRUE(ExitedWith(stop, firstPid, 0));
      } else {
        EXPECT_EQ(sandbox::ReadFile(kSocketPath), "daemon's\n");
      }
    }
    (void)second.Wait();
    if (row.before == Row::Before::Running) {
      (void)first.Wait();
    }
  }
}

// Catches a service that a signal sent as soon as its pid file names it
// ends by the signal's default action, before it holds the signals: no Stop
// line, the pid file and the socket left, or no service left after a
// SIGHUP. The pid file is read without a pause, so that the signal comes
// within the start's last steps.
TEST_F(ExampleTest, ASignalSentAsSoonAsThePidFileNamesItIsHandled) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    for (int start = 1; start <= 5; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Fresh();
      LaunchOptions options;
      options.argv = {SVCSTART_EXAMPLE_PROGRAM};
      sandbox::Process first = sandbox::Launch(options);
      const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
      pid_t pid = 0;
      while (!sandbox::IsDecimalPid(sandbox::ReadQuietly(kPidPath).value_or(""), &pid)) {
        ASSERT_LT(Clock::now(), deadline) << "no pid file";
      }
      ASSERT_EQ(::kill(pid, signal), 0);
      if (signal == SIGHUP) {
        pid_t listening = 0;
        ASSERT_TRUE(Listening(&listening));
        EXPECT_EQ(listening, pid);
        EXPECT_EQ(Ask(), "hello from pid " + std::to_string(pid) + "\n");
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
      }
      const RunResult rest = first.Wait();
      EXPECT_TRUE(ExitedWith(rest, pid, 0));
      const std::vector<std::string> messages = Messages(sandbox::ReadFile(kLogPath).value_or(""));
      EXPECT_TRUE(!messages.empty() && messages.back() == "Stop")
          << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
      EXPECT_EQ(sandbox::Summary(kPidPath), "missing");
      EXPECT_EQ(sandbox::Summary(kSocketPath), "missing");
    }
  }
}

// CpuTicks is the processor time pid has used so far, user and system, in
// clock ticks; -1 when pid is gone.
long CpuTicks(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  long user = 0;
  long system = 0;
  for (int i = 0; i < 11; ++i) {
    fields >> field;
  }
  fields >> user >> system;
  return fields ? user + system : -1;
}

// SetDescriptorLimit sets pid's soft limit of descriptors to soft, or to its
// hard limit for RLIM_INFINITY, from a process of daemon's; the exit status
// of that process, 0 when it could.
int SetDescriptorLimit(pid_t pid, rlim_t soft) {
  // A plain fork: a sandbox process handle, once dropped, would end the
  // service too.
  const pid_t setter = ::fork();
  if (setter == 0) {
    rlimit limit{};
    if (::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0 ||
        ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
      ::_exit(1);
    }
    limit.rlim_cur = soft == RLIM_INFINITY ? limit.rlim_max : soft;
    ::_exit(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0 ? 0 : 2);
  }
  int status = 0;
  if (setter < 0 || ::waitpid(setter, &status, 0) != setter) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Catches a service that spins on a connection it cannot accept, for want
// of a descriptor, instead of waiting, and one that does not answer that
// connection once it can.
TEST_F(ExampleTest, AConnectionItCannotAcceptYetIsAnsweredWithoutSpinning) {
  sandbox::Process first;
  pid_t pid = 0;
  ASSERT_TRUE(LaunchListening(&first, &pid));
  // 0 to 2, the signal descriptor and the socket: none to spare. The soft
  // limit is set as daemon, who may lower and raise it below the hard one.
  ASSERT_EQ(SetDescriptorLimit(pid, 5), 0);

  // The connection waits in the socket's backlog.
  const int client = Connect();
  EXPECT_GE(client, 0);
  const long ticks = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spin takes all of half a second, some 50 ticks.
  EXPECT_LT(CpuTicks(pid) - ticks, 10) << "ticks before: " << ticks;

  EXPECT_EQ(SetDescriptorLimit(pid, RLIM_INFINITY), 0);
  if (client >= 0) {
    EXPECT_EQ(sandbox::ReadToEnd(client), "hello from pid " + std::to_string(pid) + "\n");
    ::close(client);
  }

  const RunResult stop = StopAsDaemon("TERM", std::to_string(pid));
  EXPECT_TRUE(ExitedWith(stop, pid, 0));
  (void)first.Wait();
}

}  // namespace
