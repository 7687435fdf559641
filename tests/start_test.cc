// The start sequence end to end: the built program runs as its own process
// in the sandbox (private mounts, fresh /home, fixture user database), and
// each test checks what a user sees: the bytes on stdout and stderr, the exit
// status, and the files with their contents, modes and owners.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/server.h"
#include "tests/sandbox.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace {

using sandbox::EndedWith;
using sandbox::Ids;
using sandbox::LaunchOptions;
using sandbox::RunResult;
using sandbox::Sorted;
using sandbox::Stream;

using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kPidPath;
using sandbox::kRunDir;
const std::string kVictim = "/home/victim";

// A run with the seconds it fell between, for checking the Start line.
struct Started {
  RunResult run;
  std::time_t before = 0;
  std::time_t after = 0;
};

Started StartProgram(const LaunchOptions& options = {}) {
  Started started;
  started.before = std::time(nullptr);
  started.run = sandbox::Run(options);
  started.after = std::time(nullptr);
  return started;
}

// RunnerPid is the process that ran the start sequence.
pid_t RunnerPid(const RunResult& run) {
  return run.others.size() == 1 ? run.others[0].pid : run.pid;
}

// ServiceTree is /home after a start: /home/orvik as orvik says, both
// directories as dirs says, the pid file and the log as files says.
std::vector<std::string> ServiceTree(const std::string& orvik, const std::string& dirs,
                                     const std::string& files) {
  std::vector<std::string> tree = {
      "orvik " + orvik,
      "orvik/logdir " + dirs,
      "orvik/logdir/service.log " + files,
      "orvik/rundir " + dirs,
      "orvik/rundir/service.pid " + files,
  };
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::vector<std::string> DefaultServiceTree() {
  return ServiceTree("dir 0755 0:0", "dir 0755 1:1", "file 0640 1:1");
}

// ExpectPidFile: the pid file holds exactly the digits of the process that
// ran the sequence.
void ExpectPidFile(const RunResult& run) {
  const std::optional<std::string> content = sandbox::ReadFile(kPidPath);
  if (!content.has_value()) {
    FAIL() << "no " << kPidPath;
  }
  pid_t pid = 0;
  ASSERT_TRUE(sandbox::IsDecimalPid(*content, &pid));
  EXPECT_EQ(pid, RunnerPid(run)) << run.Describe();
  EXPECT_TRUE(run.HasReaped(pid)) << run.Describe();
}

// ExpectStarted: a successful start that left /home as tree says, the pid
// file naming the runner, and the log holding logBefore then one Start line.
void ExpectStarted(const Started& started, const std::vector<std::string>& tree,
                   const std::string& logBefore = "") {
  EXPECT_TRUE(EndedWith(started.run, 0));
  EXPECT_EQ(started.run.out, "");
  EXPECT_EQ(started.run.err, "");
  EXPECT_EQ(sandbox::Tree("/home"), tree);
  ExpectPidFile(started.run);
  const std::string log = sandbox::ReadFile(kLogPath).value_or("<missing>");
  ASSERT_TRUE(log.starts_with(logBefore)) << "the log lost its earlier content: " << log;
  EXPECT_TRUE(sandbox::IsStartLine(std::string_view(log).substr(logBefore.size()), started.before,
                                   started.after));
}

class StartTest : public sandbox::SandboxTest {};

// Catches wrong owners or modes, a pid other than the runner's or with a
// line end, parents handed to daemon, extra output, and a wrong Start time.
TEST_F(StartTest, RootPreparesEverythingForDaemon) {
  const Started started = StartProgram();
  ExpectStarted(started, DefaultServiceTree());
  EXPECT_EQ(sandbox::Summary("/home"), "dir 0755 0:0");
}

// Catches a pid file that is not emptied before the new pid goes in, and a
// log that is truncated instead of appended to.
TEST_F(StartTest, ExistingPidFileIsRewrittenAndLogIsAppendedTo) {
  const std::string earlier = "2001/02/03 04:05:06 Start\nErr: operation not permitted\n";
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  sandbox::MakeDir(kLogDir, 0755, 1, 1);
  // As an earlier start leaves them: daemon's.
  sandbox::WriteFile(kPidPath, "99999999\n", 0640, 1, 1);
  sandbox::WriteFile(kLogPath, earlier, 0640, 1, 1);
  const Started started = StartProgram();
  ExpectStarted(started, DefaultServiceTree(), earlier);
}

// A start that fails before the log has taken over stdout.
struct FailureCase {
  const char* name;
  std::function<void(sandbox::Sandbox&)> prepare;
  std::optional<Ids> ids;
  std::string out;                 // the whole of stdout
  std::vector<std::string> tree;   // /home afterwards
  std::string victimContent = "";  // when set, keptPath must still hold it
  std::string keptPath = kVictim;
};

class StartFailureTest : public StartTest {
 protected:
  void RunCases(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.name);
      Fresh();
      if (HasFatalFailure()) {
        return;
      }
      c.prepare(box);
      LaunchOptions options;
      options.ids = c.ids;
      const Started started = StartProgram(options);
      EXPECT_TRUE(EndedWith(started.run, 1));
      EXPECT_EQ(started.run.out, c.out);
      EXPECT_EQ(started.run.err, "");
      EXPECT_EQ(sandbox::Tree("/home"), Sorted(c.tree));
      if (!c.victimContent.empty()) {
        EXPECT_EQ(sandbox::ReadFile(c.keptPath).value_or("<missing>"), c.victimContent);
      }
    }
  }
};

