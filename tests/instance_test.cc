// The life of a service that holds its pid file (HoldPidFile), through the
// public API alone: one instance at a time, Status, Signal and Stop that
// find the instance by its lock and never by the digits, ReopenLog and
// AsRoot. The service is tests/instance_service.cc, started as root in the
// sandbox; Status, Signal and Stop run in this process (as root) or in a
// plain fork of it with daemon's IDs, waited for by pid, since a sandbox
// wait would also wait for the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <svcstart/svcstart.h>

#include "tests/sandbox.h"

namespace {

using sandbox::Ids;
using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kPidPath;
using sandbox::kRunDir;
using Clock = std::chrono::steady_clock;

const svcstart::Config kConfig{
    .Daemon = true,
    .Username = "daemon",
    .PidPath = kPidPath,
    .LogPath = kLogPath,
    .HoldPidFile = true,
};

// The ids a start of root's leaves: effective daemon, real and saved root.
const Ids kAsStartLeavesIt{0, 1, 0, 0, 1, 0, {0}};

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = sandbox::kDefaultTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ReadBounded reads fd until end of file or until timeout has passed.
std::string ReadBounded(int fd, std::chrono::milliseconds timeout = sandbox::kDefaultTimeout) {
  std::string content;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of file within " << timeout.count() << " ms; read " << content;
      return content;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// InChild runs facts in a plain fork of this process with ids and returns
// what it says; the fork is waited for by its pid, within ten seconds.
std::string InChild(const std::optional<Ids>& ids, const std::function<std::string()>& facts) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return "";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (ids.has_value() && (::setgroups(ids->groups.size(), ids->groups.data()) != 0 ||
                            ::setresgid(ids->rgid, ids->egid, ids->sgid) != 0 ||
                            ::setresuid(ids->ruid, ids->euid, ids->suid) != 0)) {
      ::_exit(2);
    }
    const std::string said = facts();
    (void)::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said = ReadBounded(report[0]);
  ::close(report[0]);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return said;
  }
  int status = 0;
  if (said.empty() || !WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
    ADD_FAILURE() << "the child reported nothing: wait status " << status;
  }
  return said;
}

std::string Describe(const std::expected<svcstart::Instance, svcstart::Error>& status) {
  if (!status.has_value()) {
    return "Err: " + status.error().Message();
  }
  switch (status->State) {
    case svcstart::InstanceState::NotRunning:
      return "NotRunning " + std::to_string(status->Pid);
    case svcstart::InstanceState::Stale:
      return "Stale " + std::to_string(status->Pid);
    case svcstart::InstanceState::Running:
      return "Running " + std::to_string(status->Pid);
  }
  return "?";
}

std::string Describe(const std::expected<void, svcstart::Error>& result) {
  return result.has_value() ? "ok" : "Err: " + result.error().Message();
}

// StatusSignalStop is what Status, Signal(SIGTERM) and Stop say, one line
// each.
std::string StatusSignalStop() {
  return "status " + Describe(svcstart::Status(kConfig)) + "\nsignal " +
         Describe(svcstart::Signal(kConfig, SIGTERM)) + "\nstop " +
         Describe(svcstart::Stop(kConfig, std::chrono::milliseconds(500))) + "\n";
}

bool IsAlive(pid_t pid) {
  int status = 0;
  return ::kill(pid, 0) == 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

// HasLine says whether the file at path holds line, whole.
bool HasLine(const std::string& path, const std::string& line) {
  std::istringstream lines(sandbox::ReadQuietly(path).value_or(""));
  for (std::string got; std::getline(lines, got);) {
    if (got == line) {
      return true;
    }
  }
  return false;
}

// Reap waits, within ten seconds, for pid (a child, or one reparented to
// this process) and gives its wait status; -1 when it did not end.
int Reap(pid_t pid) {
  int status = -1;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    return -1;
  }
  return status;
}

// ReapAny reaps count processes reparented to this one, within ten seconds,
// and gives their wait statuses.
std::vector<int> ReapAny(std::size_t count) {
  std::vector<int> statuses;
  (void)WaitUntil([&] {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
      statuses.push_back(status);
    }
    return statuses.size() >= count;
  });
  return statuses;
}

// The first runs of the services started, kept until the test ends: a
// dropped handle kills every process reparented to this one.
std::vector<sandbox::Process> firstRuns;

// RefusedStart launches the service while other children of this process
// run, and gives what it wrote once both of its runs have ended; the first
// run must exit 0 and the detached one 1.
std::string RefusedStart() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return "";
  }
  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE};
  options.fds[1] = sandbox::Stream::Given(out[1]);
  sandbox::Process& first = firstRuns.emplace_back(sandbox::Launch(options));
  ::close(out[1]);
  EXPECT_EQ(first.WaitForExit(), 0);
  std::string said = ReadBounded(out[0]);
  ::close(out[0]);
  const std::vector<int> detached = ReapAny(1);
  EXPECT_EQ(detached.size(), 1U);
  for (const int status : detached) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  return said;
}

