// The way to the run and log directories, end to end. Root makes and hands
// over /home/orvik/rundir and /home/orvik/logdir by path, following links, so
// the tests plant what another user could: a directory above that is theirs
// or that anyone may write, links of theirs, links of root's that lead
// through such directories or around in circles, and files of root's in a
// directory there already. Each must stop the start with its one error line
// before anything is made or handed over; and the layouts machines really
// have (a fresh one, /run reached through /var/run, /var/log, an admin's own
// log directory, directories made beforehand, a file system's root) must
// keep working. The system directories stand under the tmpfs /home (as
// /home/sys/...).
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/server.h"
#include "tests/sandbox.h"

namespace {

using sandbox::EndedWith;
using sandbox::Ids;
using sandbox::LaunchOptions;
using sandbox::RunResult;
using sandbox::Sorted;

using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kPidPath;
using sandbox::kRunDir;
// Stand-ins for the machine's own directories.
const std::string kSys = "/home/sys";
const std::string kCron = kSys + "/cron.d";

constexpr uid_t kDaemon = 1;
constexpr uid_t kOrvikUid = 1000;

// SystemCronDir is a directory of root's that root's own jobs live in.
void SystemCronDir() {
  sandbox::MakeDir(kSys);
  sandbox::MakeDir(kCron);
  sandbox::WriteFile(kCron + "/job", "root's job\n");
}

// PlantedByOrvik: /home/orvik made with mode and owner, and orvik's link
// from rundir to the system's cron directory in it.
std::function<void()> PlantedByOrvik(mode_t mode, uid_t uid, gid_t gid) {
  return [=] {
    SystemCronDir();
    sandbox::MakeDir(kOrvik, mode, uid, gid);
    sandbox::MakeSymlink(kCron, kRunDir, kOrvikUid, kOrvikUid);
  };
}

// LinkChain makes count root links /home/chain/l1 -> l2 -> ... -> target.
void LinkChain(int count, const std::string& target) {
  sandbox::MakeDir("/home/chain");
  for (int i = 1; i <= count; ++i) {
    std::string next = target;
    if (i != count) {
      next = std::string("l").append(std::to_string(i + 1));
    }
    sandbox::MakeSymlink(next, std::string("/home/chain/l").append(std::to_string(i)));
  }
}

// StartInProcess runs the library's start with Daemon set and these paths
// in a child that takes the detached run's branch, and gives its error as
// the launcher prints it, or "" when it started.
std::string StartInProcess(const std::string& pidPath, const std::string& logPath) {
  LaunchOptions options;
  options.env[svcstart::service::keyEnv] = "TRUE";
  const sandbox::Reported reported = sandbox::RunReporting(options, [&] {
    const auto started = svcstart::service::Server{}.Start(
        {.Daemon = true, .Username = "daemon", .PidPath = pidPath, .LogPath = logPath});
    return started.has_value() ? std::string() : "Err: " + started.error().Message() + "\n";
  });
  EXPECT_EQ(reported.run.ExitCode(), 0) << reported.run.Describe();
  return reported.facts;
}

class WalkTest : public sandbox::SandboxTest {};

struct RefusedCase {
  const char* name;
  std::function<void()> prepare;
  std::optional<Ids> ids;
  std::string out;  // the whole of stdout
};

// Catches a start that makes, hands over or writes anything through a way
// that someone other than root (or the user who starts) can change: a
// directory above of another user's, one that group or others may write
// (sticky or not), a link that is not root's above or at either directory,
// a link of root's whose target is walked from the wrong place or not at
// all, a directory of a third user's at the end, a check of the real
// instead of the effective user, a log directory looked at only after the
// run directory was made, more than 40 links followed, and a refusal that
// names the wrong element or reads otherwise.
TEST_F(WalkTest, AWayAnotherUserCanChangeIsRefusedBeforeAnythingIsMade) {
  const std::vector<RefusedCase> cases = {
      {"another user's /home/orvik with a link to the cron directory",
       PlantedByOrvik(0755, kOrvikUid, kOrvikUid), std::nullopt,
       "Err: mkdir /home/orvik: not owned by root\n"},
      {"root's /home/orvik of mode 0777", PlantedByOrvik(0777, 0, 0), std::nullopt,
       "Err: mkdir /home/orvik: writable by group or others\n"},
      {"root's /home/orvik of mode 1777", PlantedByOrvik(01777, 0, 0), std::nullopt,
       "Err: mkdir /home/orvik: writable by group or others\n"},
      {"root's /home/orvik writable by orvik's group", PlantedByOrvik(0775, 0, kOrvikUid),
       std::nullopt, "Err: mkdir /home/orvik: writable by group or others\n"},
      {"orvik's link at the run directory",
       [] {
         SystemCronDir();
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink(kCron, kRunDir, kOrvikUid, kOrvikUid);
       },
       std::nullopt, "Err: mkdir /home/orvik/rundir: symbolic link not owned by root\n"},
      {"daemon's link at the log directory, the run directory still to make",
       [] {
         SystemCronDir();
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink(kCron, kLogDir, kDaemon, kDaemon);
       },
       std::nullopt, "Err: mkdir /home/orvik/logdir: symbolic link not owned by root\n"},
      {"daemon's link at /home/orvik",
       [] {
         sandbox::MakeDir(kSys);
         sandbox::MakeSymlink(kSys, kOrvik, kDaemon, kDaemon);
       },
       std::nullopt, "Err: mkdir /home/orvik: symbolic link not owned by root\n"},
      {"root's link through a directory of daemon's",
       [] {
         sandbox::MakeDir(kSys);
         sandbox::MakeDir(kSys + "/daemons", 0755, kDaemon, kDaemon);
         sandbox::MakeDir(kSys + "/daemons/web", 0755, kDaemon, kDaemon);
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink(kSys + "/daemons/web", kRunDir);
       },
       std::nullopt, "Err: mkdir /home/sys/daemons: not owned by root\n"},
      {"root's relative link through a directory anyone may write",
       [] {
         sandbox::MakeDir(kSys);
         sandbox::MakeDir(kSys + "/open", 01777);
         sandbox::MakeDir(kSys + "/open/web", 0755, kDaemon, kDaemon);
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink("../sys/open/web", kRunDir);
       },
       std::nullopt, "Err: mkdir /home/sys/open: writable by group or others\n"},
      {"a run directory of orvik's",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kRunDir, 0755, kOrvikUid, kOrvikUid);
       },
       std::nullopt, "Err: mkdir /home/orvik/rundir: not owned by root or daemon\n"},
      {"root's link at the log directory to orvik's home",
       [] {
         sandbox::MakeDir("/home/bob", 0755, kOrvikUid, kOrvikUid);
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink("/home/bob", kLogDir);
       },
       std::nullopt, "Err: mkdir /home/bob: not owned by root or daemon\n"},
      {"a run directory of a third user's, orvik starting",
       [] {
         sandbox::MakeDir(kOrvik, 0755, kOrvikUid, kOrvikUid);
         sandbox::MakeDir(kRunDir, 0755, 2000, 2000);
       },
       Ids::Of(kOrvikUid, kOrvikUid),
       "Err: mkdir /home/orvik/rundir: not owned by root, daemon or orvik\n"},
      {"orvik's /home/orvik, daemon starting",
       [] { sandbox::MakeDir(kOrvik, 0755, kOrvikUid, kOrvikUid); }, Ids::Of(kDaemon, kDaemon),
       "Err: mkdir /home/orvik: not owned by root or daemon\n"},
      {"daemon's /home/orvik, started by daemon with root's effective ID",
       [] { sandbox::MakeDir(kOrvik, 0755, kDaemon, kDaemon); },
       Ids{kDaemon, 0, 0, kDaemon, 0, 0, {kDaemon}}, "Err: mkdir /home/orvik: not owned by root\n"},
      {"root's links in a loop",
       [] {
         sandbox::MakeDir("/home/loop");
         sandbox::MakeSymlink("b", "/home/loop/a");
         sandbox::MakeSymlink("a", "/home/loop/b");
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink("/home/loop/a", kRunDir);
       },
       std::nullopt, "Err: mkdir /home/loop/b: too many levels of symbolic links\n"},
      {"41 links of root's to a directory of daemon's",
       [] {
         sandbox::MakeDir(kSys);
         sandbox::MakeDir(kSys + "/web", 0755, kDaemon, kDaemon);
         LinkChain(40, kSys + "/web");
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink("/home/chain/l1", kRunDir);
       },
       std::nullopt, "Err: mkdir /home/chain/l40: too many levels of symbolic links\n"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    c.prepare();
    const std::vector<std::string> before = sandbox::Tree("/home");
    LaunchOptions options;
    options.ids = c.ids;
    const RunResult run = sandbox::Run(options);
    EXPECT_TRUE(EndedWith(run, 1));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), before) << "something was made or handed over";
    EXPECT_EQ(sandbox::Summary("/home"), "dir 0755 0:0");
  }
}