void Nothing(sandbox::Sandbox&) {}

// Catches a step that goes on after a failure, a wrong or missing message,
// the message on stderr, and a wrong path where directory creation stopped.
TEST_F(StartFailureTest, FailuresBeforeTheLogTakesOverAreReportedOnStdout) {
  RunCases({
      {"passwd without root",
       [](sandbox::Sandbox& box) {
         box.SetPasswd(
             "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
             "orvik:x:1000:1000:Orvik:/home/orvik:/bin/sh\n");
       },
       std::nullopt,
       "Err: user: unknown userid 0\n",
       {}},
      {"group without gid 0",
       [](sandbox::Sandbox& box) { box.SetGroup("daemon:x:1:\norvik:x:1000:\n"); },
       std::nullopt,
       "Err: group: unknown groupid 0\n",
       {}},
      {"passwd without daemon",
       [](sandbox::Sandbox& box) {
         box.SetPasswd(
             "root:x:0:0:root:/root:/bin/sh\n"
             "orvik:x:1000:1000:Orvik:/home/orvik:/bin/sh\n");
       },
       std::nullopt,
       "Err: user: unknown user daemon\n",
       {}},
      {"daemon's primary group missing",
       [](sandbox::Sandbox& box) { box.SetGroup("root:x:0:\norvik:x:1000:\n"); },
       std::nullopt,
       "Err: group: unknown groupid 1\n",
       {}},
      {"daemon's user ID means none",
       [](sandbox::Sandbox& box) {
         box.SetPasswd(
             "root:x:0:0:root:/root:/bin/sh\n"
             "daemon:x:4294967295:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
       },
       std::nullopt,
       "Err: user: invalid userid 4294967295 for user daemon\n",
       {}},
      {"daemon's group ID means none",
       [](sandbox::Sandbox& box) {
         box.SetPasswd(
             "root:x:0:0:root:/root:/bin/sh\n"
             "daemon:x:1:4294967295:daemon:/usr/sbin:/usr/sbin/nologin\n");
         box.SetGroup("root:x:0:\ndaemon:x:1:\nnone:x:4294967295:\n");
       },
       std::nullopt,
       "Err: user: invalid groupid 4294967295 for user daemon\n",
       {}},
      {"passwd unreadable for the user who starts",
       [](sandbox::Sandbox&) { ASSERT_EQ(::chmod("/etc/passwd", 0600), 0); },
       Ids::Of(1000, 1000),
       "Err: user: lookup userid 1000: permission denied\n",
       {}},
      {"group unreadable for the user who starts",
       [](sandbox::Sandbox&) { ASSERT_EQ(::chmod("/etc/group", 0600), 0); },
       Ids::Of(1000, 1000),
       "Err: user: lookup groupid 1000: permission denied\n",
       {}},
      {"run directory is a file",
       [](sandbox::Sandbox&) {
         sandbox::MakeDir(kOrvik);
         sandbox::WriteFile(kRunDir, "not a directory\n");
       },
       std::nullopt,
       "Err: mkdir /home/orvik/rundir: not a directory\n",
       {"orvik dir 0755 0:0", "orvik/rundir file 0644 0:0"}},
      {"parent /home/orvik is a file",
       [](sandbox::Sandbox&) { sandbox::WriteFile(kOrvik, "not a directory\n"); },
       std::nullopt,
       "Err: mkdir /home/orvik: not a directory\n",
       {"orvik file 0644 0:0"}},
      {"read-only /home",
       [](sandbox::Sandbox& box) { box.RemountHomeReadOnly(); },
       std::nullopt,
       "Err: mkdir /home/orvik: read-only file system\n",
       {}},
      {"daemon may not write /home",
       Nothing,
       Ids::Of(1, 1),
       "Err: mkdir /home/orvik: permission denied\n",
       {}},
      {"a normal user may not give directories away",
       [](sandbox::Sandbox&) { sandbox::MakeDir(kOrvik, 0755, 1000, 1000); },
       Ids::Of(1000, 1000),
       "Err: chown /home/orvik/rundir: operation not permitted\n",
       {"orvik dir 0755 1000:1000", "orvik/rundir dir 0755 1000:1000"}},
      {"log path is a directory",
       [](sandbox::Sandbox&) {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kLogDir);
         sandbox::MakeDir(kLogPath);
       },
       std::nullopt,
       "Err: open /home/orvik/logdir/service.log: is a directory\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/logdir/service.log dir 0755 0:0",
        "orvik/rundir dir 0755 1:1", "orvik/rundir/service.pid file 0640 1:1"}},
  });
}