// The layout of the service started with --other.
const std::string kOtherPidPath = kOrvik + "/otherrun/service.pid";
const std::string kOtherLogPath = kOrvik + "/otherlog/service.log";

// StartService starts the service with args; the pid of its detached run
// once that serves (by its pid file at pidPath and its log at logPath), or
// 0.
pid_t StartService(const std::vector<std::string>& args = {}, const std::string& pidPath = kPidPath,
                   const std::string& logPath = kLogPath) {
  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  sandbox::Process& first = firstRuns.emplace_back(sandbox::Launch(options));
  if (const int status = first.WaitForExit(); status != 0) {
    ADD_FAILURE() << "first run: wait status " << status;
    return 0;
  }
  pid_t pid = 0;
  if (!WaitUntil([&] {
        // A run killed before leaves its digits and its line: it is gone.
        return sandbox::IsDecimalPid(sandbox::ReadQuietly(pidPath).value_or(""), &pid) &&
               ::kill(pid, 0) == 0 && HasLine(logPath, "Serving pid " + std::to_string(pid));
      })) {
    ADD_FAILURE() << "not serving; log: " << sandbox::ReadQuietly(logPath).value_or("<none>");
    return 0;
  }
  return pid;
}

// Snapshot is everything below /home/orvik: each entry's type, modes and
// owner, its change and modification times to the nanosecond, and the
// bytes of each file.
std::vector<std::string> Snapshot() {
  std::vector<std::string> entries;
  for (const std::string& path : {kOrvik, kRunDir, kLogDir, kPidPath, kLogPath}) {
    struct stat info {};
    std::string entry = path + " " + sandbox::Summary(path);
    if (::lstat(path.c_str(), &info) == 0) {
      entry += " ctime " + std::to_string(info.st_ctim.tv_sec) + "." +
               std::to_string(info.st_ctim.tv_nsec) + " mtime " +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
      if (S_ISREG(info.st_mode)) {
        entry += " \"" + sandbox::ReadQuietly(path).value_or("?") + "\"";
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// HeldCloseOnExec says how the service holds path, its pid file unless
// said otherwise: "held, close-on-exec", "held, inherited by exec", or "not
// held".
std::string HeldCloseOnExec(pid_t pid, const std::string& path = kPidPath) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    if (sandbox::ReadLink(fds + std::to_string(fd)) != path) {
      continue;
    }
    const std::string info =
        sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd))
            .value_or("");
    const std::size_t at = info.find("flags:\t");
    const unsigned long flags = std::strtoul(info.c_str() + at + 7, nullptr, 8);
    return (flags & O_CLOEXEC) != 0 ? "held, close-on-exec" : "held, inherited by exec";
  }
  return "not held";
}

class InstanceTest : public sandbox::SandboxTest {
 protected:
  void TearDown() override {
    sandbox::SandboxTest::TearDown();
    firstRuns.clear();
  }
};

// Catches a second start that rewrites the pid file, makes or hands over a
// directory, touches the log, does not name the running process or exits
// 0; a held file or run directory that is inherited by exec or not held at
// all; a Status that goes by the digits (Running after SIGKILL) or does not
// find the running one; a start that does not take a stale file over; and
// a Stop that returns before the lock is free or leaves digits behind.
TEST_F(InstanceTest, OneInstanceAtATimeAndAStaleFileIsTakenOver) {
  const pid_t first = StartService();
  ASSERT_GT(first, 0);
  EXPECT_EQ(HeldCloseOnExec(first), "held, close-on-exec");
  EXPECT_EQ(HeldCloseOnExec(first, kRunDir), "held, close-on-exec");
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(first));
  const std::vector<std::string> before = Snapshot();

  // The second start: its output through a pipe of ours, read to its end,
  // when both of its runs have ended.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE};
  options.fds[1] = sandbox::Stream::Given(out[1]);
  sandbox::Process second = sandbox::Launch(options);
  ::close(out[1]);
  EXPECT_EQ(second.WaitForExit(), 0);
  EXPECT_EQ(ReadBounded(out[0]), "Err: already running as process " + std::to_string(first) + "\n");
  ::close(out[0]);
  const std::vector<int> detached = ReapAny(1);
  ASSERT_EQ(detached.size(), 1U);
  EXPECT_TRUE(WIFEXITED(detached[0]) && WEXITSTATUS(detached[0]) == 1) << detached[0];
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(IsAlive(first));

  // Killed: the digits stay, held by nobody, and the next start takes over.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_NE(Reap(first), -1);
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Stale 0");
  EXPECT_EQ(sandbox::ReadFile(kPidPath), std::to_string(first));
  const pid_t next = StartService();
  ASSERT_GT(next, 0);
  EXPECT_EQ(sandbox::ReadFile(kPidPath), std::to_string(next));
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(next));

  // Stopped: once Stop returns, the service has released the file.
  EXPECT_EQ(Describe(svcstart::Stop(kConfig, std::chrono::seconds(5))), "ok");
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "NotRunning 0");
  EXPECT_EQ(sandbox::Summary(kPidPath), "file 0640 1:1");
  EXPECT_EQ(sandbox::ReadFile(kPidPath), "");
  EXPECT_TRUE(HasLine(kLogPath, "Stop"));
  const int status = Reap(next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Describe(svcstart::Stop(kConfig, std::chrono::seconds(5))), "ok");
}

