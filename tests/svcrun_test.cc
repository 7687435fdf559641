// svcrun end to end: the built svcrun runs, as root, in the sandbox
// (private mounts, fresh /home, fixture user database) and starts the
// fixture program of tests/svcrun_fixture.cc, sleep or sh as the service
// user daemon. Each test looks at what an administrator would: exit
// statuses, the bytes printed, the pid file, the log, and the processes
// through /proc.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "svcrun/children.h"
#include "svcrun/signals.h"
#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kPidPath;
using sandbox::kRunDir;

using svcrun_test::As;
using svcrun_test::programDir;
using svcrun_test::Ran;
using svcrun_test::SearchPath;
using svcrun_test::Svcrun;
using svcrun_test::svcrunProgram;

std::string fixtureProgram = SVCRUN_FIXTURE;

const std::vector<std::string> kWhere = {"--run-dir", kRunDir};

std::vector<std::string> StartArgs(const std::vector<std::string>& options,
                                   const std::vector<std::string>& program) {
  std::vector<std::string> args = {"start", "--run-dir", kRunDir, "--log-file", kLogPath};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

std::vector<std::string> With(std::string command, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {std::move(command), "--run-dir", kRunDir};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// ------------------------------------------------------------ processes

bool Exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// CatchesWithin waits until process pid has a handler for signal (its bit
// in /proc/PID/status's SigCgt): the program has run exec and set it up. A
// check for any handler at all would take a sanitizer's handlers, which
// the child has before its exec, for the program's.
bool CatchesWithin(pid_t pid, int signal) {
  for (int i = 0; i < 2000; ++i) {
    const std::string line = sandbox::StatusLines(pid, {"SigCgt"});
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos &&
        ((std::strtoull(line.c_str() + tab + 1, nullptr, 16) >> (signal - 1)) & 1) != 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// HolderAndProgram waits, while a start waits for readiness, until the pid
// file names the watcher and the watcher has its program: both pids, or 0s.
std::pair<pid_t, pid_t> HolderAndProgram() {
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto pid = sandbox::ReadQuietly(kPidPath).value_or("");
    if (!pid.empty()) {
      const pid_t holder = std::stoi(pid);
      if (const auto program = static_cast<pid_t>(svcstart::platform::ChildOf(holder));
          program != 0) {
        return {holder, program};
      }
    }
  }
  return {0, 0};
}

// ReapAny reaps every ended child: services end as our children.
void ReapAny() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// GoneWithin reaps what ends and says whether pid is gone within wait.
bool GoneWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    ReapAny();
    if (!Exists(pid)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Running {
  pid_t holder = 0;
  pid_t program = 0;
};

// FifoLogNobodyReads makes the log a FIFO of daemon's and opens it for
// reading, without reading it: a log that takes no writes once it is full.
// The reader is not open where any step failed.
svcstart::platform::File FifoLogNobodyReads() {
  if (::access(kLogDir.c_str(), F_OK) != 0) {
    sandbox::MakeDir(sandbox::kOrvik);
    sandbox::MakeDir(kLogDir, 0755, 1, 1);
  }
  if (::mkfifo(kLogPath.c_str(), 0640) != 0 || ::chown(kLogPath.c_str(), 1, 1) != 0) {
    return svcstart::platform::File();
  }
  return svcstart::platform::File(::open(kLogPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// BlockedOnItsPipe waits at most 10 s until program blocks writing to its
// full pipe, and says whether it did.
bool BlockedOnItsPipe(pid_t program) {
  const std::string wchan = "/proc/" + std::to_string(program) + "/wchan";
  for (int i = 0; i < 2000; ++i) {
    if (sandbox::ReadQuietly(wchan).value_or("").ends_with("pipe_write")) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sandbox::ReadQuietly(wchan).value_or("").ends_with("pipe_write");
}

// ParseRunning reads status's "running: pid P, program pid Q" line.
std::optional<Running> ParseRunning(const std::string& line) {
  static const std::regex pattern(R"(running: pid ([1-9][0-9]*), program pid ([1-9][0-9]*)\n)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) {
    return std::nullopt;
  }
  return Running{std::stoi(match[1]), std::stoi(match[2])};
}

std::string PidFile() { return sandbox::ReadQuietly(kPidPath).value_or("<missing>"); }

std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& entry : sandbox::Tree(dir)) {
    names.push_back(entry.substr(0, entry.find(' ')));
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  return names;
}

std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> variables;
  const std::string text =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/environ").value_or("");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = text.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    variables[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return variables;
}

// WaitForText polls path until it holds text.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if (sandbox::ReadQuietly(path).value_or("").find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ------------------------------------------------------------ the fixture

class SvcrunTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    static const std::string copied = svcrun_test::CopyPrograms({&svcrunProgram, &fixtureProgram});
    ASSERT_EQ(copied, "");
  }

  // StartRunning starts program as daemon and gives what status says then.
  Running StartRunning(const std::vector<std::string>& program,
                       const std::vector<std::string>& options = {}) {
    const Ran started = Svcrun(StartArgs(options, program));
    EXPECT_EQ(started.ExitCode(), 0) << started.Describe();
    EXPECT_EQ(started.out + started.err, "") << started.Describe();
    const Ran status = Svcrun(With("status"));
    EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
    const auto running = ParseRunning(status.out);
    EXPECT_TRUE(running.has_value()) << status.Describe();
    return running.value_or(Running{});
  }
};

// ------------------------------------------------------------ start and stop

TEST_F(SvcrunTest, StartsTheProgramAsTheServiceUserAndStopsIt) {
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_NE(running.program, 0);
  EXPECT_EQ(PidFile(), std::to_string(running.holder));
  const std::vector<std::string> ids = {"Uid",    "Gid",    "Groups", "CapInh",
                                        "CapPrm", "CapEff", "CapAmb"};
  const std::string daemonIds =
      "Uid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\nGroups:\t1\nCapInh:\t0000000000000000\n"
      "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n";
  EXPECT_EQ(sandbox::StatusLines(running.program, ids), daemonIds);
  EXPECT_EQ(sandbox::StatusLines(running.holder, ids), daemonIds);
  EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(running.program) + "/exe"),
            "/usr/bin/sleep");
  EXPECT_EQ(Descriptors(running.program), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(running.program) + "/fd/0"), "/dev/null");
  EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(running.program) + "/cwd"), "/");
  const auto environment = EnvironmentOf(running.program);
  EXPECT_EQ(environment, (std::map<std::string, std::string>{{"HOME", "/usr/sbin"},
                                                             {"LOGNAME", "daemon"},
                                                             {"PATH", SearchPath()},
                                                             {"SHELL", "/usr/sbin/nologin"},
                                                             {"TZ", sandbox::kTestZone},
                                                             {"USER", "daemon"}}));
  const std::string signals = sandbox::StatusLines(running.program, {"SigBlk", "SigIgn"});
  EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // A second start changes nothing and names the running process.
  const std::string logBefore = sandbox::ReadQuietly(kLogPath).value_or("");
  const Ran second = Svcrun(StartArgs({}, {"sleep", "2000"}));
  EXPECT_EQ(second.ExitCode(), 1) << second.Describe();
  EXPECT_EQ(second.out, "Err: already running as process " + std::to_string(running.holder) + "\n")
      << second.Describe();
  EXPECT_EQ(PidFile(), std::to_string(running.holder));
  EXPECT_EQ(sandbox::ReadQuietly(kLogPath).value_or(""), logBefore);
  EXPECT_TRUE(Exists(running.program));

  const Ran stop = Svcrun(With("stop"));
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
  EXPECT_EQ(status.out, "not running\n");
  // And stopping what does not run is no failure.
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
}