// Catches root following a link that daemon planted in its own directory,
// truncating or handing over the file it points to.
TEST_F(StartFailureTest, LinkAtPidOrLogPathIsRefused) {
  auto plant = [](const std::string& dir, const std::string& path) {
    return [dir, path](sandbox::Sandbox&) {
      sandbox::WriteFile(kVictim, "secret", 0600);
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(dir, 0755, 1, 1);
      sandbox::MakeSymlink(kVictim, path, 1, 1);
    };
  };
  RunCases({
      {"pid file",
       plant(kRunDir, kPidPath),
       std::nullopt,
       "Err: open /home/orvik/rundir/service.pid: too many levels of symbolic links\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid link -> /home/victim 1:1", "victim file 0600 0:0"},
       "secret"},
      {"log",
       plant(kLogDir, kLogPath),
       std::nullopt,
       "Err: open /home/orvik/logdir/service.log: too many levels of symbolic links\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1",
        "orvik/logdir/service.log link -> /home/victim 1:1", "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid file 0640 1:1", "victim file 0600 0:0"},
       "secret"},
  });
}

// Catches root writing into, or handing over, a file that daemon linked into
// its own directory under the pid or log name (a second name for a file it
// may not own, of any type), a start that waits on a FIFO planted at the
// pid path, a device at either path, or bound over the log path, opened
// and handed to daemon, and a file of root's there written and handed over.
TEST_F(StartFailureTest, PidAndLogPathsTakeOnlyTheirOwnKindOfFile) {
  const std::string kFifo = "/home/fifo";
  const std::string kDevice = "/home/device";
  const std::string pidErr = "Err: open /home/orvik/rundir/service.pid: ";
  const std::string logErr = "Err: open /home/orvik/logdir/service.log: ";
  // The directories as a start leaves them, then prepare puts something at
  // path (dir is its directory).
  auto at = [](const std::string& dir, const std::function<void(const std::string&)>& plant) {
    return [dir, plant](sandbox::Sandbox&) {
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(dir, 0755, 1, 1);
      plant(dir == kRunDir ? kPidPath : kLogPath);
    };
  };
  auto hardLink = [](const std::string& target) {
    return [target](const std::string& path) {
      ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << path;
    };
  };
  auto victim = [](const std::string& path) {
    sandbox::WriteFile(kVictim, "secret", 0600);
    ASSERT_EQ(::link(kVictim.c_str(), path.c_str()), 0) << path;
  };
  auto fifo = [](const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0) << path;
  };
  auto device = [](const std::string& path) {
    // The null device's numbers, made here: /home takes device nodes.
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0) << path;
  };
  auto linkedFifo = [=](const std::string& path) {
    fifo(kFifo);
    hardLink(kFifo)(path);
  };
  auto linkedDevice = [=](const std::string& path) {
    device(kDevice);
    hardLink(kDevice)(path);
  };
  // A device node bound over the log path. The node is one of this test's
  // own, never the machine's /dev/null: a start that hands it over must not
  // change the machine.
  auto boundDevice = [=](const std::string& path) {
    device(kDevice);
    sandbox::WriteFile(path, "", 0640, 1, 1);
    ASSERT_EQ(::mount(kDevice.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
  };
  auto directory = [](const std::string& path) { sandbox::MakeDir(path); };
  // A FIFO of root's that daemon may write and nobody reads.
  auto rootsFifo = [](const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), 0, 1), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0) << path;
  };
  // A file of root's with one name, which daemon may write: its group's.
  auto rootsFile = [](const std::string& path) { sandbox::WriteFile(path, "root's", 0660, 0, 1); };

  const std::string runDirs = "orvik/logdir dir 0755 1:1";
  const std::string pidDone = "orvik/rundir/service.pid file 0640 1:1";
  RunCases({
      {"pid file: a regular file's second name",
       at(kRunDir, victim),
       std::nullopt,
       pidErr + "too many links\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid file 0600 0:0", "victim file 0600 0:0"},
       "secret"},
      {"pid file: a FIFO",
       at(kRunDir, fifo),
       std::nullopt,
       pidErr + "not a regular file\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid fifo 0640 1:1"}},
      {"pid file: a device",
       at(kRunDir, device),
       std::nullopt,
       pidErr + "not a regular file\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid other 0644 0:0"}},
      {"pid file: a FIFO's second name",
       at(kRunDir, linkedFifo),
       std::nullopt,
       pidErr + "too many links\n",
       {"fifo fifo 0640 1:1", "orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid fifo 0640 1:1"}},
      {"pid file: a directory",
       at(kRunDir, directory),
       std::nullopt,
       pidErr + "is a directory\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid dir 0755 0:0"}},
      {"pid file: root's file",
       at(kRunDir, rootsFile),
       std::nullopt,
       pidErr + "not owned by daemon\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid file 0660 0:1"},
       "root's",
       kPidPath},
      {"log: root's file",
       at(kLogDir, rootsFile),
       std::nullopt,
       logErr + "not owned by daemon\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/logdir/service.log file 0660 0:1",
        "orvik/rundir dir 0755 1:1", pidDone},
       "root's",
       kLogPath},
      {"log: root's FIFO (nobody reads it)",
       at(kLogDir, rootsFifo),
       std::nullopt,
       logErr + "not owned by daemon\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/logdir/service.log fifo 0660 0:1",
        "orvik/rundir dir 0755 1:1", pidDone}},
      {"log: a regular file's second name",
       at(kLogDir, victim),
       std::nullopt,
       logErr + "too many links\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/logdir/service.log file 0600 0:0",
        "orvik/rundir dir 0755 1:1", pidDone, "victim file 0600 0:0"},
       "secret"},
      {"log: a FIFO's second name (nobody reads it)",
       at(kLogDir, linkedFifo),
       std::nullopt,
       logErr + "too many links\n",
       {"fifo fifo 0640 1:1", "orvik dir 0755 0:0", runDirs,
        "orvik/logdir/service.log fifo 0640 1:1", "orvik/rundir dir 0755 1:1", pidDone}},
      {"log: a device's second name",
       at(kLogDir, linkedDevice),
       std::nullopt,
       logErr + "too many links\n",
       {"device other 0644 0:0", "orvik dir 0755 0:0", runDirs,
        "orvik/logdir/service.log other 0644 0:0", "orvik/rundir dir 0755 1:1", pidDone}},
      {"log: a device",
       at(kLogDir, device),
       std::nullopt,
       logErr + "not a regular file or FIFO\n",
       {"orvik dir 0755 0:0", runDirs, "orvik/logdir/service.log other 0644 0:0",
        "orvik/rundir dir 0755 1:1", pidDone}},
      {"log: a device bound over it",
       at(kLogDir, boundDevice),
       std::nullopt,
       logErr + "not a regular file or FIFO\n",
       {"device other 0644 0:0", "orvik dir 0755 0:0", runDirs,
        "orvik/logdir/service.log other 0644 0:0", "orvik/rundir dir 0755 1:1", pidDone}},
  });
}