// Catches a lock that a forked worker keeps (a lock of the open file, such
// as flock's or the keep lock without the fork handler), so that the
// instance counts as running after it ended, and a worker's Status that
// takes the holder's file for its own and names itself.
TEST_F(InstanceTest, AForkedWorkerDoesNotKeepTheInstanceRunning) {
  const pid_t service = StartService({"--worker"});
  ASSERT_GT(service, 0);
  pid_t worker = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = sandbox::ReadQuietly(kLogPath).value_or("");
    const std::size_t at = log.find("Worker pid ");
    const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end == std::string::npos) {
      return false;
    }
    const std::size_t digits = at + 11;
    return std::from_chars(log.data() + digits, log.data() + end, worker).ec == std::errc() &&
           worker > 0;
  }));
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(service));
  EXPECT_TRUE(WaitUntil([&] {
    return HasLine(kLogPath, "Worker status: Running " + std::to_string(service));
  })) << sandbox::ReadQuietly(kLogPath).value_or("<none>");
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_NE(Reap(service), -1);
  EXPECT_TRUE(IsAlive(worker));
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Stale 0");
  EXPECT_EQ(Describe(svcstart::Signal(kConfig, SIGTERM)),
            "Err: not running: " + kPidPath + " is held by no process (what it names has ended)");
  EXPECT_TRUE(IsAlive(worker));
}

// Catches Status, Signal or Stop that take the digits for the instance:
// they would report, or signal, a process of root's that daemon named. Also
// a lock of another shape than the name lock taken for the service's, a
// holder of root's taken by root for this run directory's instance without
// a descriptor of it, root's signal to a holder that is not the service
// user's, and a text that does not say which is which.
TEST_F(InstanceTest, ForgedDigitsAndAForeignHolderGetNothing) {
  // A process of root's, which daemon names in the pid file.
  const pid_t root = ::fork();
  if (root == 0) {
    for (;;) {
      ::pause();
    }
  }
  ASSERT_GT(root, 0);
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  const std::string notRunning =
      "Err: not running: " + kPidPath + " is held by no process (what it names has ended)\n";
  for (const std::string& digits : {std::to_string(root), std::string("1")}) {
    SCOPED_TRACE("digits " + digits);
    sandbox::WriteFile(kPidPath, digits, 0640, 1, 1);
    const std::string expected = "status Stale 0\nsignal " + notRunning + "stop ok\n";
    EXPECT_EQ(StatusSignalStop(), expected);
    EXPECT_EQ(InChild(Ids::Of(1, 1), StatusSignalStop), expected);
    EXPECT_TRUE(IsAlive(root));
    EXPECT_EQ(sandbox::ReadFile(kPidPath), digits);
  }

  // Root's process holds daemon's file, in each way a table row says.
  struct Row {
    const char* name;
    off_t start, length;           // its write lock
    bool holdsRunDir;              // it has a descriptor of the run directory
    std::string asRoot, asDaemon;  // what StatusSignalStop says
  };
  const std::string notSignalled = " but runs as user ID 0, not as daemon: not signalled\n";
  const auto rows = [&](pid_t holder) {
    const std::string pid = std::to_string(holder);
    const std::string wholeFile = "Err: the pid file is locked by process " + pid +
                                  " with a write lock on the whole file, not by the service\n";
    const std::string notThis = "Err: process " + pid + " holds " + kPidPath +
                                " but is not the instance of " + kRunDir +
                                " (none of its descriptors is that directory): not signalled\n";
    const std::string notGivenUp = "Err: signal process " + pid +
                                   ": operation not permitted; the service has not given up "
                                   "root yet (DropPrivileges)\n";
    const std::string daemons =
        "status Running " + pid + "\nsignal " + notGivenUp + "stop " + notGivenUp;
    return std::vector<Row>{
        {"a lock on the whole file", 0, 0, false,
         "status " + wholeFile + "signal " + wholeFile + "stop " + wholeFile,
         "status " + wholeFile + "signal " + wholeFile + "stop " + wholeFile},
        {"the name lock, without the run directory", 0, 1, false,
         "status " + notThis + "signal " + notThis + "stop " + notThis, daemons},
        {"the name lock and the run directory", 0, 1, true,
         "status Running " + pid + "\nsignal Err: signal process " + pid + ": it holds " +
             kPidPath + notSignalled + "stop Err: signal process " + pid + ": it holds " +
             kPidPath + notSignalled,
         daemons},
    };
  };
  for (std::size_t i = 0; i < rows(0).size(); ++i) {
    const Row shape = rows(0)[i];
    const pid_t holder = sandbox::HoldLock({.path = kPidPath,
                                            .start = shape.start,
                                            .length = shape.length,
                                            .holdDirectory = shape.holdsRunDir ? kRunDir : ""});
    ASSERT_GT(holder, 0);
    const Row row = rows(holder)[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StatusSignalStop(), row.asRoot);
    EXPECT_EQ(InChild(Ids::Of(1, 1), StatusSignalStop), row.asDaemon);
    EXPECT_TRUE(IsAlive(holder));
    ::kill(holder, SIGKILL);
    EXPECT_NE(Reap(holder), -1);
  }
  EXPECT_TRUE(IsAlive(root));
}