// MountTmpfs mounts a tmpfs of root's, mode 0755, at dir: the root of a
// file system, which holds a lost+found of root's as one made by mkfs does.
void MountTmpfs(const std::string& dir) {
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0)
      << dir << ": " << std::strerror(errno);
  sandbox::MakeDir(dir + "/lost+found", 0700);
}

// Catches a directory there before the start handed over with files of
// another user's in it, which would then be the service user's to replace
// (the entries looked at through a link, only some of them, or only the
// first of several reads), a lost+found taken for the file system's own in
// a directory that is no mount point, and a refusal that names the
// directory otherwise or comes after the directory was handed over.
TEST_F(WalkTest, ADirectoryHoldingAnotherUsersFilesIsNotHandedOver) {
  const std::string runRefused = "Err: mkdir /home/orvik/rundir: holds files of another user\n";
  // rundir of root's, with what fill puts in it.
  auto rootsRunDir = [](const std::function<void()>& fill) {
    return [fill] {
      sandbox::MakeDir(kOrvik);
      sandbox::MakeDir(kRunDir);
      fill();
    };
  };
  const std::vector<RefusedCase> cases = {
      {"a file of root's", rootsRunDir([] { sandbox::WriteFile(kRunDir + "/conf", "root's\n"); }),
       std::nullopt, runRefused},
      {"a file of orvik's",
       rootsRunDir([] { sandbox::WriteFile(kRunDir + "/notes", "", 0644, kOrvikUid, kOrvikUid); }),
       std::nullopt, runRefused},
      {"an empty directory of root's", rootsRunDir([] { sandbox::MakeDir(kRunDir + "/info"); }),
       std::nullopt, runRefused},
      {"a link of root's to a file of daemon's", rootsRunDir([] {
         sandbox::WriteFile("/home/daemons", "", 0644, kDaemon, kDaemon);
         sandbox::MakeSymlink("/home/daemons", kRunDir + "/link");
       }),
       std::nullopt, runRefused},
      {"one file of root's among 300 of daemon's, more than one read of entries", rootsRunDir([] {
         for (int i = 0; i < 300; ++i) {
           const std::string name = kRunDir + "/rotated-file-" + std::to_string(1000 + i);
           if (i == 150) {
             sandbox::WriteFile(name, "");
           } else {
             sandbox::WriteFile(name, "", 0640, kDaemon, kDaemon);
           }
         }
       }),
       std::nullopt, runRefused},
      {"a lost+found of root's in a directory that is no mount point",
       rootsRunDir([] { sandbox::MakeDir(kRunDir + "/lost+found", 0700); }), std::nullopt,
       runRefused},
      {"root's link from rundir to /home/orvik, which holds the link",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink(".", kRunDir);
       },
       std::nullopt, runRefused},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    c.prepare();
    const std::vector<std::string> before = sandbox::Tree("/home");
    const RunResult run = sandbox::Run(LaunchOptions{});
    EXPECT_TRUE(EndedWith(run, 1));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), before) << "something was made or handed over";
  }

  // The log directory alike, after the run directory was made and handed over.
  Fresh();
  if (HasFatalFailure()) {
    return;
  }
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kLogDir, 02750, 0, 4);
  sandbox::WriteFile(kLogDir + "/syslog", "root's\n", 0640, 0, 4);
  const RunResult run = sandbox::Run(LaunchOptions{});
  EXPECT_TRUE(EndedWith(run, 1));
  EXPECT_EQ(run.out, "Err: mkdir /home/orvik/logdir: holds files of another user\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(sandbox::Tree("/home"),
            Sorted({"orvik dir 0755 0:0", "orvik/logdir dir 2750 0:4",
                    "orvik/logdir/syslog file 0640 0:4", "orvik/rundir dir 0755 1:1"}));

  // One directory for both, of root's: the pid file and the log in it are
  // left to their own steps, which refuse a log of root's as ever.
  Fresh();
  if (HasFatalFailure()) {
    return;
  }
  sandbox::MakeDir(kSys);
  sandbox::WriteFile(kSys + "/service.log", "root's\n", 0640, 0, 0);
  EXPECT_EQ(StartInProcess(kSys + "/service.pid", kSys + "/service.log"),
            "Err: open /home/sys/service.log: not owned by daemon\n");
  EXPECT_EQ(sandbox::Tree("/home"), Sorted({"sys dir 0755 1:1", "sys/service.log file 0640 0:0",
                                            "sys/service.pid file 0640 1:1"}));
}