// An exec keeps a signal ignored: one the caller ignored, which the watcher
// goes on ignoring, is the program's default all the same, in a restarted
// run too.
TEST_F(SvcrunTest, TheProgramGetsTheDefaultOfASignalItsCallerIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hangUp {};
  struct sigaction user1 {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hangUp), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &user1), 0);
  const Running running =
      StartRunning({"sleep", "1000"}, {"--restart=always", "--restart-delay", "0.01"});
  ASSERT_EQ(::sigaction(SIGHUP, &hangUp, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &user1, nullptr), 0);
  ASSERT_NE(running.program, 0);
  // SIGHUP and SIGUSR1 are bits 0 and 9, SIGPIPE and SIGXFSZ 12 and 24.
  EXPECT_EQ(sandbox::StatusLines(running.holder, {"SigIgn"}), "SigIgn:\t0000000001001201\n");
  EXPECT_EQ(sandbox::StatusLines(running.program, {"SigIgn", "SigCgt"}),
            "SigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
  ASSERT_EQ(::kill(running.program, SIGKILL), 0);
  std::optional<Running> again;
  for (int i = 0; i < 1000 && !again.has_value(); ++i) {
    const auto now = ParseRunning(Svcrun(With("status")).out);
    if (now.has_value() && now->program != running.program) {
      again = now;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(sandbox::StatusLines(again->program, {"SigIgn", "SigCgt"}),
            "SigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
}

TEST_F(SvcrunTest, StatusStaysTrueWhenTheProgramClosesEveryDescriptor) {
  const Running running = StartRunning({"svcrun_fixture", "close-fds"});
  ASSERT_NE(running.program, 0);
  // Once the fixture has closed 0 to 2.
  for (int i = 0; i < 200 && !Descriptors(running.program).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Descriptors(running.program), std::vector<std::string>{});
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
  const auto after = ParseRunning(status.out);
  ASSERT_TRUE(after.has_value()) << status.Describe();
  EXPECT_EQ(after->holder, running.holder);
  EXPECT_EQ(after->program, running.program);
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
  EXPECT_EQ(Svcrun(With("status")).ExitCode(), 3);
}

TEST_F(SvcrunTest, StopOfAProgramIgnoringSigtermTimesOutAndKillEndsIt) {
  const Running running = StartRunning({"svcrun_fixture", "ignore-term"});
  ASSERT_NE(running.program, 0);
  // Until the fixture ignores SIGTERM.
  for (int i = 0; i < 200 && sandbox::StatusLines(running.program, {"SigIgn"}) ==
                                 "SigIgn:\t0000000000000000\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Ran stop = Svcrun(With("stop", {"--timeout", "0.3"}));
  EXPECT_EQ(stop.ExitCode(), 1) << stop.Describe();
  EXPECT_EQ(stop.out, "Err: process " + std::to_string(running.holder) +
                          " did not stop within 0.3 s; it is left running\n")
      << stop.Describe();
  EXPECT_GE(stop.took, std::chrono::milliseconds(300));
  EXPECT_TRUE(Exists(running.program));
  EXPECT_EQ(Svcrun(With("status")).ExitCode(), 0);

  const Ran kill = Svcrun(With("stop", {"--timeout", "0.3", "--kill"}));
  EXPECT_EQ(kill.ExitCode(), 0) << kill.Describe();
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
}

// ------------------------------------------------------------ readiness

TEST_F(SvcrunTest, NotifyReadinessIsWaitedFor) {
  const struct {
    std::vector<std::string> program;
    std::vector<std::string> options;
    int exit;
    std::string text;  // the whole of stdout
    std::chrono::milliseconds atLeast;
  } rows[] = {
      {{"svcrun_fixture", "notify", "500"},
       {"--ready=notify"},
       0,
       "",
       std::chrono::milliseconds(500)},
      {{"svcrun_fixture", "exit", "3"},
       {"--ready=notify"},
       1,
       "Err: " + programDir + "/svcrun_fixture exited with status 3 before it was ready\n",
       std::chrono::milliseconds(0)},
      {{"svcrun_fixture", "ignore-term"},
       {"--ready", "notify", "--timeout", "0.5"},
       1,
       "Err: the service was not ready within 0.5 s; it is left running\n",
       std::chrono::milliseconds(500)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program[1]);
    Fresh();
    const Ran started = Svcrun(StartArgs(row.options, row.program));
    EXPECT_EQ(started.ExitCode(), row.exit) << started.Describe();
    EXPECT_EQ(started.out, row.text) << started.Describe();
    EXPECT_GE(started.took, row.atLeast);
    sandbox::KillAll();
  }
}

// NotifyAs sends message to the socket named in pid's NOTIFY_SOCKET from a
// child with uid and gid.
bool NotifyAs(pid_t pid, uid_t uid, gid_t gid, const std::string& message) {
  const std::string name = EnvironmentOf(pid)["NOTIFY_SOCKET"];
  if (!name.starts_with("@")) {
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ::_exit(::sendto(fd, message.data(), message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), size) >= 0
                ? 0
                : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Catches a datagram counted from another user, from root, or from another
// process of the service user (another of its services, which can read the
// socket's name), or one of the program's children not counted.
TEST_F(SvcrunTest, ReadinessCountsOnlyFromTheProgramAndItsChildren) {
  // The test speaks as another user, as root, then as daemon from outside
  // the program; then the program's child does.
  std::optional<Ran> started;
  std::thread start([&] {
    started = Svcrun(
        StartArgs({"--ready=notify", "--timeout", "20"}, {"svcrun_fixture", "notify-child"}));
  });
  const auto [holder, program] = HolderAndProgram();
  ASSERT_NE(program, 0);
  ASSERT_TRUE(CatchesWithin(program, SIGUSR1));
  EXPECT_TRUE(NotifyAs(program, 1000, 1000, "READY=1"));
  EXPECT_TRUE(NotifyAs(program, 0, 0, "READY=1"));
  EXPECT_TRUE(NotifyAs(program, 1, 1, "STATUS=almost\nREADY=1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started.has_value());
  ASSERT_EQ(::kill(holder, SIGUSR1), 0);
  start.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->ExitCode(), 0) << started->Describe();
  EXPECT_EQ(started->out, "") << started->Describe();
}

// ------------------------------------------------------------ failures

TEST_F(SvcrunTest, AProgramThatCannotRunIsReported) {
  const Ran missing = Svcrun(StartArgs({}, {"no-such-program", "1"}));
  EXPECT_EQ(missing.ExitCode(), 1) << missing.Describe();
  EXPECT_EQ(missing.out, "Err: program no-such-program: not found in PATH\n");
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});

  // Root may run it; daemon may not.
  sandbox::WriteFile("/home/tool", "#!/bin/sh\nexec sleep 1000\n", 0700);
  const Ran denied = Svcrun(StartArgs({}, {"/home/tool"}));
  EXPECT_EQ(denied.ExitCode(), 1) << denied.Describe();
  EXPECT_EQ(denied.out, "Err: exec /home/tool: permission denied\n");
  const Ran status = Svcrun(With("status"));
  EXPECT_NE(status.ExitCode(), 0) << status.Describe();
}

// Catches a program path that only the detached run finds too long once
// made absolute: the shell then heard only that the start ended.
TEST_F(SvcrunTest, AProgramPathTooLongOnceAbsoluteIsTheFirstRunsError) {
  sandbox::WriteFile("/home/prog", "#!/bin/sh\nexec sleep 1000\n", 0755);
  // Relative to svcrun's working directory "/", one byte short of
  // PATH_MAX; the slash in front makes it PATH_MAX.
  std::string relative = "home/";
  while (relative.size() + 4 < PATH_MAX - 1) {
    relative += "./";
  }
  relative += "prog";
  ASSERT_EQ(relative.size(), static_cast<std::size_t>(PATH_MAX - 1));
  const Ran started = Svcrun(StartArgs({}, {relative}));
  EXPECT_EQ(started.ExitCode(), 1) << started.Describe();
  EXPECT_EQ(started.out, "Err: program /" + relative + ": file name too long\n");
  EXPECT_EQ(Svcrun(With("status")).ExitCode(), 3);
}

// Catches the caller's descriptors above 2 kept by the watcher or given to
// the program, detached or in front.
TEST_F(SvcrunTest, TheCallersDescriptorsReachNeitherTheWatcherNorTheProgram) {
  sandbox::WriteFile("/home/callers", "", 0600);
  for (const bool front : {false, true}) {
    SCOPED_TRACE(front ? "in front" : "detached");
    const int first = ::open("/home/callers", O_RDONLY);  // inherited: no O_CLOEXEC
    ASSERT_GE(first, 0);
    ASSERT_EQ(::dup2(first, 251), 251);
    std::optional<Ran> started;
    std::thread start([&] {
      started = Svcrun(
          StartArgs(front ? std::vector<std::string>{"--foreground"} : std::vector<std::string>{},
                    {"sleep", "1000"}));
    });
    std::optional<Running> running;
    for (int i = 0; i < 1000 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      running = ParseRunning(Svcrun(With("status")).out);
    }
    ::close(first);
    ::close(251);
    ASSERT_TRUE(running.has_value());
    for (const pid_t pid : {running->holder, running->program}) {
      for (const std::string& fd : Descriptors(pid)) {
        EXPECT_NE(sandbox::ReadLink("/proc/" + std::to_string(pid) + "/fd/" + fd), "/home/callers")
            << "process " << pid << ", descriptor " << fd;
      }
    }
    EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
    start.join();
    EXPECT_TRUE(GoneWithin(running->holder, std::chrono::seconds(5)));
  }
}

TEST_F(SvcrunTest, ForgedDigitsAreNeitherReportedNorSignalled) {
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  ASSERT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
  // A process of root's, its pid written where the service's was.
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::execl("/usr/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  sandbox::WriteFile(kPidPath, std::to_string(victim), 0640, 1, 1);
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 1) << status.Describe();
  EXPECT_TRUE(status.out.starts_with("stale: ")) << status.Describe();
  EXPECT_EQ(status.out.find(std::to_string(victim)), std::string::npos) << status.Describe();
  for (const char* command : {"stop", "reload", "rotate"}) {
    (void)Svcrun(With(command));
  }
  (void)Svcrun(With("stop", {"--kill", "--timeout", "0"}));
  (void)Svcrun(With("stop"), As{1, 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Exists(victim));
  int reaped = 0;
  EXPECT_EQ(::waitpid(victim, &reaped, WNOHANG), 0) << "the forged pid's process was signalled";
  ::kill(victim, SIGKILL);
  ::waitpid(victim, &reaped, 0);
}

// Catches a read lock of another user's process, on a pid file of mode 0644,
// reported as the service running, and an open file description's lock of
// the service user's, which names no process, reported as a holder in
// another PID namespace.
TEST_F(SvcrunTest, ALockThatIsNotTheServicesIsNotReportedAsRunning) {
  struct Row {
    const char* name;
    uid_t uid;
    int command;
    short type;
    off_t start;
    std::string line;  // after the holder's pid, if the line has one
  };
  const std::vector<Row> rows = {
      {"another user's read lock", 1000, F_SETLK, F_RDLCK, 0,
       " of user orvik, not by the service\n"},
      {"the service user's lock of an open file description", 1, F_OFD_SETLK, F_WRLCK, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::WriteFile(kPidPath, "", 0644, 1, 1);
    const pid_t holder = sandbox::HoldLock({.path = kPidPath,
                                            .type = row.type,
                                            .start = row.start,
                                            .length = row.start == 0 ? 0 : 1,
                                            .command = row.command,
                                            .uid = row.uid});
    ASSERT_GT(holder, 0);
    const Ran status = Svcrun(With("status"));
    EXPECT_EQ(status.ExitCode(), 4) << status.Describe();
    EXPECT_EQ(status.out,
              row.line.empty()
                  ? "Err: the lock on " + kPidPath +
                        " names no process (the service closed its own pid file, or "
                        "another process holds the lock): it cannot be signalled\n"
                  : "Err: the pid file is locked by process " + std::to_string(holder) + row.line);
    ::kill(holder, SIGKILL);
    int reaped = 0;
    ::waitpid(holder, &reaped, 0);
  }
}

// ------------------------------------------------------------ reload, rotate

TEST_F(SvcrunTest, ReloadReachesTheProgramAsSighup) {
  const Running running = StartRunning({"svcrun_fixture", "hup"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(CatchesWithin(running.program, SIGHUP));
  const Ran reload = Svcrun(With("reload"));
  EXPECT_EQ(reload.ExitCode(), 0) << reload.Describe();
  EXPECT_TRUE(WaitForText(kLogPath, "got SIGHUP\n"));
  EXPECT_TRUE(Exists(running.program));
  EXPECT_TRUE(Exists(running.holder));
}

// Counted is the numbers of the "line N" lines of text, in order.
std::vector<int> Counted(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("line ")) {
      numbers.push_back(std::stoi(line.substr(5)));
    }
  }
  return numbers;
}

TEST_F(SvcrunTest, LogrotateWithTheDocumentedStanzaLosesNoLine) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) {
    FAIL() << "logrotate is not installed (scripts/deps.sh installs it)";
  }
  const Running running = StartRunning({"svcrun_fixture", "count", "20"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(WaitForText(kLogPath, "line 5\n"));
  // The stanza of svcrun(8), with this test's paths.
  const std::string config = "/home/logrotate.conf";
  sandbox::WriteFile(config,
                     kLogPath +
                         " {\n"
                         "    su daemon daemon\n"
                         "    rotate 4\n"
                         "    missingok\n"
                         "    notifempty\n"
                         "    nocreate\n"
                         "    postrotate\n"
                         "        " +
                         svcrunProgram + " rotate --user daemon --run-dir " + kRunDir +
                         "\n"
                         "    endscript\n"
                         "}\n",
                     0644);
  const pid_t rotator = ::fork();
  if (rotator == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::execl("/usr/sbin/logrotate", "logrotate", "-f", "-s", "/home/logrotate.state", config.c_str(),
            nullptr);
    ::_exit(127);
  }
  int rotated = 0;
  ASSERT_EQ(::waitpid(rotator, &rotated, 0), rotator);
  EXPECT_EQ(rotated, 0);
  // The program's next lines go to the new log.
  ASSERT_TRUE(WaitForText(kLogPath, "line "));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  ASSERT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
  const std::string old = sandbox::ReadQuietly(kLogPath + ".1").value_or("");
  const std::string current = sandbox::ReadQuietly(kLogPath).value_or("");
  const std::vector<int> before = Counted(old);
  const std::vector<int> after = Counted(current);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  std::vector<int> all = before;
  all.insert(all.end(), after.begin(), after.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], static_cast<int>(i) + 1) << "old log:\n" << old << "new log:\n" << current;
  }
  EXPECT_EQ(sandbox::Summary(kLogPath), "file 0640 1:1");
}

// ------------------------------------------------------------ signals

// Got is how many "got N" lines text holds for signal.
int Got(const std::string& text, int signal) {
  const std::string line = "got " + std::to_string(signal) + "\n";
  int count = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) {
    if (at == 0 || text[at - 1] == '\n') {
      ++count;
    }
  }
  return count;
}

// StateOf is the state letter of /proc/PID/stat ('S', 'T', ...), or '?'.
char StateOf(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// GroupOf is the process group of pid, from /proc/PID/stat.
pid_t GroupOf(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  rest >> state >> parent >> group;
  return group;
}

bool StateWithin(pid_t pid, char state, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (StateOf(pid) != state) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// EndOf reaps pid (an orphan that came to this subreaper) and gives its
// wait status, -1 when it does not end within wait.
int EndOf(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Catches a signal that is not passed on, passed on twice (the program in
// the watcher's process group), or that ends the watcher; a request of the
// watcher's own or its write errors reaching the program; a fault signal
// the kernel did not raise taken as the watcher's own.
TEST_F(SvcrunTest, EachSignalToTheWatcherReachesTheProgramOnceOrNotAtAll) {
  const Running running = StartRunning({"svcrun_fixture", "signals"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(WaitForText(kLogPath, "catching\n"));
  EXPECT_EQ(GroupOf(running.program), running.program);
  enum class How { Kill, Queue, Thread, Group };
  const struct {
    int signal;
    How how;
    int got;  // how often the program gets it
  } rows[] = {
      {SIGINT, How::Kill, 1},
      {SIGHUP, How::Kill, 1},
      {SIGQUIT, How::Kill, 1},
      {SIGUSR1, How::Kill, 1},
      {SIGUSR2, How::Group, 1},
      {SIGWINCH, How::Kill, 1},
      {SIGALRM, How::Kill, 1},
      {SIGPWR, How::Kill, 1},
      {SIGRTMIN, How::Kill, 1},
      {SIGRTMIN + 1, How::Queue, 1},
      {SIGRTMAX, How::Group, 1},
      {SIGSEGV, How::Kill, 1},
      {SIGBUS, How::Queue, 1},
      {SIGPIPE, How::Kill, 0},
      {SIGXFSZ, How::Kill, 0},
      {SIGURG, How::Kill, 0},
      {SIGPROF, How::Kill, 0},
      {SIGVTALRM, How::Kill, 0},
      {SIGXCPU, How::Kill, 0},
      {SIGIO, How::Kill, 0},
      {SIGSTKFLT, How::Kill, 0},
      {SIGILL, How::Thread, 0},
      {svcstart::platform::RotateSignal(), How::Kill, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("signal " + std::to_string(row.signal));
    switch (row.how) {
      case How::Kill:
        ASSERT_EQ(::kill(running.holder, row.signal), 0);
        break;
      case How::Queue:
        ASSERT_EQ(::sigqueue(running.holder, row.signal, sigval{7}), 0);
        break;
      case How::Thread:  // as the kernel's own would come: not by kill()
        ASSERT_EQ(::syscall(SYS_tgkill, running.holder, running.holder, row.signal), 0);
        break;
      case How::Group:  // the detached watcher leads its own group
        ASSERT_EQ(::kill(-running.holder, row.signal), 0);
        break;
    }
    if (row.got > 0) {
      EXPECT_TRUE(WaitForText(kLogPath, "got " + std::to_string(row.signal) + "\n"));
    }
  }
  // The last one passed on, well after the others have been served.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(running.holder, SIGTERM), 0);
  const int end = EndOf(running.holder, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "the watcher's wait status " << end;
  const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
  for (const auto& row : rows) {
    EXPECT_EQ(Got(log, row.signal), row.got) << "signal " << row.signal << ", log:\n" << log;
  }
  EXPECT_EQ(Got(log, SIGTERM), 1) << log;
  EXPECT_EQ(Svcrun(With("status")).ExitCode(), 3);
}

// Catches a watcher that blocks its signals only once it watches: between
// the pid file naming it and that moment a stop, reload or rotate would end
// it (default actions) and leave a stale pid file.
TEST_F(SvcrunTest, ASignalAsSoonAsThePidFileNamesTheWatcherLeavesNoStaleFile) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fresh();
    std::atomic<bool> done = false;
    std::thread sender([&] {
      while (!done) {
        const std::string pid = sandbox::ReadQuietly(kPidPath).value_or("");
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
          (void)::kill(std::stoi(pid), SIGUSR2);
          return;
        }
      }
    });
    const Ran started = Svcrun(StartArgs({}, {"sleep", "1000"}));
    done = true;
    sender.join();
    (void)started;  // the program may have had the signal before its own start
    const Ran status = Svcrun(With("status"));
    EXPECT_NE(status.ExitCode(), 1) << status.Describe();
    sandbox::KillAll();
  }
}

// RotateSelfLine is line number of the rotate-self fixture's lines that
// begin with prefix: the number, a space, dots up to 100 bytes.
std::string RotateSelfLine(const std::string& prefix, int number) {
  std::string line = prefix + std::to_string(number) + " ";
  line.resize(99, '.');
  return line + "\n";
}

// Numbered is the numbers of text's lines that are whole rotate-self lines
// beginning with prefix, in order; other lines (a piece of a line among
// them) are counted in *others.
std::vector<int> Numbered(const std::string& text, const std::string& prefix, int* others) {
  std::vector<int> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string rest = line.starts_with(prefix) ? line.substr(prefix.size()) : "";
    const std::size_t digits =
        std::min({rest.find_first_not_of("0123456789"), rest.size(), std::size_t{9}});
    const int number = digits > 0 ? std::stoi(rest.substr(0, digits)) : 0;
    if (number > 0 && line + "\n" == RotateSelfLine(prefix, number)) {
      numbers.push_back(number);
    } else {
      ++*others;
    }
  }
  return numbers;
}

// Catches a log reopened before the pipe is drained: what the program
// wrote before the request must be in the old file, all of it, and the
// new file must begin with what came after.
TEST_F(SvcrunTest, WhatWasWrittenBeforeARotationStaysInTheOldLog) {
  // Far more than the pipe holds, written at once: most of it is still in
  // the pipe when the request comes, and the lines after it are being
  // written, in pieces, when the relay drains.
  constexpr int kLines = 100000;
  const Running running = StartRunning({"svcrun_fixture", "rotate-self", std::to_string(kLines),
                                        std::to_string(svcstart::platform::RotateSignal())});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(CatchesWithin(running.program, SIGUSR1));
  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  ASSERT_EQ(::kill(running.holder, SIGUSR1), 0);
  ASSERT_TRUE(WaitForText(kLogPath, RotateSelfLine("after ", kLines), std::chrono::seconds(60)));
  const std::string old = sandbox::ReadQuietly(kLogPath + ".1").value_or("");
  const std::string current = sandbox::ReadQuietly(kLogPath).value_or("");
  int oldOthers = 0;
  int currentOthers = 0;
  const std::vector<int> before = Numbered(old, "before ", &oldOthers);
  const std::vector<int> after = Numbered(current, "after ", &currentOthers);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kLines)) << "the old log lost lines";
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(before[static_cast<std::size_t>(i)], i + 1);
  }
  // The old log ends with the first lines written after the request (the
  // relay may have read them before it saw it), the new one holds the rest.
  EXPECT_TRUE(old.ends_with("\n")) << "the old log ends inside a line";
  EXPECT_EQ(currentOthers, 0) << "the new log holds lines from before the request or a line's end";
  std::vector<int> all = Numbered(old, "after ", &oldOthers);
  all.insert(all.end(), after.begin(), after.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(all[static_cast<std::size_t>(i)], i + 1);
  }
}

// Catches a watcher that does not end as its program ended: a lost exit
// status, a signal turned into a status, or a pid file left behind.
TEST_F(SvcrunTest, TheWatcherEndsAsTheProgramEnded) {
  const struct {
    int exit;  // -1: killed by signal
    int signal;
  } rows[] = {{0, 0},       {1, 0},       {3, 0},        {255, 0},      {-1, SIGTERM},
              {-1, SIGINT}, {-1, SIGHUP}, {-1, SIGKILL}, {-1, SIGUSR1}, {-1, SIGALRM}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exit >= 0 ? "exit " + std::to_string(row.exit)
                               : "signal " + std::to_string(row.signal));
    Fresh();
    std::vector<std::string> program = {"sleep", "1000"};
    if (row.exit >= 0) {
      // It waits for a SIGUSR1 to end, so that its end comes once it runs.
      program = {"sh", "-c",
                 "trap 'exit " + std::to_string(row.exit) +
                     "' USR1; echo waiting; while :; do sleep 1 & wait; done"};
    }
    const Running running = StartRunning(program);
    ASSERT_NE(running.program, 0);
    if (row.exit >= 0) {
      ASSERT_TRUE(WaitForText(kLogPath, "waiting\n"));
      ASSERT_EQ(::kill(running.program, SIGUSR1), 0);
    } else {
      ASSERT_EQ(::kill(running.program, row.signal), 0);
    }
    const int end = EndOf(running.holder, std::chrono::seconds(10));
    if (row.exit >= 0) {
      EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == row.exit) << "wait status " << end;
    } else {
      EXPECT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == row.signal && !WCOREDUMP(end))
          << "wait status " << end;
    }
    const Ran status = Svcrun(With("status"));
    if (row.exit == 0) {
      EXPECT_EQ(PidFile(), "");
      EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
      EXPECT_EQ(status.out, "not running\n");
    } else {
      // A failure (an end by a signal sent to the program itself, not
      // through svcrun, is one too): the digits stay, and status says dead.
      EXPECT_EQ(PidFile(), std::to_string(running.holder));
      EXPECT_EQ(status.ExitCode(), 1) << status.Describe();
      const std::string how =
          row.exit > 0 ? "ended with exit status " + std::to_string(row.exit)
                       : "killed by signal SIG" + std::string(::sigabbrev_np(row.signal));
      EXPECT_TRUE(status.out.starts_with("dead: program " + how + " at ")) << status.Describe();
    }
    EXPECT_EQ(sandbox::ReadQuietly(kLogPath).value_or("").find("Err:"), std::string::npos);
    sandbox::KillAll();
  }
}

// Catches a watcher that a log which takes no writes holds up: the stop is
// not passed on (behind a rotation waiting for the log), or the watcher
// waits for the log without end once the program has ended.
TEST_F(SvcrunTest, AStopIsServedWhileTheLogTakesNoWrites) {
  // A reader that never reads: the FIFO and then the pipe fill up.
  const svcstart::platform::File reader = FifoLogNobodyReads();
  ASSERT_TRUE(reader.IsOpen());
  const Running running = StartRunning({"yes", "a line of output"});
  ASSERT_NE(running.program, 0);
  // The program blocks on its full pipe once the relay is stuck.
  ASSERT_TRUE(BlockedOnItsPipe(running.program));
  // A rotation cannot drain the old log, and says so at its timeout; it
  // holds up nothing else.
  const Ran rotate = Svcrun(With("rotate", {"--timeout", "0.5"}));
  EXPECT_EQ(rotate.ExitCode(), 1) << rotate.Describe();
  EXPECT_EQ(rotate.out, "Err: the log takes no writes\n");
  EXPECT_EQ(::kill(running.holder, svcstart::platform::RotateSignal()), 0);
  const Ran stop = Svcrun(With("stop", {"--timeout", "20"}), As{}, std::chrono::seconds(30));
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
}

// Catches a stop lost while an end is still on its way to the log (here a
// log that takes no writes holds it there): under --restart=always the
// stop must end the service, not be forgotten for the next run.
TEST_F(SvcrunTest, AStopWhileAnEndIsLoggedEndsTheServiceForGood) {
  const svcstart::platform::File reader = FifoLogNobodyReads();
  ASSERT_TRUE(reader.IsOpen());
  const Running running =
      StartRunning({"yes", "a line of output"}, {"--restart=always", "--restart-delay", "0.01"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(BlockedOnItsPipe(running.program));
  // Reaped by the watcher, whose end of the run then waits for the relay.
  ASSERT_EQ(::kill(running.program, SIGKILL), 0);
  ASSERT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
  ASSERT_EQ(::kill(running.holder, SIGTERM), 0);
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(30)));
}

// Wrote is the number of bytes program has written (wchar of its
// /proc/PID/io), nothing when /proc does not say.
std::optional<std::size_t> Wrote(pid_t program) {
  const std::string io =
      sandbox::ReadQuietly("/proc/" + std::to_string(program) + "/io").value_or("");
  const std::size_t at = io.find("wchar: ");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(io.substr(at + 7));
}

// Catches an Exit line written before output the program left in its
// pipe: the log, a FIFO the test reads only once the program has ended,
// holds the relay up, so that the pipe is full when the end is taken.
TEST_F(SvcrunTest, TheExitLineFollowsAllThePipeHeldAtTheEnd) {
  const svcstart::platform::File reader = FifoLogNobodyReads();
  ASSERT_TRUE(reader.IsOpen());
  const std::string line = "a line of output\n";
  const Running running = StartRunning({"yes", line.substr(0, line.size() - 1)});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(BlockedOnItsPipe(running.program));
  const std::optional<std::size_t> written = Wrote(running.program);
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(::kill(running.program, SIGKILL), 0);
  // Reaped: the watcher has taken the end.
  ASSERT_TRUE(GoneWithin(running.program, std::chrono::seconds(20)));
  // Read to the end of file, once the watcher has ended.
  std::string log;
  char buffer[65536];
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    const ssize_t got = ::read(reader.Get(), buffer, sizeof buffer);
    if (got == 0) {
      break;
    }
    if (got > 0) {
      log.append(buffer, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string exit = " Exit: killed by signal SIGKILL\n";
  const std::size_t at = log.find(exit);
  ASSERT_NE(at, std::string::npos)
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 200));
  EXPECT_EQ(at + exit.size(), log.size()) << "lines after the Exit line";
  std::size_t before = 0;
  for (std::size_t next = log.find(line); next < at; next = log.find(line, next + line.size())) {
    before += line.size();
  }
  EXPECT_GE(before, *written) << "output the pipe held came after the Exit line, or was lost";
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
}

// Sent writes request as a line to the watcher's control socket, as root,
// and gives the connection, which is not open where that failed.
svcstart::platform::File Sent(const std::string& request) {
  svcstart::platform::File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = kRunDir + "/service.sock";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::string line = request + "\n";
  if (!socket.IsOpen() ||
      ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::write(socket.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return svcstart::platform::File();
  }
  return socket;
}

// AnswerOf reads what the watcher answers on socket until it closes it, for
// at most 30 s.
std::string AnswerOf(const svcstart::platform::File& socket) {
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd ready{.fd = socket.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) != 1) {
      continue;
    }
    std::array<char, 512> buffer{};
    const ssize_t got = ::read(socket.Get(), buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    answer.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return answer;
}

// A stop while an end is logged: an order of requests and a stop.
struct StopWhileLogged {
  const char* name;
  bool restartBefore;  // a restart request before the stop
  bool restartAfter;   // one after it
  bool byRequest;      // the stop is a kill request, not SIGTERM
};

// Catches a stop lost to a kill request or a restart request that comes
// while an end is still on its way to the log (a log that takes no writes
// holds it there), in either order: under --restart=always the stop ends
// the service for good, its pid file emptied, and a waiting restart is told
// that no run follows.
class SvcrunStopTest : public SvcrunTest {
 protected:
  void StopsForGood(const std::vector<StopWhileLogged>& cases) {
    const std::string notAgain =
        "1 /usr/bin/yes was killed by signal 9 (SIGKILL) after a stop: it is not started "
        "again\n";
    for (const StopWhileLogged& one : cases) {
      SCOPED_TRACE(one.name);
      ::unlink(kLogPath.c_str());
      const svcstart::platform::File reader = FifoLogNobodyReads();
      ASSERT_TRUE(reader.IsOpen());
      const Running running = StartRunning({"yes", "a line of output"},
                                           {"--restart=always", "--restart-delay", "0.01"});
      ASSERT_NE(running.program, 0);
      ASSERT_TRUE(BlockedOnItsPipe(running.program));
      ASSERT_EQ(::kill(running.program, SIGKILL), 0);
      ASSERT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
      // The end now waits for the relay, 5 s at most: each request is
      // served meanwhile, in the order sent.
      svcstart::platform::File restart;
      if (one.restartBefore) {
        restart = Sent("restart nokill 10000");
        ASSERT_TRUE(restart.IsOpen());
      }
      if (one.byRequest) {
        const svcstart::platform::File kill = Sent("kill");
        ASSERT_TRUE(kill.IsOpen());
        EXPECT_EQ(AnswerOf(kill), "0 \n");
      } else {
        ASSERT_EQ(::kill(running.holder, SIGTERM), 0);
        // Once status is answered, the signal (readable before status was
        // asked) is served: the requests after it come after the stop.
        (void)Svcrun(With("status"));
      }
      if (one.restartAfter) {
        // As svcrun restart asks, and says.
        const Ran restarted = Svcrun(With("restart"), As{}, std::chrono::seconds(30));
        EXPECT_EQ(restarted.ExitCode(), 1) << restarted.Describe();
        EXPECT_EQ(restarted.out, "Err: " + notAgain.substr(2)) << restarted.Describe();
      }
      if (restart.IsOpen()) {
        EXPECT_EQ(AnswerOf(restart), notAgain);
      }
      if (!GoneWithin(running.holder, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the service runs on after the stop";
        (void)::kill(running.holder, SIGKILL);
        (void)GoneWithin(running.holder, std::chrono::seconds(5));
        return;
      }
      EXPECT_EQ(PidFile(), "");
      const Ran status = Svcrun(With("status"));
      EXPECT_EQ(status.out, "not running\n") << status.Describe();
    }
  }
};

TEST_F(SvcrunStopTest, AStopSignalWinsOverARestartWhileAnEndIsLogged) {
  StopsForGood({
      {"a restart request, then SIGTERM", true, false, false},
      {"SIGTERM, then a restart request", false, true, false},
  });
}

TEST_F(SvcrunStopTest, AKillRequestWhileAnEndIsLoggedEndsTheServiceForGood) {
  StopsForGood({
      {"a kill request", false, false, true},
      {"a restart request, then a kill request", true, false, true},
  });
}

// Catches a log reopened before the pipe is drained, where the relay keeps
// up and the pipe is found empty: here the old log (a FIFO the test reads
// only once the rotation is asked for) holds the relay up until the pipe
// is full, so all the pipe held must reach the old log before the new one
// is opened.
TEST_F(SvcrunTest, ARotationDrainsAFullPipeIntoTheOldLog) {
  // Not read until the rotation is asked for.
  const svcstart::platform::File reader = FifoLogNobodyReads();
  ASSERT_TRUE(reader.IsOpen());
  const Ran started = Svcrun(StartArgs({}, {"svcrun_fixture", "count", "0"}));
  ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
  std::optional<Running> running;
  for (int i = 0; i < 2000 && !running.has_value(); ++i) {
    running = ParseRunning(Svcrun(With("status")).out);
  }
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(BlockedOnItsPipe(running->program));
  // What the program has written so far, all of it before the request.
  const std::optional<std::size_t> written = Wrote(running->program);
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  std::atomic<bool> answered = false;
  std::optional<Ran> rotate;
  std::thread rotating([&] {
    rotate = Svcrun(With("rotate", {"--timeout", "20"}));
    answered = true;
  });
  // Nothing is read until the request has reached the watcher, which
  // cannot answer before the old log is read, or until a rotation that did
  // not wait has answered (a machine too slow for the request to arrive in
  // time makes this test weaker, never wrong).
  for (int i = 0; i < 400 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The old log is read until the rotation has answered and the relay has
  // left it: the end of file, or nothing more for a while after the answer.
  std::size_t old = 0;
  char buffer[65536];
  int quiet = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       Clock::now() < deadline && quiet < 50;) {
    const ssize_t got = ::read(reader.Get(), buffer, sizeof buffer);
    if (got > 0) {
      old += static_cast<std::size_t>(got);
      quiet = 0;
      continue;
    }
    if (got == 0 && answered) {
      break;
    }
    quiet = answered ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rotating.join();
  ASSERT_TRUE(rotate.has_value());
  EXPECT_EQ(rotate->ExitCode(), 0) << rotate->Describe();
  EXPECT_GE(old, *written) << "the old log lost what the pipe held";
  EXPECT_TRUE(WaitForText(kLogPath, "line "));
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(running->holder, std::chrono::seconds(5)));
}

// ParentOf is the PPid of /proc/PID/status, 0 when gone.
pid_t ParentOf(pid_t pid) {
  const std::string line = sandbox::StatusLines(pid, {"PPid"});
  return line.starts_with("PPid:\t") ? std::stoi(line.substr(6)) : 0;
}

// ChildRunning is a child of parent whose command line holds text, 0 when
// there is none.
pid_t ChildRunning(pid_t parent, const std::string& text) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return 0;
  }
  pid_t found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (found != 0 || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string cmdline = sandbox::ReadQuietly("/proc/" + name + "/cmdline").value_or("");
    if (cmdline.find(text) != std::string::npos && ParentOf(std::stoi(name)) == parent) {
      found = std::stoi(name);
    }
  }
  ::closedir(proc);
  return found;
}

// Catches signals left blocked in the runs that do not watch: a Ctrl-C
// (SIGINT) must still end a waiting start and a waiting stop.
TEST_F(SvcrunTest, ACtrlCStillEndsAWaitingStartAndAWaitingStop) {
  std::optional<Ran> started;
  std::thread start([&] {
    started =
        Svcrun(StartArgs({"--ready=notify", "--timeout", "30"}, {"svcrun_fixture", "signals"}),
               As{}, std::chrono::seconds(60));
  });
  pid_t holder = 0;
  for (int i = 0; i < 2000 && holder == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string pid = sandbox::ReadQuietly(kPidPath).value_or("");
    holder = pid.empty() ? 0 : std::stoi(pid);
  }
  ASSERT_NE(holder, 0);
  // The waiting first run started the detached run.
  const pid_t first = ParentOf(holder);
  ASSERT_GT(first, 1);
  ASSERT_EQ(::kill(first, SIGINT), 0);
  start.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(WIFSIGNALED(started->status) && WTERMSIG(started->status) == SIGINT)
      << started->Describe();
  EXPECT_FALSE(started->timedOut);

  // The program catches SIGTERM and ends; one that does not is the stop's
  // wait: sh ignoring it.
  sandbox::KillAll();
  Fresh();
  const Running running = StartRunning({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  ASSERT_NE(running.program, 0);
  std::optional<Ran> stopped;
  std::thread stop([&] {
    stopped = Svcrun(With("stop", {"--timeout", "30"}), As{}, std::chrono::seconds(60));
  });
  pid_t stopper = 0;
  for (int i = 0; i < 2000 && stopper == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopper = ChildRunning(::getpid(), std::string("stop") + '\0' + "--run-dir");
  }
  ASSERT_NE(stopper, 0);
  ASSERT_EQ(::kill(stopper, SIGINT), 0);
  stop.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(WIFSIGNALED(stopped->status) && WTERMSIG(stopped->status) == SIGINT)
      << stopped->Describe();
}

// Catches job control that stops the watcher alone (the program runs on)
// or never continues the program.
TEST_F(SvcrunTest, JobControlStopsAndContinuesTheProgramAndTheWatcher) {
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_NE(running.program, 0);
  for (const int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE("signal " + std::to_string(stop));
    ASSERT_EQ(::kill(running.holder, stop), 0);
    EXPECT_TRUE(StateWithin(running.program, 'T', std::chrono::seconds(10)));
    EXPECT_TRUE(StateWithin(running.holder, 'T', std::chrono::seconds(10)));
    ASSERT_EQ(::kill(running.holder, SIGCONT), 0);
    EXPECT_TRUE(StateWithin(running.holder, 'S', std::chrono::seconds(10)));
    EXPECT_TRUE(StateWithin(running.program, 'S', std::chrono::seconds(10)));
  }
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(5)));
}

// Catches a program that outlives its watcher (no parent-death signal).
TEST_F(SvcrunTest, TheProgramEndsWithAKilledWatcher) {
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_NE(running.program, 0);
  ASSERT_EQ(::kill(running.holder, SIGKILL), 0);
  EXPECT_TRUE(GoneWithin(running.program, std::chrono::seconds(10)));
}

// Catches a kill request passed on as it came (a real-time signal) instead
// of SIGKILL: the program ignores every signal it can.
TEST_F(SvcrunTest, TheKillRequestEndsTheProgramWithSigkill) {
  const Running running = StartRunning({"svcrun_fixture", "signals"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(WaitForText(kLogPath, "catching\n"));
  ASSERT_EQ(::kill(running.holder, svcstart::platform::KillSignal()), 0);
  const int end = EndOf(running.holder, std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(end) && WTERMSIG(end) == SIGKILL) << "the watcher's wait status " << end;
  EXPECT_EQ(Got(sandbox::ReadQuietly(kLogPath).value_or(""), svcstart::platform::KillSignal()), 0);
  EXPECT_EQ(PidFile(), "");
}

// ------------------------------------------------------------ foreground

// ArgvOf is an argv for execve of all, which must outlive it.
std::vector<char*> ArgvOf(std::vector<std::string>& all) {
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// Catches the terminal's signals reaching the program directly (it must be
// in a process group of its own, in the background of the terminal) or
// Ctrl-Z stopping svcrun alone: svcrun start --foreground typed at an
// interactive shell, the terminal a pseudo-terminal, svcrun its foreground
// job.
TEST_F(SvcrunTest, AtATerminalCtrlCReachesTheProgramOnceAndCtrlZStopsBoth) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  const svcstart::platform::File terminal(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::vector<std::string> all =
      svcrun_test::SvcrunCommand(StartArgs({"--foreground"}, {"svcrun_fixture", "signals"}));
  std::vector<char*> argv = ArgvOf(all);
  std::string path = "PATH=" + SearchPath();
  const pid_t child = ::fork();
  if (child == 0) {
    // A session of its own whose terminal is the slave: its group is the
    // terminal's foreground, as a shell makes a job it runs.
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    char* envp[] = {path.data(), nullptr};
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitForText(kLogPath, "catching\n"));
  const pid_t program = static_cast<pid_t>(svcstart::platform::ChildOf(child));
  ASSERT_NE(program, 0);
  EXPECT_EQ(GroupOf(child), child);
  EXPECT_EQ(GroupOf(program), program);

  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C
  EXPECT_TRUE(WaitForText(kLogPath, "got " + std::to_string(SIGINT) + "\n"));
  ASSERT_EQ(::write(master, "\x1a", 1), 1);  // Ctrl-Z
  EXPECT_TRUE(StateWithin(program, 'T', std::chrono::seconds(10)));
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WUNTRACED | WNOHANG)) == 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
  // fg: the shell continues its job's group.
  ASSERT_EQ(::kill(-child, SIGCONT), 0);
  EXPECT_TRUE(StateWithin(program, 'S', std::chrono::seconds(10)));
  EXPECT_TRUE(StateWithin(child, 'S', std::chrono::seconds(10)));

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  const int end = EndOf(child, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "wait status " << end;
  const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
  EXPECT_EQ(Got(log, SIGINT), 1) << log;
  EXPECT_EQ(Got(log, SIGTSTP), 0) << log;
}

TEST_F(SvcrunTest, ForegroundUnderASupervisorEndsAsTheProgramEnded) {
  // The supervisor: this test, which starts svcrun as its child and keeps
  // it there.
  std::vector<std::string> all =
      svcrun_test::SvcrunCommand(StartArgs({"--foreground"}, {"sleep", "1000"}));
  std::vector<char*> argv = ArgvOf(all);
  std::string path = "PATH=" + SearchPath();
  const pid_t child = ::fork();
  if (child == 0) {
    char* envp[] = {path.data(), nullptr};
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  std::optional<Running> running;
  for (int i = 0; i < 400 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Ran status = Svcrun(With("status"));
    running = ParseRunning(status.out);
  }
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->holder, child);
  EXPECT_EQ(PidFile(), std::to_string(child));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_TRUE(GoneWithin(running->program, std::chrono::seconds(5)));
  EXPECT_EQ(Svcrun(With("status")).ExitCode(), 3);
}

// ------------------------------------------------------------ supervision

// LogEvents is the log without the timestamps: "Start", "Exit: status 3", ...
std::vector<std::string> LogEvents() {
  static const std::regex stamp(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  std::vector<std::string> events;
  std::istringstream lines(sandbox::ReadQuietly(kLogPath).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    events.push_back(std::regex_replace(line, stamp, ""));
  }
  return events;
}

// LoggedEvents is LogEvents once the log holds as many lines as expected,
// waited for 10 s at most: the watcher's lines reach the log through the
// relay, and status or a restart's answer can show a run before its Start
// line is written.
std::vector<std::string> LoggedEvents(const std::vector<std::string>& expected) {
  const auto lines = [] {
    const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (lines() < expected.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return LogEvents();
}

// KeysOf is what a shell that evals status --format=keys then sees, and
// status's exit code.
std::string KeysOf() {
  const Ran status = Svcrun(With("status", {"--format=keys"}));
  sandbox::WriteFile("/home/keys", status.out, 0600);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return "pipe2 failed";
  }
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c",
            "eval \"$(cat /home/keys)\"; "
            "echo \"$STATE|$PID|$PROGRAM_PID|$RESTARTS|$LAST_EXIT|$LAST_EXIT_TIME\"",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen = "rc=" + std::to_string(status.ExitCode()) + " ";
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int ended = 0;
  (void)::waitpid(shell, &ended, 0);
  ::unlink("/home/keys");
  return seen;
}

// Catches an end that is not logged, a restart without the back-off (too
// soon: the waits are bounded from below), a limit not kept, status
// without the restart wait or the dead record, and keys that differ.
TEST_F(SvcrunTest, AProgramThatFailsIsRestartedWithTheBackOffThenGivenUp) {
  const auto began = Clock::now();
  const Ran started =
      Svcrun(StartArgs({"--restart=on-failure", "--restart-delay", "0.2:1", "--restart-limit", "3"},
                       {"svcrun_fixture", "exit", "3"}));
  EXPECT_EQ(started.ExitCode(), 0) << started.Describe();
  // While it waits: the restarting line, exit 3.
  std::string restarting;
  for (int i = 0; i < 1000 && restarting.empty(); ++i) {
    const Ran status = Svcrun(With("status"));
    if (status.ExitCode() == 3 && status.out.starts_with("restarting: ")) {
      restarting = status.out;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(std::regex_match(
      restarting, std::regex(R"(restarting: pid [1-9][0-9]*, program ended with exit status 3, )"
                             R"(next start in [0-9.]+ s \(restart [1-3]\)\n)")))
      << restarting;
  ASSERT_TRUE(WaitForText(kLogPath, "Gave up after 3 restarts\n", std::chrono::seconds(20)));
  // Three waits of 0.2, 0.4 and 0.8 s at least.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(1400));
  const std::vector<std::string> expected = {
      "Start", "Exit: status 3", "Restart in 0.2 s (restart 1)",
      "Start", "Exit: status 3", "Restart in 0.4 s (restart 2)",
      "Start", "Exit: status 3", "Restart in 0.8 s (restart 3)",
      "Start", "Exit: status 3", "Gave up after 3 restarts"};
  EXPECT_EQ(LogEvents(), expected);

  const std::string holder = PidFile();
  ASSERT_TRUE(GoneWithin(std::stoi(holder), std::chrono::seconds(5)));
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 1) << status.Describe();
  EXPECT_TRUE(std::regex_match(
      status.out, std::regex(R"(dead: program ended with exit status 3 at )"
                             R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n)")))
      << status.Describe();
  EXPECT_TRUE(std::regex_match(KeysOf(), std::regex(R"(rc=1 dead\|\|\|\|exit:3\|[1-9][0-9]+\n)")))
      << KeysOf();
  // A later start takes the dead record over.
  const Running again = StartRunning({"sleep", "1000"});
  EXPECT_TRUE(std::regex_match(KeysOf(),
                               std::regex("rc=0 running\\|" + std::to_string(again.holder) + "\\|" +
                                          std::to_string(again.program) + "\\|0\\|\\|\n")))
      << KeysOf();
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_EQ(KeysOf(), "rc=3 not-running|||||\n");
}

// Catches the watcher's lines out of order or lost when restarts follow
// one another closely: a Start written before the Exit and Restart lines
// still on their way to the log, a line left out during a drain, or the
// last lines lost as the watcher ends.
TEST_F(SvcrunTest, RestartsInQuickSuccessionLogEveryLineInOrder) {
  constexpr int kRestarts = 30;
  const Ran started = Svcrun(StartArgs({"--restart=on-failure", "--restart-delay", "0.01:0.01",
                                        "--restart-limit", std::to_string(kRestarts)},
                                       {"svcrun_fixture", "exit", "3"}));
  ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
  const std::string last = "Gave up after " + std::to_string(kRestarts) + " restarts";
  ASSERT_TRUE(WaitForText(kLogPath, last + "\n", std::chrono::seconds(60)))
      << sandbox::ReadQuietly(kLogPath).value_or("");
  // A run that lasted the delay's maximum counts as healthy and starts the
  // count again (on a loaded machine an exit can take 0.01 s): each
  // restart's number follows the one before or is 1 again, and the limit is
  // reached by restarts in a row.
  const std::vector<std::string> events = LogEvents();
  std::vector<std::string> expected;
  int restart = 0;
  for (std::size_t at = 2; at < events.size() || expected.empty(); at += 3) {
    const bool final = at + 1 >= events.size();
    const auto line = [](int n) { return "Restart in 0.01 s (restart " + std::to_string(n) + ")"; };
    if (!final) {
      restart = events[at] == line(restart + 1) ? restart + 1 : 1;
    }
    expected.insert(expected.end(), {"Start", "Exit: status 3", final ? last : line(restart)});
  }
  EXPECT_EQ(events, expected);
  EXPECT_EQ(restart, kRestarts);
}

// Catches a kill -9 of the program that looks like a clean stop (status 3,
// nothing logged), and one under --restart that is not restarted.
TEST_F(SvcrunTest, AKilledProgramIsDeadOrBackUnderRestart) {
  const Running first = StartRunning({"sleep", "1000"});
  ASSERT_NE(first.program, 0);
  ASSERT_EQ(::kill(first.program, SIGKILL), 0);
  ASSERT_TRUE(GoneWithin(first.holder, std::chrono::seconds(5)));
  const Ran dead = Svcrun(With("status"));
  EXPECT_EQ(dead.ExitCode(), 1) << dead.Describe();
  EXPECT_TRUE(dead.out.starts_with("dead: program killed by signal SIGKILL at "))
      << dead.Describe();
  EXPECT_EQ(LogEvents(), (std::vector<std::string>{"Start", "Exit: killed by signal SIGKILL"}));

  ASSERT_EQ(::truncate(kLogPath.c_str(), 0), 0);
  const Running second =
      StartRunning({"sleep", "1000"}, {"--restart=on-failure", "--restart-delay", "0.01"});
  ASSERT_NE(second.program, 0);
  ASSERT_EQ(::kill(second.program, SIGKILL), 0);
  std::optional<Running> back;
  for (int i = 0; i < 1000 && !back.has_value(); ++i) {
    ReapAny();
    const auto now = ParseRunning(Svcrun(With("status")).out);
    if (now.has_value() && now->program != second.program) {
      back = now;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->holder, second.holder);
  const std::vector<std::string> restarted = {"Start", "Exit: killed by signal SIGKILL",
                                              "Restart in 0.01 s (restart 1)", "Start"};
  EXPECT_EQ(LoggedEvents(restarted), restarted);
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(back->program, std::chrono::seconds(5)));
  EXPECT_EQ(Svcrun(With("status")).out, "not running\n");
}

// Catches a restarted run's READY=1 that status does not note, one noted
// before it came (of the first run, or kept from the run before), and a
// READY=1 that changes anything but status.
TEST_F(SvcrunTest, StatusNotesARestartedRunsReadiness) {
  std::optional<Ran> started;
  std::thread start([&] {
    started =
        Svcrun(StartArgs({"--ready=notify", "--restart=on-failure", "--restart-delay", "0.01:1000"},
                         {"svcrun_fixture", "notify-child"}));
  });
  // A run that has set up its SIGUSR1 handler: the signal, passed on by
  // the watcher, has its child send READY=1.
  const auto listening = [](pid_t program) { return CatchesWithin(program, SIGUSR1); };
  auto [holder, program] = HolderAndProgram();
  ASSERT_NE(program, 0);
  ASSERT_TRUE(listening(program));
  ASSERT_EQ(::kill(holder, SIGUSR1), 0);
  start.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->ExitCode(), 0) << started->Describe();
  const std::string running = "running: pid " + std::to_string(holder) + ", program pid ";
  // The first run's readiness is what start said.
  EXPECT_EQ(Svcrun(With("status")).out, running + std::to_string(program) + "\n");

  // rerun kills the run, and gives the next once status names it.
  const auto rerun = [&](pid_t before) {
    EXPECT_EQ(::kill(before, SIGKILL), 0);
    for (int i = 0; i < 2000; ++i) {
      ReapAny();
      const auto now = ParseRunning(Svcrun(With("status")).out);
      if (now.has_value() && now->program != before) {
        return now->program;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_t{0};
  };
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const pid_t again = rerun(program);
    ASSERT_NE(again, 0);
    ASSERT_TRUE(listening(again));
    const Ran waiting = Svcrun(With("status"));
    EXPECT_EQ(waiting.ExitCode(), 0) << waiting.Describe();
    EXPECT_EQ(waiting.out, running + std::to_string(again) + "\n");
    ASSERT_EQ(::kill(holder, SIGUSR1), 0);
    const std::string noted = running + std::to_string(again) + ", ready\n";
    Ran seen;
    for (int i = 0; i < 2000 && seen.out != noted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = Svcrun(With("status"));
    }
    EXPECT_EQ(seen.out, noted) << seen.Describe();
    EXPECT_EQ(seen.ExitCode(), 0) << seen.Describe();
    // The keys stay as they were.
    EXPECT_TRUE(std::regex_match(
        KeysOf(),
        std::regex("rc=0 running\\|" + std::to_string(holder) + "\\|" + std::to_string(again) +
                   "\\|" + std::to_string(restart) + "\\|signal:KILL\\|[1-9][0-9]+\n")))
        << KeysOf();
    program = again;
  }
  const std::vector<std::string> restarted = {
      "Start", "Exit: killed by signal SIGKILL", "Restart in 0.01 s (restart 1)",
      "Start", "Exit: killed by signal SIGKILL", "Restart in 0.02 s (restart 2)",
      "Start"};
  EXPECT_EQ(LoggedEvents(restarted), restarted);
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(holder, std::chrono::seconds(5)));
}

// Catches --ready=alive that answers before its time, or 0 for a program
// that died of a bad directive in the meantime.
TEST_F(SvcrunTest, AliveReadinessWaitsAndReportsAnEarlyEnd) {
  const Ran early = Svcrun(
      StartArgs({"--ready=alive:1", "--restart=on-failure"}, {"svcrun_fixture", "exit", "1"}));
  EXPECT_EQ(early.ExitCode(), 1) << early.Describe();
  EXPECT_EQ(early.out, "Err: " + fixtureProgram + " exited with status 1 before it was ready\n");
  const Ran alive = Svcrun(StartArgs({"--ready=alive:0.3"}, {"sleep", "1000"}));
  EXPECT_EQ(alive.ExitCode(), 0) << alive.Describe();
  EXPECT_GE(alive.took, std::chrono::milliseconds(300));
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
}

// Catches a restart that ends the watcher, loses its pid or lock, answers
// before the new run, or one that claims a service that does not run.
TEST_F(SvcrunTest, RestartRunsTheProgramAgainUnderTheSameWatcher) {
  const Ran none = Svcrun(With("restart"));
  EXPECT_EQ(none.ExitCode(), 3) << none.Describe();
  EXPECT_EQ(none.out, "not running\n");
  const Running first = StartRunning({"sleep", "1000"});
  ASSERT_NE(first.program, 0);
  const Ran restart = Svcrun(With("restart", {"--timeout", "5"}));
  EXPECT_EQ(restart.ExitCode(), 0) << restart.Describe();
  EXPECT_EQ(restart.out + restart.err, "");
  EXPECT_TRUE(GoneWithin(first.program, std::chrono::seconds(5)));
  const auto after = ParseRunning(Svcrun(With("status")).out);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->holder, first.holder);
  EXPECT_NE(after->program, first.program);
  EXPECT_EQ(PidFile(), std::to_string(first.holder));
  const std::vector<std::string> restarted = {"Start", "Exit: killed by signal SIGTERM", "Start"};
  EXPECT_EQ(LoggedEvents(restarted), restarted);
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(first.holder, std::chrono::seconds(5)));
}

// Catches a start that waits out the restart delay (1000 s here, so only a
// hang reaches it), one that starts a different program or options in the
// waiting watcher, and a stop that does not end the wait for good.
TEST_F(SvcrunTest, StartDuringARestartWaitRunsTheProgramAtOnce) {
  const std::vector<std::string> options = {"--restart=on-failure", "--restart-delay", "1000"};
  const std::vector<std::string> program = {"svcrun_fixture", "exit", "3"};
  EXPECT_EQ(Svcrun(StartArgs(options, program)).ExitCode(), 0);
  ASSERT_TRUE(WaitForText(kLogPath, "Restart in 1000 s (restart 1)\n"));
  const std::string holder = PidFile();
  // Another program, or the same one with what it is given changed.
  std::vector<std::vector<std::string>> others = {
      StartArgs(options, {"svcrun_fixture", "exit", "4"})};
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--env", "A=1"}, {"--nice", "5"}, {"--chdir", "/tmp"}}) {
    std::vector<std::string> changed = options;
    changed.insert(changed.end(), more.begin(), more.end());
    others.push_back(StartArgs(changed, program));
  }
  for (const std::vector<std::string>& args : others) {
    const Ran other = Svcrun(args);
    EXPECT_EQ(other.ExitCode(), 1) << other.Describe();
    EXPECT_EQ(other.out, "Err: already running as process " + holder +
                             ", with another program or other options\n");
  }
  const Ran again = Svcrun(StartArgs(options, program));
  EXPECT_EQ(again.ExitCode(), 0) << again.Describe();
  EXPECT_EQ(again.out + again.err, "");
  ASSERT_TRUE(WaitForText(kLogPath, "Restart in 1000 s (restart 2)\n"));
  EXPECT_EQ(LogEvents(),
            (std::vector<std::string>{"Start", "Exit: status 3", "Restart in 1000 s (restart 1)",
                                      "Start", "Exit: status 3", "Restart in 1000 s (restart 2)"}));
  EXPECT_EQ(PidFile(), holder);
  // Rotation works as while the program runs.
  const Ran rotate = Svcrun(With("rotate"));
  EXPECT_EQ(rotate.ExitCode(), 0) << rotate.Describe();
  const Ran reload = Svcrun(With("reload"));
  EXPECT_EQ(reload.ExitCode(), 1) << reload.Describe();
  EXPECT_EQ(reload.out,
            "Err: the program is waiting to be started again: there is no program to signal\n");
  const Ran stop = Svcrun(With("stop"));
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  EXPECT_TRUE(GoneWithin(std::stoi(holder), std::chrono::seconds(5)));
  EXPECT_EQ(Svcrun(With("status")).out, "not running\n");
}

// Catches output that does not reach the supervisor's own pipes (a relay,
// or a log made), files made without a run directory, and svcrun's lines
// anywhere but its standard error.
TEST_F(SvcrunTest, ForegroundWithoutLogOrRunDirectoryWritesToItsOwnOutput) {
  const std::string script =
      "echo to-out; echo to-err >&2; a=$(readlink /proc/$$/fd/1); "
      "b=$(readlink /proc/$$/fd/2); echo \"$a\" >&2; echo \"$b\" >&2; exit 3";
  const Ran ran = Svcrun({"start", "--foreground", "--", "sh", "-c", script});
  EXPECT_EQ(ran.ExitCode(), 3) << ran.Describe();
  EXPECT_EQ(ran.out, "to-out\n");
  static const std::regex stamp(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  std::vector<std::string> lines;
  std::istringstream err(ran.err);
  for (std::string line; std::getline(err, line);) {
    lines.push_back(std::regex_replace(line, stamp, ""));
  }
  ASSERT_EQ(lines.size(), 5U) << ran.Describe();
  EXPECT_EQ(lines[0], "Start");
  EXPECT_EQ(lines[1], "to-err");
  // The program's 1 and 2 are the two pipes this test gave svcrun, not one
  // of svcrun's own on both.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(pipe:\[[0-9]+\])"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(pipe:\[[0-9]+\])"))) << lines[3];
  EXPECT_NE(lines[2], lines[3]);
  EXPECT_EQ(lines[4], "Exit: status 3");
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
}

// Catches a rotate that returns before the watcher has the new log, or
// exits 0 when the new log was refused (the old one then stays in use).
TEST_F(SvcrunTest, RotateAnswersWithTheOutcomeOfTheReopen) {
  const Running running = StartRunning({"svcrun_fixture", "count", "20"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(WaitForText(kLogPath, "line 3\n"));
  const std::string old = kLogPath + ".1";
  ASSERT_EQ(::rename(kLogPath.c_str(), old.c_str()), 0);
  sandbox::WriteFile(kLogPath, "", 0644);  // root's
  const Ran refused = Svcrun(With("rotate"));
  EXPECT_EQ(refused.ExitCode(), 1) << refused.Describe();
  EXPECT_EQ(refused.out, "Err: open " + kLogPath + ": not owned by daemon\n") << refused.Describe();
  const std::size_t before = sandbox::ReadQuietly(old).value_or("").size();
  ASSERT_TRUE(WaitForText(old, "line 8\n"));
  EXPECT_GT(sandbox::ReadQuietly(old).value_or("").size(), before);
  EXPECT_EQ(sandbox::ReadQuietly(kLogPath).value_or("?"), "");

  ASSERT_EQ(::unlink(kLogPath.c_str()), 0);
  const Ran rotated = Svcrun(With("rotate"));
  EXPECT_EQ(rotated.ExitCode(), 0) << rotated.Describe();
  EXPECT_EQ(rotated.out + rotated.err, "");
  // Answered once the new log is open: it is there as the rotate returns.
  EXPECT_EQ(sandbox::Summary(kLogPath), "file 0640 1:1");
  EXPECT_TRUE(WaitForText(kLogPath, "line "));
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
}

// Planted is a listener that another process of the service user put at
// the control socket's name: it answers each client "0 ok" and writes what
// each sent to heard.
struct Planted {
  pid_t pid = 0;
  svcstart::platform::File heard;
};
Planted PlantListener(const std::string& path, uid_t uid, gid_t gid) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    return {};
  }
  int bound[2];
  if (::pipe2(bound, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    ::close(bound[0]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::write(bound[1], "y", 1) != 1) {
      ::_exit(2);
    }
    for (;;) {
      sockaddr_un from{};
      socklen_t length = sizeof from;
      const int client =
          ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      pollfd one{client, POLLIN, 0};
      if (::poll(&one, 1, 500) > 0) {
        char buffer[256];
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got > 0) {
          (void)::write(pipe[1], buffer, static_cast<std::size_t>(got));
        }
      }
      (void)::send(client, "0 ok\n", 5, MSG_NOSIGNAL);
      ::close(client);
    }
  }
  ::close(pipe[1]);
  ::close(bound[1]);
  char done = 0;
  const bool ready = ::read(bound[0], &done, 1) == 1;
  ::close(bound[0]);
  if (!ready) {
    ::close(pipe[0]);
    return {};
  }
  return Planted{child, svcstart::platform::File(pipe[0])};
}

// HeardBy ends the planted listener and gives what it was sent.
std::string HeardBy(Planted& planted) {
  ::kill(planted.pid, SIGKILL);
  (void)::waitpid(planted.pid, nullptr, 0);
  std::string heard;
  char buffer[256];
  for (ssize_t got = 0; (got = ::read(planted.heard.Get(), buffer, sizeof buffer)) > 0;) {
    heard.append(buffer, static_cast<std::size_t>(got));
  }
  return heard;
}

// Catches svcrun's requests sent to whatever holds the lock: a library
// service of the same user, which the rotate signal would have killed, or
// another process of that user listening at the control socket's name.
TEST_F(SvcrunTest, ALibraryServiceHoldingTheLockGetsNoneOfSvcrunsRequests) {
  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE, "--drop"};
  static std::vector<sandbox::Process> firstRuns;
  sandbox::Process& first = firstRuns.emplace_back(sandbox::Launch(options));
  ASSERT_EQ(first.WaitForExit(), 0);
  ASSERT_TRUE(WaitForText(kLogPath, "Serving pid "));
  const pid_t service = std::stoi(PidFile());
  const std::string refusal = "Err: the process " + std::to_string(service) +
                              " holding the pid file is not svcrun's watcher\n";
  for (const bool plant : {false, true}) {
    SCOPED_TRACE(plant ? "a listener of daemon's at the socket's name" : "nothing at the name");
    Planted planted;
    if (plant) {
      planted = PlantListener(kRunDir + "/service.sock", 1, 1);
      ASSERT_NE(planted.pid, 0);
    }
    for (const std::string command : {"rotate", "restart"}) {
      SCOPED_TRACE(command);
      const Ran ran = Svcrun(With(command));
      EXPECT_EQ(ran.ExitCode(), 1) << ran.Describe();
      EXPECT_EQ(ran.out, refusal);
    }
    const Ran status = Svcrun(With("status"));
    EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
    EXPECT_EQ(status.out, "running: pid " + std::to_string(service) + "\n");
    if (plant) {
      EXPECT_EQ(HeardBy(planted), "");
      ASSERT_EQ(::unlink((kRunDir + "/service.sock").c_str()), 0);
    }
  }
  EXPECT_TRUE(Exists(service));
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  EXPECT_TRUE(GoneWithin(service, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitForText(kLogPath, "Stop\n"));
}

// Catches a watcher whose control socket is held up, or its descriptors
// used up, by clients that connect and send nothing.
TEST_F(SvcrunTest, SilentClientsOfTheControlSocketHoldNothingUp) {
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_NE(running.program, 0);
  std::vector<svcstart::platform::File> silent;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = kRunDir + "/service.sock";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 40; ++i) {
    svcstart::platform::File one(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(one.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    silent.push_back(std::move(one));
    // Each is accepted before the next: the backlog is not what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Ran status = Svcrun(With("status"));
  EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
  const auto after = ParseRunning(status.out);
  ASSERT_TRUE(after.has_value()) << status.Describe();
  EXPECT_EQ(after->program, running.program);
  EXPECT_LT(Descriptors(running.holder).size(), 40U);
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
}

// ZombieChildren are the children of parent that have ended unreaped.
std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> zombies;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "opendir /proc: " << std::strerror(errno);
    return zombies;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = sandbox::ReadQuietly("/proc/" + name + "/stat").value_or("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == parent) {
      zombies.push_back(std::stoi(name));
    }
  }
  ::closedir(proc);
  return zombies;
}

// InNewNamespace is svcrun run with args as process 1 of a PID namespace of
// its own: its pid here, and that of the process that made the namespace,
// which ends with its exit status. Its standard output goes to out (-1:
// the null device).
struct ProcessOne {
  pid_t outer = 0;
  pid_t one = 0;
};
ProcessOne InNewNamespace(const std::vector<std::string>& args, int out) {
  std::vector<std::string> all = svcrun_test::SvcrunCommand(args);
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string path = "PATH=" + SearchPath();
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) {
      ::_exit(100);
    }
    const pid_t one = ::fork();
    if (one == 0) {
      char* envp[] = {path.data(), nullptr};
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out >= 0 ? out : null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    (void)::write(told[1], &one, sizeof one);
    int status = 0;
    if (::waitpid(one, &status, 0) != one) {
      ::_exit(101);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 102);
  }
  ::close(told[1]);
  pid_t one = 0;
  if (::read(told[0], &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    one = 0;
  }
  ::close(told[0]);
  return {outer, one};
}

// WaitForOuter is the exit status of the namespace's maker, -1 past 10 s.
int WaitForOuter(pid_t outer) {
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  pid_t reaped = 0;
  while ((reaped = ::waitpid(outer, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return reaped == outer && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Catches a PID 1 that reaps only its own child (the program's orphans then
// stay zombies), or that ends with 0 or a wait status of its own when the
// program is killed (PID 1 cannot die of its own re-raised signal).
TEST_F(SvcrunTest, AsProcessOneItReapsEveryOrphanAndEndsWith128PlusTheSignal) {
  const auto [outer, one] = InNewNamespace(
      {"start", "--foreground", "--", "sh", "-c", "(sleep 0.05 &); (sleep 0.1 &); exec sleep 1000"},
      -1);
  ASSERT_NE(one, 0);
  // The orphans end within 0.1 s of the start; none may stay a zombie.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<pid_t> zombies = ZombieChildren(one);
  for (int i = 0; i < 500 && !zombies.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombies = ZombieChildren(one);
  }
  EXPECT_EQ(zombies, std::vector<pid_t>{});
  ASSERT_EQ(::kill(one, SIGTERM), 0);
  EXPECT_EQ(WaitForOuter(outer), 128 + SIGTERM);

  // The detached start is refused there, naming the way that works.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const auto detached = InNewNamespace(StartArgs({}, {"sleep", "1000"}), out[1]);
  ::close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  EXPECT_EQ(WaitForOuter(detached.outer), 1);
  EXPECT_EQ(said,
            "Err: running as process 1 of a PID namespace, where a detached child would be killed "
            "with it: start with --foreground\n");
}

// Catches a restart that leaves the previous run's children running (still
// holding its port, in a real service), or one that kills them only after
// the program was reaped, when its group's number could have been reused.
TEST_F(SvcrunTest, ARestartKillsWhatIsLeftOfThePreviousRunsGroup) {
  ASSERT_EQ(
      Svcrun(StartArgs({"--restart=on-failure", "--restart-delay", "0.01", "--restart-limit", "1"},
                       {"sh", "-c", "sleep 1000 & echo \"left $!\"; exit 3"}))
          .ExitCode(),
      0);
  ASSERT_TRUE(WaitForText(kLogPath, "Gave up after 1 restarts\n"))
      << sandbox::ReadQuietly(kLogPath).value_or("");
  static const std::regex left(R"(left ([1-9][0-9]*)\n)");
  const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
  std::vector<pid_t> children;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), left); it != std::sregex_iterator();
       ++it) {
    children.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(children.size(), 2U) << log;
  // The first run's child is gone before the second run; the last run's
  // group is killed too, as it ends under --restart.
  for (const pid_t child : children) {
    EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(5))) << child;
  }
}

// Catches a watcher that reaches its run directory by its path as the
// service user: under --umask 027 the parents the start makes are root's
// 0750, and the control socket and the record must still be made there.
TEST_F(SvcrunTest, ARunDirectoryBelowParentsClosedToTheUserStillServes) {
  const Running running = StartRunning({"sleep", "1000"}, {"--umask", "027"});
  ASSERT_NE(running.program, 0);
  struct stat parent {};
  ASSERT_EQ(::stat(sandbox::kOrvik.c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 07777, 0750U);
  EXPECT_EQ(parent.st_uid, 0U);
  const Ran restarted = Svcrun(With("restart"));
  EXPECT_EQ(restarted.ExitCode(), 0) << restarted.Describe();
  const auto now = ParseRunning(Svcrun(With("status")).out);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->program, running.program);
  ASSERT_EQ(::kill(now->program, SIGKILL), 0);
  ASSERT_TRUE(GoneWithin(running.holder, std::chrono::seconds(5)));
  const Ran dead = Svcrun(With("status"));
  EXPECT_EQ(dead.ExitCode(), 1) << dead.Describe();
  EXPECT_TRUE(dead.out.starts_with("dead: program killed by signal SIGKILL at "))
      << dead.Describe();
}

// Catches a watcher that ends before its relay has written its last lines:
// once status says the program is dead, the log holds the Exit line, for a
// program ending alone and for one given up after a restart.
TEST_F(SvcrunTest, TheLastLinesAreInTheLogOnceTheWatcherHasEnded) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--restart=on-failure", "--restart-delay", "0.01", "--restart-limit", "1"},
  };
  for (const auto& options : cases) {
    const std::string last = options.empty() ? "Exit: status 3\n" : "Gave up after 1 restarts\n";
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << last << " round " << round);
      ASSERT_EQ(Svcrun(StartArgs(options, {"svcrun_fixture", "exit", "3"})).ExitCode(), 0);
      Ran status;
      for (int i = 0; i < 2000; ++i) {
        status = Svcrun(With("status"));
        if (status.ExitCode() == 1) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(status.out.starts_with("dead: ")) << status.Describe();
      const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
      ASSERT_TRUE(log.ends_with(last)) << log;
    }
  }
}

// Catches output lost or put out of order when the program writes more
// than a pipe holds the moment it runs, before the start has returned: every
// line reaches the log, in order, before the Exit line.
TEST_F(SvcrunTest, OutputWrittenAtOnceReachesTheLogWholeBeforeTheExitLine) {
  constexpr int kLines = 30000;  // some 170 kB, more than a new pipe holds
  ASSERT_EQ(Svcrun(StartArgs({}, {"/bin/sh", "-c", "seq 1 " + std::to_string(kLines) + "; exit 3"}))
                .ExitCode(),
            0);
  Ran status;
  for (int i = 0; i < 2000; ++i) {
    status = Svcrun(With("status"));
    if (status.ExitCode() == 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status.out.starts_with("dead: ")) << status.Describe();
  std::string expected;
  for (int line = 1; line <= kLines; ++line) {
    expected += std::to_string(line) + "\n";
  }
  const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
  // The Start line the library wrote, the output, the Exit line.
  const std::size_t first = log.find('\n') + 1;
  ASSERT_TRUE(log.substr(0, first).ends_with(" Start\n")) << log.substr(0, 200);
  ASSERT_GE(log.size(), first + expected.size());
  EXPECT_TRUE(log.compare(first, expected.size(), expected) == 0);
  EXPECT_TRUE(log.substr(first + expected.size()).ends_with(" Exit: status 3\n"))
      << log.substr(first + expected.size());
  EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(first + expected.size()),
                       log.end(), '\n'),
            1);
}

// Catches status --format=keys that prints the Err line where an eval
// reads, or keys other than STATE=unknown and empty ones, when status fails.
TEST_F(SvcrunTest, KeysOfAStatusThatFailsAreUnknownWithTheErrLineApart) {
  sandbox::MakeDir(sandbox::kOrvik);
  sandbox::WriteFile(kRunDir, "not a directory\n", 0644);
  const Ran status = Svcrun(With("status", {"--format=keys"}));
  EXPECT_EQ(status.ExitCode(), 4) << status.Describe();
  EXPECT_EQ(status.out,
            "STATE=unknown\nPID=\nPROGRAM_PID=\nRESTARTS=\nLAST_EXIT=\nLAST_EXIT_TIME=\n");
  EXPECT_TRUE(status.err.starts_with("Err: ")) << status.Describe();
  EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1);
}

// Catches a start in front with a run directory but no log that makes a
// log, relays the output, or answers rotate as if it had one.
TEST_F(SvcrunTest, ForegroundWithARunDirectoryButNoLogKeepsItsOwnOutput) {
  sandbox::LaunchOptions options;
  options.argv =
      svcrun_test::SvcrunCommand({"start", "--foreground", "--run-dir", kRunDir, "--", "sh", "-c",
                                  "echo to-out; echo to-err >&2; exec sleep 1000"});
  options.env = {{"PATH", SearchPath()}, {"TZ", sandbox::kTestZone}};
  sandbox::Process svcrun = sandbox::Launch(options);
  std::optional<Running> running;
  for (int i = 0; i < 1000 && !running; ++i) {
    running = ParseRunning(Svcrun(With("status")).out);
    if (!running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->holder, svcrun.Pid());
  const Ran rotate = Svcrun(With("rotate"));
  EXPECT_EQ(rotate.ExitCode(), 1) << rotate.Describe();
  EXPECT_EQ(rotate.out, "Err: there is no log of svcrun's to rotate\n");
  EXPECT_EQ(Svcrun(With("stop")).ExitCode(), 0);
  const sandbox::RunResult ended = svcrun.Wait();
  EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGTERM) << ended.Describe();
  EXPECT_EQ(ended.out, "to-out\n");
  static const std::regex lines(R"([0-9/]{10} [0-9:]{8} Start\nto-err\n[0-9/]{10} [0-9:]{8} )"
                                R"(Exit: killed by signal SIGTERM\n)");
  EXPECT_TRUE(std::regex_match(ended.err, lines)) << ended.Describe();
  // The run directory alone was made.
  EXPECT_EQ(sandbox::Tree(sandbox::kOrvik),
            (std::vector<std::string>{"rundir dir 0755 1:1", "rundir/service.pid file 0640 1:1"}));
}

// Catches a rotate that waits without bound on a log that takes no writes,
// or says it worked; the old log stays in use and a stop is still served.
TEST_F(SvcrunTest, RotateOfALogThatTakesNoWritesEndsAtItsTimeout) {
  // A reader that never reads: the FIFO and then the pipe fill up.
  const svcstart::platform::File reader = FifoLogNobodyReads();
  ASSERT_TRUE(reader.IsOpen());
  const Running running = StartRunning({"yes", "a line of output"});
  ASSERT_NE(running.program, 0);
  ASSERT_TRUE(BlockedOnItsPipe(running.program));
  const Ran rotate = Svcrun(With("rotate", {"--timeout", "0.5"}));
  EXPECT_EQ(rotate.ExitCode(), 1) << rotate.Describe();
  EXPECT_EQ(rotate.out, "Err: the log takes no writes\n");
  EXPECT_GE(rotate.took, std::chrono::milliseconds(500));
  const Ran stop = Svcrun(With("stop", {"--timeout", "20"}), As{}, std::chrono::seconds(30));
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(10)));
}

}  // namespace