// Catches root's Status, Signal or Stop taking the holder of a locked pid
// file that the service user moved into the run directory (from another
// service of daemon's that has not given up root, which daemon could not
// signal itself) for this run directory's instance: a signal of root's
// would have reached it.
TEST_F(InstanceTest, AMovedPidFileOfAnotherServiceIsNotThisInstance) {
  sandbox::MakeDir(kOrvik);
  const pid_t other = StartService({"--other"}, kOtherPidPath, kOtherLogPath);
  ASSERT_GT(other, 0);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  EXPECT_EQ(
      InChild(Ids::Of(1, 1),
              [] { return std::to_string(::rename(kOtherPidPath.c_str(), kPidPath.c_str())); }),
      "0");
  const std::string refusal = "Err: process " + std::to_string(other) + " holds " + kPidPath +
                              " but is not the instance of " + kRunDir +
                              " (none of its descriptors is that directory): not signalled\n";
  EXPECT_EQ(StatusSignalStop(), "status " + refusal + "signal " + refusal + "stop " + refusal);
  EXPECT_TRUE(IsAlive(other));
  EXPECT_FALSE(HasLine(kOtherLogPath, "Stop"));
  EXPECT_TRUE(HasLine(kOtherLogPath, "Serving pid " + std::to_string(other)));
}

// WithoutPtrace runs facts after taking CAP_SYS_PTRACE out of this (forked)
// process's effective and permitted sets, as a container's default set
// lacks it.
std::string WithoutPtrace(const std::function<std::string()>& facts) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return "capget failed\n";
  }
  const unsigned bit = 1U << (CAP_SYS_PTRACE % 32);
  sets[CAP_SYS_PTRACE / 32].effective &= ~bit;
  sets[CAP_SYS_PTRACE / 32].permitted &= ~bit;
  if (::syscall(SYS_capset, &header, sets.data()) != 0) {
    return "capset failed\n";
  }
  return facts();
}

// Catches root's Status, Signal or Stop that take a holder which could not
// be looked at (a service that has not given up root is not dumpable, and
// root without CAP_SYS_PTRACE cannot read its descriptors) for this run
// directory's instance, or refuse it without saying why.
TEST_F(InstanceTest, WithoutPtraceRootSaysItCannotLookAtTheHolder) {
  const pid_t service = StartService();
  ASSERT_GT(service, 0);
  const std::string refusal =
      "Err: process " + std::to_string(service) + " holds " + kPidPath +
      ", but its descriptors cannot be looked at to tell whether it is the instance of " + kRunDir +
      " (that needs CAP_SYS_PTRACE): not signalled\n";
  EXPECT_EQ(InChild(std::nullopt, [] { return WithoutPtrace(StatusSignalStop); }),
            "status " + refusal + "signal " + refusal + "stop " + refusal);
  EXPECT_TRUE(IsAlive(service));
  EXPECT_FALSE(HasLine(kLogPath, "Stop"));
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(service));
}

// Catches a lock that the service loses when it opens, reads and closes its
// own pid file from another thread (a second instance could start, Status
// would say Stale), a Status in the holder that opens its own pid file (the
// name lock would go), and a Signal or Stop that does not say why it sends
// nothing once the lock names no process.
TEST_F(InstanceTest, TheServicesOwnReadsOfItsPidFileKeepOutASecondStart) {
  const pid_t service = StartService();
  ASSERT_GT(service, 0);
  const std::string pid = std::to_string(service);
  ASSERT_EQ(::kill(service, SIGUSR2), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasLine(kLogPath, "Own status: Running " + pid); }))
      << sandbox::ReadQuietly(kLogPath).value_or("<none>");
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + pid);

  ASSERT_EQ(::kill(service, SIGWINCH), 0);
  ASSERT_TRUE(WaitUntil([&] { return HasLine(kLogPath, "Read pid file: " + pid); }))
      << sandbox::ReadQuietly(kLogPath).value_or("<none>");
  const std::string unnamed = "Err: the lock on " + kPidPath +
                              " names no process (the service closed its own pid file, or "
                              "another process holds the lock): it cannot be signalled\n";
  const std::string said = "status " + unnamed + "signal " + unnamed + "stop " + unnamed;
  EXPECT_EQ(StatusSignalStop(), said);
  EXPECT_EQ(InChild(Ids::Of(1, 1), StatusSignalStop), said);
  const std::vector<std::string> before = Snapshot();
  EXPECT_EQ(RefusedStart(), "Err: already running as a process that the lock on " + kPidPath +
                                " does not name (the service closed its own pid file, or another "
                                "process holds the lock)\n");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(IsAlive(service));

  // Killed: both locks end with it.
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_NE(Reap(service), -1);
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Stale 0");
}