// Catches a pid file or log of root's in a directory of root's taken for a
// file of another user's at the directory step: the directory is handed over
// and the file refused at its own step, with that step's text, and the file
// left as it was.
TEST_F(StartFailureTest, RootsPidFileOrLogInADirectoryOfRootsIsRefusedAtItsOwnStep) {
  auto rootsFileIn = [](const std::string& dir, const std::string& path) {
    return [dir, path](sandbox::Sandbox&) {
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(dir, 0700);
      sandbox::WriteFile(path, "root's", 0660, 0, 1);
    };
  };
  RunCases({
      {"pid file",
       rootsFileIn(kRunDir, kPidPath),
       std::nullopt,
       "Err: open /home/orvik/rundir/service.pid: not owned by daemon\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/rundir dir 0700 1:1",
        "orvik/rundir/service.pid file 0660 0:1"},
       "root's",
       kPidPath},
      {"log",
       rootsFileIn(kLogDir, kLogPath),
       std::nullopt,
       "Err: open /home/orvik/logdir/service.log: not owned by daemon\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0700 1:1", "orvik/logdir/service.log file 0660 0:1",
        "orvik/rundir dir 0755 1:1", "orvik/rundir/service.pid file 0640 1:1"},
       "root's",
       kLogPath},
  });
}

// Catches a start that waits forever for a pid file lock that someone else
// holds (daemon owns the file; a member of its group can take a shared
// lock), and one that then writes the pid without the lock.
TEST_F(StartTest, PidFileLockedBySomeoneElseEndsTheStartSoon) {
  for (const int lock : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(lock == LOCK_EX ? "exclusive lock" : "shared lock");
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::WriteFile(kPidPath, "4242", 0640, 1, 1);
    const int held = ::open(kPidPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, lock), 0);
    const auto before = std::chrono::steady_clock::now();
    const RunResult run = sandbox::Run({});
    const auto took = std::chrono::steady_clock::now() - before;
    ::close(held);
    EXPECT_TRUE(EndedWith(run, 1));
    EXPECT_EQ(run.out, "Err: lock " + kPidPath + ": resource temporarily unavailable\n");
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or("<missing>"), "4242");
    EXPECT_EQ(sandbox::ReadQuietly(kLogPath), std::nullopt) << "the start went on";
  }
}