// Catches a way looked at only before the directories are handed over:
// through root's link from logdir into rundir, or from rundir to
// /home/orvik itself, daemon owns the way to the log directory once the run
// directory is its own, and could put a link to any directory there for
// root to hand over next; through root's link from rundir into logdir,
// daemon owns the way to the run directory, where the pid file is opened,
// once the log directory is its own.
TEST_F(WalkTest, AWayThroughADirectoryHandedOverIsLookedAtAgain) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string out;
    std::vector<std::string> tree;  // /home afterwards
    std::string pidPath;            // empty: the launcher's, else the library's start
  };
  const std::vector<Case> cases = {
      {"root's link from logdir to rundir/log, a directory of daemon's",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kRunDir);
         sandbox::MakeDir(kRunDir + "/log", 0755, kDaemon, kDaemon);
         sandbox::MakeSymlink("rundir/log", kLogDir);
       },
       "Err: mkdir /home/orvik/rundir: not owned by root\n",
       {"orvik dir 0755 0:0", "orvik/logdir link -> rundir/log 0:0", "orvik/rundir dir 0755 1:1",
        "orvik/rundir/log dir 0755 1:1"},
       ""},
      {"root's link from rundir to logdir/run",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kLogDir);
         sandbox::MakeDir(kLogDir + "/run");
         sandbox::MakeSymlink("logdir/run", kRunDir);
       },
       "Err: mkdir /home/orvik/logdir: not owned by root\n",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1", "orvik/logdir/run dir 0755 1:1",
        "orvik/rundir link -> logdir/run 0:0"},
       ""},
      // Only the run way has a link, and the run directory is the log
      // directory's parent: a layout of the library's, since the
      // launcher's run directory would hold the link, which is root's.
      {"root's link from /home/sys/rundir to /home/orvik",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kSys);
         sandbox::MakeSymlink(kOrvik, kSys + "/rundir");
       },
       "Err: mkdir /home/orvik: not owned by root\n",
       {"orvik dir 0755 1:1", "sys dir 0755 0:0", "sys/rundir link -> /home/orvik 0:0"},
       kSys + "/rundir/service.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    c.prepare();
    if (c.pidPath.empty()) {
      const RunResult run = sandbox::Run(LaunchOptions{});
      EXPECT_TRUE(EndedWith(run, 1));
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(StartInProcess(c.pidPath, kLogPath), c.out);
    }
    EXPECT_EQ(sandbox::Tree("/home"), Sorted(c.tree));
  }
}