// Catches a second Start in a started process that goes ahead (it would
// reopen the held pid file and drop the name lock, or start another
// detached run) or is refused with another code.
TEST_F(InstanceTest, ASecondStartInAStartedProcessIsRefusedAndTheLockStays) {
  const pid_t service = StartService({"--start-again"});
  ASSERT_GT(service, 0);
  EXPECT_TRUE(HasLine(kLogPath,
                      "Start again: Err: Start: this process has already started; it "
                      "starts once"))
      << sandbox::ReadQuietly(kLogPath).value_or("<none>");
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(service));
  EXPECT_EQ(InChild(std::nullopt,
                    [] {
                      ::setenv("SVCSTARTDETACHEDCHILD1", "TRUE", 1);
                      const svcstart::Config config{
                          .Username = "daemon", .PidPath = kPidPath, .LogPath = kLogPath};
                      char* argv[] = {nullptr};
                      auto first = svcstart::Start(0, argv, config);
                      auto second = svcstart::Start(0, argv, config);
                      return Describe(first) + "\n" + Describe(second) + " " +
                             std::to_string(second.has_value()
                                                ? 0
                                                : second.error().Code() ==
                                                      svcstart::Errc::InvalidConfig) +
                             "\n";
                    }),
            "ok\nErr: Start: this process has already started; it starts once 1\n");
}

// Catches a lock of another user's process (here a read lock on a pid file
// of mode 0644) reported as the running service by Status or a start, and a
// start that keeps the mode that let it be taken.
TEST_F(InstanceTest, APidFileLockedByAnotherUserIsNotTheService) {
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  sandbox::WriteFile(kPidPath, "", 0644, 1, 1);
  const pid_t reader = sandbox::HoldLock({.path = kPidPath, .type = F_RDLCK, .uid = 1000});
  ASSERT_GT(reader, 0);
  const std::string refusal = "Err: the pid file is locked by process " + std::to_string(reader) +
                              " of user orvik, not by the service";
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), refusal);
  EXPECT_EQ(InChild(Ids::Of(1, 1), [] { return Describe(svcstart::Status(kConfig)); }), refusal);
  const auto status = svcstart::Status(kConfig);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Code(), svcstart::Errc::ForeignLock);
  EXPECT_EQ(RefusedStart(), refusal + "\n");
  EXPECT_EQ(sandbox::Summary(kPidPath), "file 0644 1:1");

  ::kill(reader, SIGKILL);
  ASSERT_NE(Reap(reader), -1);
  const pid_t service = StartService();
  ASSERT_GT(service, 0);
  EXPECT_EQ(sandbox::Summary(kPidPath), "file 0640 1:1");
}

// Catches an open file description's lock (which names no process) reported
// as a holder in another PID namespace, or taken for the service's where
// its shape is not the keep lock's.
TEST_F(InstanceTest, AnOpenFileDescriptionsLockIsNotAPidNamespace) {
  const std::string unnamed = "Err: the lock on " + kPidPath +
                              " names no process (the service closed its own pid file, or "
                              "another process holds the lock): it cannot be signalled";
  const std::string whole =
      "Err: the pid file is locked by an open file description with a write lock on the whole "
      "file, not by the service";
  struct Row {
    const char* name;
    off_t first, length;  // the lock's bytes
    std::string status, start;
  };
  const std::vector<Row> rows = {
      {"the keep lock's shape", 1, 1, unnamed,
       "Err: already running as a process that the lock on " + kPidPath +
           " does not name (the service closed its own pid file, or another process holds the "
           "lock)\n"},
      {"the whole file", 0, 0, whole, whole + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    firstRuns.clear();
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::WriteFile(kPidPath, "", 0640, 1, 1);
    const pid_t holder = sandbox::HoldLock({.path = kPidPath,
                                            .start = row.first,
                                            .length = row.length,
                                            .command = F_OFD_SETLK,
                                            .uid = 1});
    ASSERT_GT(holder, 0);
    EXPECT_EQ(Describe(svcstart::Status(kConfig)), row.status);
    EXPECT_EQ(Describe(svcstart::Signal(kConfig, SIGTERM)), row.status);
    EXPECT_EQ(RefusedStart(), row.start);
    EXPECT_TRUE(IsAlive(holder));
    ::kill(holder, SIGKILL);
    EXPECT_NE(Reap(holder), -1);
  }
}

// Catches a pid file read in a way that waits on a FIFO planted there (by
// Status, Signal, Stop or a start's look before it makes anything), and a
// start that makes its directories before it looks.
TEST_F(InstanceTest, AFifoAtThePidPathIsAnErrorAtOnce) {
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  ASSERT_EQ(::mkfifo(kPidPath.c_str(), 0640), 0);
  ASSERT_EQ(::chown(kPidPath.c_str(), 1, 1), 0);
  const std::string refusal = "Err: open " + kPidPath + ": not a regular file";
  const auto began = Clock::now();
  EXPECT_EQ(StatusSignalStop(),
            "status " + refusal + "\nsignal " + refusal + "\nstop " + refusal + "\n");
  EXPECT_EQ(InChild(Ids::Of(1, 1), StatusSignalStop),
            "status " + refusal + "\nsignal " + refusal + "\nstop " + refusal + "\n");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));

  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE};
  const sandbox::RunResult run = sandbox::Run(options);
  EXPECT_TRUE(sandbox::EndedWith(run, 1));
  EXPECT_EQ(run.out, refusal + "\n");
  EXPECT_EQ(sandbox::Tree(kOrvik),
            (std::vector<std::string>{"rundir dir 0755 1:1", "rundir/service.pid fifo 0640 1:1"}));
}