// Catches a start that waits out the kernel's lease-break time (about 45 s)
// when someone holds a lease on the pid file or the log, instead of ending
// at once, and one that then goes on without the file.
TEST_F(StartTest, LeaseOnPidFileOrLogEndsTheStartAtOnce) {
  for (const std::string& path : {kPidPath, kLogPath}) {
    SCOPED_TRACE(path);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::MakeDir(kLogDir, 0755, 1, 1);
    sandbox::WriteFile(kPidPath, "4242", 0640, 1, 1);
    sandbox::WriteFile(kLogPath, "", 0640, 1, 1);
    // The kernel tells the lease holder of the break with SIGIO, which
    // would end this process.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &saved), 0);
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::fcntl(held, F_SETLEASE, F_RDLCK), 0) << "F_SETLEASE: " << std::strerror(errno);
    const auto before = std::chrono::steady_clock::now();
    const RunResult run = sandbox::Run({});
    const auto took = std::chrono::steady_clock::now() - before;
    (void)::fcntl(held, F_SETLEASE, F_UNLCK);
    ::close(held);
    ASSERT_EQ(::sigaction(SIGIO, &saved, nullptr), 0);
    EXPECT_TRUE(EndedWith(run, 1));
    EXPECT_EQ(run.out, "Err: open " + path + ": resource temporarily unavailable\n");
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(sandbox::ReadFile(kLogPath).value_or("<missing>"), "");
    if (path == kPidPath) {
      EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or("<missing>"), "4242");
    } else {
      ExpectPidFile(run);
    }
  }
}

// Catches daemon's own files refused for their mode (root opening them with
// daemon's file-system identity): a pid file or log of mode 0440, and the
// r-------- files that a start under umask 0277 makes in directories that
// are already there, which must not refuse the next start.
TEST_F(StartTest, DaemonsOwnFilesOfAnyModeAreTakenAgain) {
  struct Case {
    const char* name;
    mode_t pidMode;  // of a pid file there before the first start; 0: none
    mode_t logMode;  // of a log there before the first start; 0: none
    mode_t umask;
    const char* pidAfter;
    const char* logAfter;
  };
  const Case cases[] = {
      {"pid file 0440", 0440, 0640, 022, "file 0440 1:1", "file 0640 1:1"},
      {"log 0440", 0640, 0440, 022, "file 0640 1:1", "file 0440 1:1"},
      {"umask 0277, no files yet", 0, 0, 0277, "file 0400 1:1", "file 0400 1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    sandbox::MakeDir(kLogDir, 0755, 1, 1);
    if (c.pidMode != 0) {
      sandbox::WriteFile(kPidPath, "4242", c.pidMode, 1, 1);
    }
    if (c.logMode != 0) {
      sandbox::WriteFile(kLogPath, "", c.logMode, 1, 1);
    }
    const std::vector<std::string> tree = Sorted({
        "orvik dir 0755 0:0",
        "orvik/logdir dir 0755 1:1",
        std::string("orvik/logdir/service.log ") + c.logAfter,
        "orvik/rundir dir 0755 1:1",
        std::string("orvik/rundir/service.pid ") + c.pidAfter,
    });
    // Twice: the second start finds the files the first one left.
    std::string log;
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      LaunchOptions options;
      options.umask = c.umask;
      const Started started = StartProgram(options);
      ExpectStarted(started, tree, log);
      log = sandbox::ReadFile(kLogPath).value_or("");
    }
  }
}

// Catches a fresh start under a umask that takes write or search from the
// directories' owner: directories daemon cannot use would stay behind and
// refuse every later start, also one under a sane umask.
TEST_F(StartTest, UmaskThatLocksTheOwnerOutMakesNoDirectory) {
  struct Case {
    mode_t umask;
    const char* line;
  };
  const Case cases[] = {
      {0277,
       "Err: mkdir /home/orvik/rundir: umask 0277 leaves its owner no write or search "
       "permission\n"},
      {0177,
       "Err: mkdir /home/orvik/rundir: umask 0177 leaves its owner no write or search "
       "permission\n"},
      {0777,
       "Err: mkdir /home/orvik/rundir: umask 0777 leaves its owner no write or search "
       "permission\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    LaunchOptions options;
    options.umask = c.umask;
    const Started refused = StartProgram(options);
    EXPECT_TRUE(EndedWith(refused.run, 1));
    EXPECT_EQ(refused.run.out, c.line);
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
    // The log directory alone is missing: refused there, after the run
    // directory that was already there.
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir(kRunDir, 0755, 1, 1);
    const Started logRefused = StartProgram(options);
    EXPECT_TRUE(EndedWith(logRefused.run, 1));
    std::string logLine = c.line;
    logLine.replace(logLine.find("rundir"), 6, "logdir");
    EXPECT_EQ(logRefused.run.out, logLine);
    // Nothing was left that refuses a start under the usual umask.
    ExpectStarted(StartProgram(), DefaultServiceTree());
  }
}

// Catches a file-system identity switch taken on trust: root without
// CAP_SETUID in its bounding set must not make a pid file or log of root's,
// which would refuse every later start; a start with every capability then
// works.
TEST_F(StartTest, WithoutCapSetuidNoFileIsMadeAndTheNextStartWorks) {
  struct Case {
    const char* name;
    bool pidFileThere;  // daemon's, as an earlier start leaves it
    std::string out;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"fresh home",
       false,
       "Err: open " + kPidPath + ": operation not permitted\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/rundir dir 0755 1:1"}},
      {"pid file there, no log",
       true,
       "Err: open " + kLogPath + ": operation not permitted\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/rundir dir 0755 1:1",
        "orvik/rundir/service.pid file 0640 1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    if (c.pidFileThere) {
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(kRunDir, 0755, 1, 1);
      sandbox::WriteFile(kPidPath, "4242", 0640, 1, 1);
    }
    LaunchOptions options;
    options.dropCapabilities = {CAP_SETUID};
    const Started refused = StartProgram(options);
    EXPECT_TRUE(EndedWith(refused.run, 1));
    EXPECT_EQ(refused.run.out, c.out);
    EXPECT_EQ(refused.run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), Sorted(c.tree));
    ExpectStarted(StartProgram(), DefaultServiceTree());
  }
}