struct WorkingCase {
  const char* name;
  std::function<void()> prepare;
  std::optional<Ids> ids;
  std::string out;                // "" for a start that ends with its Start line
  std::vector<std::string> tree;  // /home afterwards
};

// Catches a walk that refuses what machines really have: a fresh machine, a
// home of daemon's when daemon starts, a normal user's start (which still
// ends at the chown, also with a run directory of its own), /run reached
// through root's /var/run link, /var/log, an admin's root:adm 2750 log
// directory, empty or with daemon's logs in it, directories of root's made
// beforehand with daemon's files in them, a run directory that is a file
// system's root with its lost+found, links at both directories to daemon's
// directories, and exactly 40 links.
TEST_F(WalkTest, TheLayoutsMachinesHaveKeepWorking) {
  const std::string made = "dir 0755 1:1";
  const std::string file = "file 0640 1:1";
  // /home/sys/var/run -> ../run, the way Debian reaches /run from /var/run.
  auto debianRun = [] {
    sandbox::MakeDir(kSys);
    sandbox::MakeDir(kSys + "/run");
    sandbox::MakeDir(kSys + "/var");
    sandbox::MakeDir(kSys + "/var/log");
    sandbox::MakeSymlink("../run", kSys + "/var/run");
  };
  const std::vector<std::string> debianTree = {"sys dir 0755 0:0", "sys/run dir 0755 0:0",
                                               "sys/var dir 0755 0:0", "sys/var/log dir 0755 0:0",
                                               "sys/var/run link -> ../run 0:0"};
  auto with = [](std::vector<std::string> tree, const std::vector<std::string>& more) {
    tree.insert(tree.end(), more.begin(), more.end());
    return tree;
  };
  const std::vector<WorkingCase> cases = {
      {"a fresh machine",
       [] {},
       std::nullopt,
       "",
       {"orvik dir 0755 0:0", "orvik/logdir " + made, "orvik/logdir/service.log " + file,
        "orvik/rundir " + made, "orvik/rundir/service.pid " + file}},
      {"daemon starting itself in its own /home/orvik",
       [] { sandbox::MakeDir(kOrvik, 0755, kDaemon, kDaemon); },
       Ids::Of(kDaemon, kDaemon),
       "",
       {"orvik " + made, "orvik/logdir " + made, "orvik/logdir/service.log " + file,
        "orvik/rundir " + made, "orvik/rundir/service.pid " + file}},
      {"orvik starting in its own /home/orvik",
       [] { sandbox::MakeDir(kOrvik, 0755, kOrvikUid, kOrvikUid); },
       Ids::Of(kOrvikUid, kOrvikUid),
       "Err: chown /home/orvik/rundir: operation not permitted\n",
       {"orvik dir 0755 1000:1000", "orvik/rundir dir 0755 1000:1000"}},
      {"orvik starting again, its run directory made by its first start",
       [] {
         sandbox::MakeDir(kOrvik, 0755, kOrvikUid, kOrvikUid);
         sandbox::MakeDir(kRunDir, 0755, kOrvikUid, kOrvikUid);
       },
       Ids::Of(kOrvikUid, kOrvikUid),
       "Err: chown /home/orvik/rundir: operation not permitted\n",
       {"orvik dir 0755 1000:1000", "orvik/rundir dir 0755 1000:1000"}},
      {"/home/orvik standing for /var/run, which leads to /run",
       [=] {
         debianRun();
         sandbox::MakeSymlink("sys/var/run", kOrvik);
       },
       std::nullopt, "",
       with(debianTree, {"orvik link -> sys/var/run 0:0", "sys/run/logdir " + made,
                         "sys/run/logdir/service.log " + file, "sys/run/rundir " + made,
                         "sys/run/rundir/service.pid " + file})},
      {"/home/orvik standing for /var/log",
       [=] {
         debianRun();
         sandbox::MakeSymlink(kSys + "/var/log", kOrvik);
       },
       std::nullopt, "",
       with(debianTree, {"orvik link -> /home/sys/var/log 0:0", "sys/var/log/logdir " + made,
                         "sys/var/log/logdir/service.log " + file, "sys/var/log/rundir " + made,
                         "sys/var/log/rundir/service.pid " + file})},
      {"root's links at both directories to daemon's, through /var/run",
       [=] {
         debianRun();
         sandbox::MakeDir(kSys + "/run/web", 0755, kDaemon, kDaemon);
         sandbox::MakeDir(kSys + "/var/log/web", 0755, kDaemon, kDaemon);
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink(kSys + "/var/run/web", kRunDir);
         sandbox::MakeSymlink("../sys/var/log/web", kLogDir);
       },
       std::nullopt, "",
       with(debianTree, {"orvik dir 0755 0:0", "orvik/logdir link -> ../sys/var/log/web 0:0",
                         "orvik/rundir link -> /home/sys/var/run/web 0:0", "sys/run/web " + made,
                         "sys/run/web/service.pid " + file, "sys/var/log/web " + made,
                         "sys/var/log/web/service.log " + file})},
      {"an admin's log directory: install -d -o root -g adm -m 2750",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kLogDir, 02750, 0, 4);
       },
       std::nullopt,
       "",
       {"orvik dir 0755 0:0", "orvik/logdir dir 2750 1:1", "orvik/logdir/service.log " + file,
        "orvik/rundir " + made, "orvik/rundir/service.pid " + file}},
      {"directories made beforehand by root, mode 0700, with daemon's files in them",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kRunDir, 0700);
         sandbox::MakeDir(kLogDir, 0700);
         sandbox::WriteFile(kPidPath, "4242", 0640, kDaemon, kDaemon);
         sandbox::WriteFile(kRunDir + "/state", "", 0600, kDaemon, kDaemon);
         sandbox::WriteFile(kLogPath, "", 0640, kDaemon, kDaemon);
         sandbox::WriteFile(kLogPath + ".1", "", 0640, kDaemon, kDaemon);
       },
       std::nullopt,
       "",
       {"orvik dir 0755 0:0", "orvik/logdir dir 0700 1:1", "orvik/logdir/service.log " + file,
        "orvik/logdir/service.log.1 " + file, "orvik/rundir dir 0700 1:1",
        "orvik/rundir/service.pid " + file, "orvik/rundir/state file 0600 1:1"}},
      {"an admin's log directory made again, with daemon's log and rotated logs",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kLogDir, 02750, 0, 4);
         sandbox::WriteFile(kLogPath, "", 0640, kDaemon, kDaemon);
         sandbox::WriteFile(kLogPath + ".1", "", 0640, kDaemon, kDaemon);
         sandbox::WriteFile(kLogPath + ".2.gz", "", 0640, kDaemon, 4);
       },
       std::nullopt,
       "",
       {"orvik dir 0755 0:0", "orvik/logdir dir 2750 1:1", "orvik/logdir/service.log " + file,
        "orvik/logdir/service.log.1 " + file, "orvik/logdir/service.log.2.gz file 0640 1:4",
        "orvik/rundir " + made, "orvik/rundir/service.pid " + file}},
      {"a run directory that is the root of a file system, with its lost+found",
       [] {
         sandbox::MakeDir(kOrvik);
         sandbox::MakeDir(kRunDir);
         MountTmpfs(kRunDir);
       },
       std::nullopt,
       "",
       {"orvik dir 0755 0:0", "orvik/logdir " + made, "orvik/logdir/service.log " + file,
        "orvik/rundir " + made, "orvik/rundir/lost+found dir 0700 0:0",
        "orvik/rundir/service.pid " + file}},
      {"40 links of root's to a directory of daemon's",
       [] {
         sandbox::MakeDir(kSys);
         sandbox::MakeDir(kSys + "/web", 0755, kDaemon, kDaemon);
         LinkChain(39, kSys + "/web");
         sandbox::MakeDir(kOrvik);
         sandbox::MakeSymlink("/home/chain/l1", kRunDir);
       },
       std::nullopt,
       "",
       {}},
  };
  for (const WorkingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    c.prepare();
    // The chain's tree is long and says nothing more: what it is before,
    // plus what the start makes.
    std::vector<std::string> tree = c.tree;
    if (tree.empty()) {
      tree = sandbox::Tree("/home");
      tree.insert(tree.end(), {"sys/web/service.pid " + file, "orvik/logdir " + made,
                               "orvik/logdir/service.log " + file});
    }
    LaunchOptions options;
    options.ids = c.ids;
    const std::time_t before = std::time(nullptr);
    const RunResult run = sandbox::Run(options);
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(EndedWith(run, c.out.empty() ? 0 : 1));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), Sorted(tree));
    if (c.out.empty()) {
      EXPECT_TRUE(
          sandbox::IsStartLine(sandbox::ReadFile(kLogPath).value_or("<missing>"), before, after));
    }
  }
}

}  // namespace