// Catches a start that fails after it has written the pid file and leaves
// its digits there, naming a process that has ended.
TEST_F(InstanceTest, AStartThatFailsAfterThePidFileLeavesItEmpty) {
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kLogDir, 0755, 1, 1);
  sandbox::WriteFile(kLogPath, "", 0640, 0, 0);
  sandbox::LaunchOptions options;
  options.argv = {SVCSTART_INSTANCE_SERVICE};
  const sandbox::RunResult run = sandbox::Run(options);
  EXPECT_TRUE(sandbox::EndedWith(run, 1));
  EXPECT_EQ(run.out, "Err: open " + kLogPath + ": not owned by daemon\n");
  EXPECT_EQ(sandbox::Summary(kPidPath), "file 0640 1:1");
  EXPECT_EQ(sandbox::ReadFile(kPidPath), "");
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "NotRunning 0");
}

// Catches a Stop that waits past its timeout, returns success or another
// code while the service runs, does not name it, or kills it.
TEST_F(InstanceTest, AStopOfAServiceThatIgnoresTermEndsAtItsTimeout) {
  const pid_t service = StartService({"--ignore-term"});
  ASSERT_GT(service, 0);
  const auto began = Clock::now();
  const auto stopped = svcstart::Stop(kConfig, std::chrono::milliseconds(1500));
  const auto took = Clock::now() - began;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "process " + std::to_string(service) +
                                           " did not stop within 1.5 s; it is left running");
  EXPECT_EQ(stopped.error().Code(), svcstart::Errc::StillRunning);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_TRUE(WaitUntil([] { return HasLine(kLogPath, "Ignored SIGTERM"); }));
  EXPECT_TRUE(IsAlive(service));
  EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(service));
}

// Catches a signal of daemon's refused without the reason while the service
// still has root's real and saved IDs, one that does not reach it once it
// has dropped them, a signal sent to another process than the holder, and
// a SIGHUP whose ReopenLog leaves the service writing to the moved log.
TEST_F(InstanceTest, SignalsReachTheHolderAndItReopensItsLog) {
  pid_t service = StartService();
  ASSERT_GT(service, 0);
  const auto usr1 = [] { return Describe(svcstart::Signal(kConfig, SIGUSR1)) + "\n"; };
  EXPECT_EQ(InChild(Ids::Of(1, 1), usr1),
            "Err: signal process " + std::to_string(service) +
                ": operation not permitted; the service has not given up root yet "
                "(DropPrivileges)\n");
  EXPECT_EQ(Describe(svcstart::Stop(kConfig, std::chrono::seconds(5))), "ok");
  ASSERT_NE(Reap(service), -1);

  service = StartService({"--drop"});
  ASSERT_GT(service, 0);
  EXPECT_EQ(InChild(Ids::Of(1, 1), usr1), "ok\n");
  EXPECT_TRUE(WaitUntil([] { return HasLine(kLogPath, "SIGUSR1 from user 1"); }));
  EXPECT_EQ(usr1(), "ok\n");
  EXPECT_TRUE(WaitUntil([] { return HasLine(kLogPath, "SIGUSR1 from user 0"); }));

  // Rotated as daemon would: the log moved away, then SIGHUP.
  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  EXPECT_EQ(
      InChild(Ids::Of(1, 1), [] { return Describe(svcstart::Signal(kConfig, SIGHUP)) + "\n"; }),
      "ok\n");
  EXPECT_TRUE(WaitUntil([] { return sandbox::ReadQuietly(kLogPath) == "Reopened\n"; }))
      << sandbox::ReadQuietly(kLogPath).value_or("<none>");
  EXPECT_EQ(sandbox::Summary(kLogPath), "file 0640 1:1");
  const std::string moved = sandbox::ReadFile(kLogPath + ".1").value_or("");
  EXPECT_FALSE(moved.find("Reopened") != std::string::npos) << moved;
  EXPECT_EQ(InChild(Ids::Of(1, 1),
                    [] { return Describe(svcstart::Stop(kConfig, std::chrono::seconds(5))); }),
            "ok");
  EXPECT_EQ(sandbox::ReadFile(kLogPath), "Reopened\nStop\n");
  ASSERT_NE(Reap(service), -1);
}