// Catches a start that, with no /proc to reopen the checked file through,
// reports the missing magic link as if the file were missing (or goes on):
// a start in the foreground, finding the files of an earlier start.
TEST_F(StartTest, ForegroundStartWithoutProcSaysSo) {
  ASSERT_TRUE(EndedWith(sandbox::Run({}), 0));
  const std::string pidBefore = sandbox::ReadFile(kPidPath).value_or("<missing>");
  const std::string logBefore = sandbox::ReadFile(kLogPath).value_or("<missing>");
  LaunchOptions options;
  options.env[svcstart::service::keyEnv] = "TRUE";
  sandbox::Process process = sandbox::LaunchFunction(options, [] {
    // An empty file system over /proc, in a mount namespace of its own.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555") != 0) {
      return 120;
    }
    char* const argv[] = {const_cast<char*>(sandbox::Program().c_str()), nullptr};
    ::execve(argv[0], argv, environ);
    return 121;
  });
  const RunResult run = process.Wait();
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.out, "Err: open " + kPidPath + ": /proc is not mounted\n");
#ifndef SVCSTART_SANITIZE
  // Without /proc the sanitizers' runtime warns on stderr; the program not.
  EXPECT_EQ(run.err, "");
#endif
  EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or("<missing>"), pidBefore);
  EXPECT_EQ(sandbox::ReadFile(kLogPath).value_or("<missing>"), logBefore);
}

// Catches a start killed by SIGXFSZ half-way through the pid (no error line,
// the first digit left in the file), and digits begun that do not fit the
// file-size limit: with a limit of one byte the start ends with the error
// line and an empty pid file, also when it is killed where a start that had
// stored a prefix would empty the file again (strace's signal injection at
// the second truncate).
TEST_F(StartTest, FileSizeLimitLeavesAnEmptyPidFileAndAnErrorLine) {
  for (const bool existing : {false, true}) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(existing ? "earlier pid file" : "no pid file yet") +
                   (killed ? ", killed at a second truncate" : ""));
      Fresh();
      if (HasFatalFailure()) {
        return;
      }
      if (existing) {
        sandbox::MakeDir(kOrvik);
        sandbox::MakeDir(kRunDir, 0755, 1, 1);
        sandbox::WriteFile(kPidPath, "4242", 0640, 1, 1);
      }
      LaunchOptions options;
      if (killed) {
        options.env[svcstart::service::keyEnv] = "TRUE";  // one process, the one traced
      }
      sandbox::Process process = sandbox::LaunchFunction(options, [killed] {
        const rlimit oneByte{1, 1};
        if (::setrlimit(RLIMIT_FSIZE, &oneByte) != 0) {
          return 120;
        }
        const char* const program = sandbox::Program().c_str();
        const char* const plain[] = {program, nullptr};
        const char* const traced[] = {"/usr/bin/strace",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=ftruncate",
                                      "-e",
                                      "inject=ftruncate:signal=SIGKILL:when=2",
                                      program,
                                      nullptr};
        char* const* argv = const_cast<char* const*>(killed ? traced : plain);
        ::execve(argv[0], argv, environ);
        return 121;
      });
      const RunResult run = process.Wait();
      if (killed) {
        EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
      } else {
        EXPECT_TRUE(EndedWith(run, 1));
      }
      EXPECT_EQ(run.out, "Err: write " + kPidPath + ": file too large\n");
      EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or("<missing>"), "");
    }
  }
}

