// svcrun end to end: the built svcrun runs, as root, in the sandbox
// (private mounts, fresh /home, fixture user database) and starts the
// fixture program of tests/svcrun_fixture.cc, sleep or sh as the service
// user daemon. Each test looks at what an administrator would: exit
// statuses, the bytes printed, the pid file, the log, and the processes
// through /proc.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "svcrun/program.h"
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
// goes on ignoring, is the program's default all the same.
TEST_F(SvcrunTest, TheProgramGetsTheDefaultOfASignalItsCallerIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hangUp {};
  struct sigaction user1 {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &hangUp), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &user1), 0);
  const Running running = StartRunning({"sleep", "1000"});
  ASSERT_EQ(::sigaction(SIGHUP, &hangUp, nullptr), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &user1, nullptr), 0);
  ASSERT_NE(running.program, 0);
  // SIGHUP and SIGUSR1 are bits 0 and 9, SIGPIPE and SIGXFSZ 12 and 24.
  EXPECT_EQ(sandbox::StatusLines(running.holder, {"SigIgn"}), "SigIgn:\t0000000001001201\n");
  EXPECT_EQ(sandbox::StatusLines(running.program, {"SigIgn", "SigCgt"}),
            "SigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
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
    ADD_FAILURE() << "NOTIFY_SOCKET is \"" << name << "\"";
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

TEST_F(SvcrunTest, ReadinessCountsOnlyFromTheServiceUser) {
  // The program never says it is ready; the test does, as another user,
  // then as root, then as daemon.
  std::optional<Ran> started;
  std::thread start([&] {
    started = Svcrun(StartArgs({"--ready=notify", "--timeout", "8"}, {"sleep", "1000"}));
  });
  pid_t program = 0;
  for (int i = 0; i < 400 && program == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto pid = sandbox::ReadQuietly(kPidPath).value_or("");
    if (!pid.empty()) {
      program = static_cast<pid_t>(svcstart::platform::ChildOf(std::stoi(pid)));
    }
  }
  ASSERT_NE(program, 0);
  for (int i = 0; i < 200 && EnvironmentOf(program)["NOTIFY_SOCKET"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(NotifyAs(program, 1000, 1000, "READY=1"));
  EXPECT_TRUE(NotifyAs(program, 0, 0, "READY=1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started.has_value());
  EXPECT_TRUE(NotifyAs(program, 1, 1, "STATUS=almost\nREADY=1"));
  start.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->ExitCode(), 0) << started->Describe();
  EXPECT_LT(started->took, std::chrono::seconds(5));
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
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      struct flock lock {};
      lock.l_type = row.type;
      lock.l_whence = SEEK_SET;
      lock.l_start = row.start;
      lock.l_len = row.start == 0 ? 0 : 1;
      const int file =
          ::setgroups(0, nullptr) == 0 && ::setresgid(row.uid, row.uid, row.uid) == 0 &&
                  ::setresuid(row.uid, row.uid, row.uid) == 0
              ? ::open(kPidPath.c_str(), (row.type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC)
              : -1;
      if (file < 0 || ::fcntl(file, row.command, &lock) != 0) {
        ::_exit(1);
      }
      (void)::write(ready[1], "x", 1);
      ::close(ready[1]);
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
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
  for (int i = 0; i < 200 && sandbox::StatusLines(running.program, {"SigCgt"}) ==
                                 "SigCgt:\t0000000000000000\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

// ------------------------------------------------------------ foreground

TEST_F(SvcrunTest, ForegroundUnderASupervisorEndsAsTheProgramEnded) {
  // The supervisor: this test, which starts svcrun as its child and keeps
  // it there.
  std::vector<std::string> all =
      svcrun_test::SvcrunCommand(StartArgs({"--foreground"}, {"sleep", "1000"}));
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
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

}  // namespace