// Catches a holder in another PID namespace reported as not running or by
// a pid that means nothing there, and a signal or stop that does not say
// why it cannot be sent.
TEST_F(InstanceTest, AHolderThatCannotBeNamedIsSaidSo) {
  const pid_t service = StartService();
  ASSERT_GT(service, 0);
  const std::string facts = InChild(std::nullopt, [] {
    if (::unshare(CLONE_NEWPID) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    int report[2];
    if (::pipe(report) != 0) {
      return std::string("pipe");
    }
    const pid_t inner = ::fork();
    if (inner == 0) {
      const std::string said = StatusSignalStop();
      (void)::write(report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string said = ReadBounded(report[0]);
    (void)::waitpid(inner, nullptr, 0);
    return said;
  });
  const std::string unnamed = "Err: the process that holds " + kPidPath +
                              " lies outside this PID namespace: it cannot be named or "
                              "signalled from here\n";
  EXPECT_EQ(facts, "status Running 0\nsignal " + unnamed + "stop " + unnamed);
  EXPECT_TRUE(IsAlive(service));
}

// Catches racing starts that leave two instances, a pid file that names a
// loser, and a loser that does not name the winner.
TEST_F(InstanceTest, OfRacingStartsOneRunsAndTheOthersNameIt) {
  constexpr int kStarts = 32;
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fresh();
    firstRuns.clear();
    // Every start finds the layout made, so that they reach the pid file
    // together.
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::MakeDir(kLogDir, 0755, 1, 1);
    sandbox::WriteFile(kPidPath, "", 0640, 1, 1);
    int out[2];
    int gate[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> firsts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte = 0;
        (void)::read(gate[0], &byte, 1);  // end of file: all go at once
        ::dup2(out[1], 1);
        const char* argv[] = {SVCSTART_INSTANCE_SERVICE, nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
      }
      firsts.push_back(pid);
    }
    ::close(out[1]);
    ::close(gate[1]);
    ::close(gate[0]);
    const std::string lines = ReadBounded(out[0]);
    ::close(out[0]);
    for (const pid_t pid : firsts) {
      EXPECT_EQ(Reap(pid), 0);
    }
    const std::vector<int> losers = ReapAny(kStarts - 1);
    EXPECT_EQ(losers.size(), static_cast<std::size_t>(kStarts - 1));
    for (const int status : losers) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    pid_t winner = 0;
    ASSERT_TRUE(sandbox::IsDecimalPid(sandbox::ReadFile(kPidPath).value_or(""), &winner));
    EXPECT_EQ(Describe(svcstart::Status(kConfig)), "Running " + std::to_string(winner));
    std::string expected;
    for (int i = 1; i < kStarts; ++i) {
      expected += "Err: already running as process " + std::to_string(winner) + "\n";
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Describe(svcstart::Stop(kConfig, std::chrono::seconds(5))), "ok");
    EXPECT_NE(Reap(winner), -1);
  }
}

// ReopenLog in a forked child with ids, whose 1 and 2 are the old log: what
// it returns, how long it took, and the flags of 1 afterwards; the child
// then writes "after" to 1.
std::string ReopenAndWrite(const Ids& ids) {
  return InChild(ids, [] {
    const int old = ::open((kLogPath + ".1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (old < 0 || ::dup2(old, 1) != 1 || ::dup2(old, 2) != 2) {
      return std::string("cannot open the old log\n");
    }
    ::close(old);
    const auto began = Clock::now();
    const std::string result = Describe(svcstart::ReopenLog(kConfig));
    const bool quick = Clock::now() - began < std::chrono::seconds(1);
    const int flags = ::fcntl(1, F_GETFL);
    (void)::write(1, "after\n", 6);
    return result + (quick ? "" : " (slow)") +
           ((flags & O_NONBLOCK) != 0 ? " (non-blocking)" : "") + "\n";
  });
}

// Catches a ReopenLog that follows a planted link, takes a file of root's,
// waits for a FIFO's reader, leaves a FIFO non-blocking, replaces 1 or 2
// before it has the new log, does not make a missing log as daemon's with
// Start's modes, or cannot make it as the plain service user.
TEST_F(InstanceTest, ReopenLogTakesOnlyTheServiceUsersOwnLogAndNeverWaits) {
  struct Row {
    const char* name;
    std::function<void()> plant;  // what stands at the log path
    std::string result;           // after "ok" or "Err: open PATH: "
    bool reopened;
  };
  const std::vector<Row> rows = {
      {"moved away", [] {}, "", true},
      {"a link", [] { sandbox::MakeSymlink(kLogPath + ".1", kLogPath, 1, 1); },
       "too many levels of symbolic links", false},
      {"root's file", [] { sandbox::WriteFile(kLogPath, "", 0640, 0, 0); }, "not owned by daemon",
       false},
      {"a FIFO with no reader",
       [] {
         ASSERT_EQ(::mkfifo(kLogPath.c_str(), 0640), 0);
         ASSERT_EQ(::chown(kLogPath.c_str(), 1, 1), 0);
       },
       "no reader on the FIFO", false},
  };
  for (const auto& [name, ids] : {std::pair{"as Start leaves it", kAsStartLeavesIt},
                                  std::pair{"after DropPrivileges", Ids::Of(1, 1)}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name) + ", " + row.name);
      Fresh();
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(kLogDir, 0755, 1, 1);
      sandbox::WriteFile(kLogPath + ".1", "before\n", 0640, 1, 1);
      row.plant();
      const std::string said = ReopenAndWrite(ids);
      if (row.reopened) {
        EXPECT_EQ(said, "ok\n");
        EXPECT_EQ(sandbox::ReadFile(kLogPath), "after\n");
        EXPECT_EQ(sandbox::Summary(kLogPath), "file 0640 1:1");
        EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), "before\n");
      } else {
        EXPECT_EQ(said, "Err: open " + kLogPath + ": " + row.result + "\n");
        EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), "before\nafter\n");
      }
    }

    // A FIFO that has its reader is taken, and written to waiting again.
    SCOPED_TRACE(std::string(name) + ", a FIFO with its reader");
    Fresh();
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kLogDir, 0755, 1, 1);
    sandbox::WriteFile(kLogPath + ".1", "", 0640, 1, 1);
    ASSERT_EQ(::mkfifo(kLogPath.c_str(), 0640), 0);
    ASSERT_EQ(::chown(kLogPath.c_str(), 1, 1), 0);
    const int reader = ::open(kLogPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ReopenAndWrite(ids), "ok\n");
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 6);
    EXPECT_STREQ(got, "after\n");
    ::close(reader);
  }
}