// Catches a failure after the log took over stdout going anywhere but the
// log, and standard descriptors that start closed being taken by the pid
// file or the log (the error line or the Start line then gets lost).
TEST_F(StartTest, AfterTheLogTakesOverEverythingLandsInTheLog) {
  const std::string noSetgid = "Err: operation not permitted\n";
  struct Case {
    const char* name;
    std::array<Stream, 3> fds;
    bool dropSetgid;
    int exit;
    std::string log;  // "" for one Start line
  };
  const Stream captured = Stream::Capture();
  const Stream closed = Stream::Closed();
  const Stream null = Stream::Null();
  const Case cases[] = {
      {"0, 1, 2 open, no CAP_SETGID", {null, captured, captured}, true, 1, noSetgid},
      {"0, 1, 2 closed", {closed, closed, closed}, false, 0, ""},
      {"0, 1, 2 closed, no CAP_SETGID", {closed, closed, closed}, true, 1, noSetgid},
      {"0 closed", {closed, captured, captured}, false, 0, ""},
      {"1 closed, no CAP_SETGID", {null, closed, captured}, true, 1, noSetgid},
      {"2 closed", {null, captured, closed}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    LaunchOptions options;
    options.fds = c.fds;
    if (c.dropSetgid) {
      options.dropCapabilities = {CAP_SETGID};
    }
    const Started started = StartProgram(options);
    EXPECT_TRUE(EndedWith(started.run, c.exit));
    EXPECT_EQ(started.run.out, "");
    EXPECT_EQ(started.run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), DefaultServiceTree());
    ExpectPidFile(started.run);
    const std::string log = sandbox::ReadFile(kLogPath).value_or("<missing>");
    if (c.log.empty()) {
      EXPECT_TRUE(sandbox::IsStartLine(log, started.before, started.after));
    } else {
      EXPECT_EQ(log, c.log);
    }
  }
}

// Catches a start killed by SIGPIPE when the reader of its standard output
// has gone: the error line fails to arrive, but the start still ends with
// exit status 1.
TEST_F(StartTest, ErrorLineIntoAPipeNobodyReadsStillEndsWithStatusOne) {
  box.SetPasswd("root:x:0:0:root:/root:/bin/sh\n");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);
  LaunchOptions options;
  options.fds = {Stream::Null(), Stream::Given(pipe[1]), Stream::Capture()};
  const RunResult run = sandbox::Run(options);
  ::close(pipe[1]);
  EXPECT_TRUE(EndedWith(run, 1));
  EXPECT_EQ(run.err, "");
}

// Catches modes set with chmod or fixed bits instead of 0755 and 0640 less
// the umask, and missing parents made with other modes.
TEST_F(StartTest, UmaskNarrowsEveryMode) {
  struct Case {
    mode_t umask;
    const char* dirs;
    const char* files;
  };
  const Case cases[] = {
      {0077, "0700", "0600"},
      {0027, "0750", "0640"},
      {0022, "0755", "0640"},
      {0000, "0755", "0640"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    LaunchOptions options;
    options.umask = c.umask;
    const Started started = StartProgram(options);
    const std::string dirs = c.dirs;
    ExpectStarted(started, ServiceTree("dir " + dirs + " 0:0", "dir " + dirs + " 1:1",
                                       std::string("file ") + c.files + " 1:1"));
  }
}

// Catches a start that insists on root: daemon starting itself keeps
// everything its own, with no ID change refused.
TEST_F(StartTest, DaemonStartsItself) {
  sandbox::MakeDir(kOrvik, 0755, 1, 1);
  LaunchOptions options;
  options.ids = Ids::Of(1, 1);
  const Started started = StartProgram(options);
  ExpectStarted(started, ServiceTree("dir 0755 1:1", "dir 0755 1:1", "file 0640 1:1"));
}

// Catches the starter's identity taken from the effective IDs, and the target
// matched by uid instead of looked up by name (which takes the starter's
// group instead of the target's primary group).
TEST_F(StartTest, IdentityComesFromRealIdsAndTargetFromItsName) {
  struct Case {
    const char* name;
    const char* passwd;
    const char* group;
    const char* owner;
  };
  const Case cases[] = {
      {"uid 1 is first svc, then daemon with group 2",
       "root:x:0:0:root:/root:/bin/sh\n"
       "svc:x:1:1:svc:/:/usr/sbin/nologin\n"
       "daemon:x:1:2:daemon:/usr/sbin:/usr/sbin/nologin\n",
       "root:x:0:\ndaemon:x:1:\nsvcgrp:x:2:\n", "1:2"},
      {"no entry for uid 0 or gid 0", "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
       "daemon:x:1:\n", "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    box.SetPasswd(c.passwd);
    box.SetGroup(c.group);
    LaunchOptions options;
    options.ids = Ids{1, 0, 0, 1, 0, 0, {1}};
    const Started started = StartProgram(options);
    const std::string owner = c.owner;
    ExpectStarted(started, ServiceTree("dir 0755 0:0", "dir 0755 " + owner, "file 0640 " + owner));
  }
}

// Catches user database lookups with a fixed buffer that give up (or report
// the entry missing) when it is too small, and one that grows only once:
// every huge entry is some 3 MiB, which fits neither the 1 MiB first buffer
// nor its first doubling.
TEST_F(StartTest, HugeUserAndGroupEntries) {
  const std::string gecos(std::size_t{3} << 20, 'g');
  std::string members;
  for (int i = 0; i < 250'000; ++i) {
    if (i != 0) {
      members += ',';
    }
    members += "member";
    members += std::to_string(i);
  }
  const std::string rootLine = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string daemonLine = "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
  struct Case {
    const char* name;
    std::string passwd;
    std::string group;
  };
  const Case cases[] = {
      {"daemon's gecos of 3 MiB",
       rootLine + "daemon:x:1:1:" + gecos + ":/usr/sbin:/usr/sbin/nologin\n",
       "root:x:0:\ndaemon:x:1:\n"},
      {"group daemon with 250,000 members", rootLine + daemonLine,
       "root:x:0:\ndaemon:x:1:" + members + "\n"},
      {"root's gecos and group as large", "root:x:0:0:" + gecos + ":/root:/bin/sh\n" + daemonLine,
       "root:x:0:" + members + "\ndaemon:x:1:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    box.SetPasswd(c.passwd);
    box.SetGroup(c.group);
    ExpectStarted(StartProgram(), DefaultServiceTree());
  }
}

// StartAsFirstProcess runs the program as process 1 of a new PID namespace:
// the launched process enters the namespace, forks the program into it and
// exits with its status (128 plus the signal when it was killed).
Started StartAsFirstProcess(const LaunchOptions& options) {
  Started started;
  started.before = std::time(nullptr);
  sandbox::Process process = sandbox::LaunchFunction(options, [] {
    if (::unshare(CLONE_NEWPID) != 0) {
      return 120;
    }
    const pid_t first = ::fork();
    if (first < 0) {
      return 121;
    }
    if (first == 0) {
      char* const argv[] = {const_cast<char*>(sandbox::Program().c_str()), nullptr};
      ::execve(argv[0], argv, environ);
      ::_exit(122);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0) {
      if (errno != EINTR) {
        return 123;
      }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
  started.run = process.Wait();
  started.after = std::time(nullptr);
  return started;
}

// Catches a first run as process 1 of a PID namespace that detaches anyway
// (it exits 0 and the namespace takes the child with it: nothing is done and
// nothing said), and one that makes anything before it refuses.
TEST_F(StartTest, FirstProcessOfAPidNamespaceRefusesToDetach) {
  const Started started = StartAsFirstProcess({});
  EXPECT_EQ(started.run.ExitCode(), 1) << started.run.Describe();
  EXPECT_EQ(started.run.out,
            "Err: running as process 1 of a PID namespace, where a detached child would be "
            "killed with it: set SVCSTARTDETACHEDCHILD1 (empty will do) to run in the "
            "foreground\n");
  EXPECT_EQ(started.run.err, "");
  EXPECT_TRUE(started.run.others.empty()) << started.run.Describe();
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
}

// Catches the marker's empty value not taken for the marker, and the
// process-1 refusal applied to a start that runs in the foreground: process 1
// starts there, writes its own number (1, in its namespace) and its Start
// line.
TEST_F(StartTest, FirstProcessOfAPidNamespaceStartsInTheForegroundWithTheMarkerEmpty) {
  LaunchOptions options;
  options.env["SVCSTARTDETACHEDCHILD1"] = "";
  const Started started = StartAsFirstProcess(options);
  EXPECT_EQ(started.run.ExitCode(), 0) << started.run.Describe();
  EXPECT_EQ(started.run.out, "");
  EXPECT_EQ(started.run.err, "");
  EXPECT_TRUE(started.run.others.empty()) << started.run.Describe();
  EXPECT_EQ(sandbox::Tree("/home"), DefaultServiceTree());
  EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or("<missing>"), "1");
  EXPECT_TRUE(sandbox::IsStartLine(sandbox::ReadFile(kLogPath).value_or("<missing>"),
                                   started.before, started.after));
}

// Catches --help or --version taken for a start (directories made, a
// detached run left), a wrong text or status, and either one honoured
// beside another argument, where the start goes on as before.
TEST_F(StartTest, HelpAndVersionAloneAnswerAndStartNothing) {
  const std::string version = std::to_string(SVCSTART_VERSION_MAJOR) + "." +
                              std::to_string(SVCSTART_VERSION_MINOR) + "." +
                              std::to_string(SVCSTART_VERSION_PATCH);
  struct Case {
    std::string argument;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"--help",
       "Usage: svcstart\n"
       "       svcstart --help | --version\n"
       "Starts this program in the background as a service of its built-in user,\n"
       "with its built-in run directory, pid file and log. See svcstart(8).\n"},
      {"--version", "svcstart " + version + "\n"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.argument);
    LaunchOptions options;
    options.argv = {sandbox::Program(), one.argument};
    const RunResult run = sandbox::Run(options);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, one.out);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
  for (const Case& one : cases) {
    SCOPED_TRACE(one.argument + " with another argument");
    LaunchOptions options;
    options.argv = {sandbox::Program(), one.argument, "more"};
    const Started started = StartProgram(options);
    ExpectStarted(started, DefaultServiceTree());
    std::filesystem::remove_all(kOrvik);
  }
}

}  // namespace