// BindLowPort binds a TCP socket to 127.0.0.1 port 80 and says how it went.
std::expected<void, svcstart::Error> BindLowPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(socket);
  if (bound != 0) {
    return std::unexpected(svcstart::Error(std::string("bind: ") + std::strerror(saved)));
  }
  return {};
}

// StartThenAsRoot runs a start without Daemon in this (forked) process as
// the detached run, in a network namespace of its own, then binds port 80
// without and with AsRoot, drops privileges and tries AsRoot again.
std::string StartThenAsRoot(const std::string& username) {
  std::string facts;
  // A network namespace of its own, with its loopback up.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno) + "\n";
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
    return std::string("loopback: ") + std::strerror(errno) + "\n";
  }
  ::close(control);
  ::setenv("SVCSTARTDETACHEDCHILD1", "TRUE", 1);
  const svcstart::Config config{
      .Daemon = false, .Username = username, .PidPath = kPidPath, .LogPath = kLogPath};
  char* argv[] = {nullptr};
  facts += "start " + Describe(svcstart::Start(0, argv, config)) + "\n";
  facts += "bind " + Describe(BindLowPort()) + "\n";
  facts += "as root " + Describe(svcstart::AsRoot(BindLowPort)) + "\n";
  facts += "failing setup " + Describe(svcstart::AsRoot([] {
             return std::expected<void, svcstart::Error>(
                 std::unexpected(svcstart::Error("setup failed")));
           })) +
           "\n";
  facts += sandbox::StatusLines(::getpid(), {"Uid", "Gid"});
  facts += "drop " + Describe(svcstart::DropPrivileges(config)) + "\n";
  facts += sandbox::StatusLines(::getpid(), {"Uid", "Gid", "Groups", "CapPrm", "CapEff"});
  facts += "as root " + Describe(svcstart::AsRoot(BindLowPort)) + "\n";
  facts += sandbox::StatusLines(::getpid(), {"Uid", "Gid"});
  return facts;
}

// Catches an AsRoot that does not give root's effective user and group to
// setup, does not return to daemon's whatever setup returned, does not pass
// on setup's result, or gives root back after DropPrivileges or to a start
// that was not root's.
TEST_F(InstanceTest, AsRootBindsALowPortUntilPrivilegesAreDropped) {
  const std::string noRoot =
      "Err: AsRoot: cannot regain root (operation not permitted): only after a start as root, "
      "before DropPrivileges\n";
  EXPECT_EQ(InChild(std::nullopt, [] { return StartThenAsRoot("daemon"); }),
            "start ok\n"
            "bind Err: bind: Permission denied\n"
            "as root ok\n"
            "failing setup Err: setup failed\n"
            "Uid:\t0\t1\t0\t1\n"
            "Gid:\t0\t1\t0\t1\n"
            "drop ok\n"
            "Uid:\t1\t1\t1\t1\n"
            "Gid:\t1\t1\t1\t1\n"
            "Groups:\t1\n"
            "CapPrm:\t0000000000000000\n"
            "CapEff:\t0000000000000000\n"
            "as root " +
                noRoot +
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n");
}

// Catches an AsRoot that gives root to a process that never had it.
TEST_F(InstanceTest, AsRootIsRefusedToAStartThatWasNotRoots) {
  const std::string said = InChild(Ids::Of(1000, 1000), [] {
    return Describe(svcstart::AsRoot([] { return std::expected<void, svcstart::Error>(); })) +
           "\n" + sandbox::StatusLines(::getpid(), {"Uid", "Gid"});
  });
  EXPECT_EQ(said,
            "Err: AsRoot: cannot regain root (operation not permitted): only after a start as "
            "root, before DropPrivileges\n"
            "Uid:\t1000\t1000\t1000\t1000\n"
            "Gid:\t1000\t1000\t1000\t1000\n");
}

}  // namespace
