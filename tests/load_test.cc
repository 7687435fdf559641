// Starts under load and on a full file system: many starts racing into one
// fresh /home, many starts in a row, and a file system with no room left.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/server.h"
#include "tests/sandbox.h"

namespace {

using sandbox::LaunchOptions;
using sandbox::RunResult;

using sandbox::kLogPath;
using sandbox::kPidPath;

// CountStartLines splits log into lines and checks each is a Start line of a
// second from earliest to latest; it returns how many there are.
int CountStartLines(std::string_view log, std::time_t earliest, std::time_t latest) {
  int count = 0;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    const std::string_view line = log.substr(0, end == std::string_view::npos ? end : end + 1);
    EXPECT_TRUE(sandbox::IsStartLine(line, earliest, latest));
    log.remove_prefix(line.size());
    ++count;
  }
  return count;
}

// ExecAll forks count copies of the program that wait on one pipe and then
// exec together, and returns 0 when every one of them exited 0.
int ExecAll(int count) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    return 2;
  }
  std::vector<pid_t> started;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      (void)::read(gate[0], &byte, 1);  // returns at end of file: all go at once
      char* const argv[] = {const_cast<char*>(sandbox::Program().c_str()), nullptr};
      ::execv(sandbox::Program().c_str(), argv);
      ::_exit(127);
    }
    if (pid < 0) {
      return 3;
    }
    started.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int failures = 0;
  for (const pid_t pid : started) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

class LoadTest : public sandbox::SandboxTest {};

// Catches a directory made by a racing start counted as a failure, and a pid
// file left with the digits of two starts mixed.
TEST_F(LoadTest, SixtyFourStartsAtOnceIntoOneFreshHome) {
  constexpr int kStarts = 64;
  LaunchOptions options;
  const std::time_t before = std::time(nullptr);
  sandbox::Process launcher = sandbox::LaunchFunction(options, [] { return ExecAll(kStarts); });
  const RunResult run = launcher.Wait(std::chrono::seconds(60));
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Each start's detached child is reparented to this process and reaped.
  ASSERT_EQ(run.others.size(), static_cast<std::size_t>(kStarts)) << run.Describe();
  for (const sandbox::Reaped& child : run.others) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << run.Describe();
  }
  EXPECT_EQ(CountStartLines(sandbox::ReadFile(kLogPath).value_or(""), before, after), kStarts);
  pid_t pid = 0;
  ASSERT_TRUE(sandbox::IsDecimalPid(sandbox::ReadFile(kPidPath).value_or(""), &pid));
  bool isAChild = false;
  for (const sandbox::Reaped& child : run.others) {
    isAChild = isAChild || child.pid == pid;
  }
  EXPECT_TRUE(isAChild) << "pid file holds " << pid << "; " << run.Describe();
}

// Catches a start that sometimes leaves no child or two (a spawn repeated,
// a child that detaches again), whose child fails or writes the wrong pid,
// that writes to stdout or stderr, leaves a process behind, or loses a
// Start line or leaves a partial one when starts follow one another.
TEST_F(LoadTest, FiveHundredStartsInARow) {
  constexpr int kStarts = 500;
  const std::time_t before = std::time(nullptr);
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    const RunResult run = sandbox::Run(LaunchOptions{});
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    ASSERT_EQ(run.out, "");
    ASSERT_EQ(run.err, "");
    ASSERT_EQ(run.others.size(), 1U) << "each start leaves exactly one child; " << run.Describe();
    ASSERT_NE(run.others[0].pid, run.pid) << run.Describe();
    ASSERT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 0)
        << run.Describe();
    pid_t pid = 0;
    ASSERT_TRUE(sandbox::IsDecimalPid(sandbox::ReadFile(kPidPath).value_or(""), &pid));
    ASSERT_EQ(pid, run.others[0].pid);
  }
  const std::time_t after = std::time(nullptr);
  // Each line a Start line, the last one included: a partial line is none.
  EXPECT_EQ(CountStartLines(sandbox::ReadFile(kLogPath).value_or(""), before, after), kStarts);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a process was left behind";
  EXPECT_EQ(errno, ECHILD);
}

// Catches a start on a full file system that reports success with an empty
// or partial pid file, or fails with an unclear message.
TEST_F(LoadTest, FullFileSystemIsAClearError) {
  struct Case {
    const char* name;
    const char* options;  // of the small tmpfs at /home/orvik
    bool fillBlocks;      // fill its space, else its inodes
    std::string out;
    std::string pidFile;  // "missing" when there is none
  };
  const Case cases[] = {
      {"no space left", "size=64k,mode=0755", true,
       "Err: write /home/orvik/rundir/service.pid: no space left on device\n", "file 0640 1:1"},
      {"no inodes left", "nr_inodes=8,mode=0755", false,
       "Err: open /home/orvik/rundir/service.pid: no space left on device\n", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box.Release();
    ASSERT_TRUE(box.Prepare());
    sandbox::MakeDir("/home/orvik");
    ASSERT_EQ(::mount("tmpfs", "/home/orvik", "tmpfs", 0, c.options), 0) << std::strerror(errno);
    sandbox::MakeDir("/home/orvik/rundir", 0755, 1, 1);
    sandbox::MakeDir("/home/orvik/logdir", 0755, 1, 1);
    // Fill what is left with files of one page, until the file system says no.
    std::string page(4096, 'x');
    for (int i = 0;; ++i) {
      const std::string filler = "/home/orvik/fill" + std::to_string(i);
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      const ssize_t written = c.fillBlocks ? ::write(fd, page.data(), page.size()) : 0;
      ::close(fd);
      if (written < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
    }

    const RunResult run = sandbox::Run(LaunchOptions{});
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    ASSERT_EQ(run.others.size(), 1U) << run.Describe();
    EXPECT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 1)
        << run.Describe();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Summary(kPidPath), c.pidFile);
    EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or(""), "");
    EXPECT_EQ(::umount2("/home/orvik", MNT_DETACH), 0);
  }
}

// Catches a second name that is taken away between the open and the look at
// the open file: the file then seems to have one name, and root writes into
// it and hands it over. daemon links a root file to the pid or log name and
// unlinks it again, over and over, while starts run one after another: the
// root file must never change.
TEST_F(LoadTest, SecondNameRacedAwayNeverReachesARootFile) {
  const std::string kVictim = "/home/victim";
  constexpr int kStarts = 200;
  for (const std::string& path : {kPidPath, kLogPath}) {
    SCOPED_TRACE(path);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    sandbox::WriteFile(kVictim, "secret", 0660, 0, 1);
    ASSERT_EQ(sandbox::Run(LaunchOptions{}).ExitCode(), 0);  // the directories are daemon's
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::atomic<bool> stop = false;
    std::thread racer([&] {
      while (!stop) {
        (void)::link(kVictim.c_str(), path.c_str());
        (void)::unlink(path.c_str());
      }
    });
    LaunchOptions options;
    options.env[svcstart::service::keyEnv] = "TRUE";  // in the foreground: one process a start
    // What the race can make a start meet: the root file with its second
    // name or after it, a name that changed hands, a file made and then
    // unlinked by the racer.
    const std::string err = "Err: open " + path + ": ";
    const std::set<std::string> raceTexts = {
        err + "not owned by daemon\n",
        err + "too many links\n",
        err + "replaced while being opened\n",
        err + "no such file or directory\n",
    };
    int refused = 0;
    for (int i = 0; i < kStarts; ++i) {
      const RunResult run = sandbox::Run(options);
      if (run.ExitCode() == 0 && run.out.empty()) {
        continue;
      }
      ++refused;
      EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
      EXPECT_TRUE(raceTexts.contains(run.out)) << "start " << i << ": " << run.Describe();
    }
    stop = true;
    racer.join();
    EXPECT_EQ(sandbox::ReadFile(kVictim).value_or("<missing>"), "secret");
    EXPECT_EQ(sandbox::Summary(kVictim), "file 0660 0:1");
    EXPECT_GT(refused, 0) << "the race was never met";
  }
}

// Catches an open that acts on the name after looking at it: a name swapped
// (renameat2 RENAME_EXCHANGE) for another file while starts run one after
// another. A start must never hang on a FIFO of another user's, swapped in
// by a member of daemon's group in a log directory of mode 0775; the file
// checked is the one opened, and a name that changed hands meanwhile gives
// "replaced while being opened", never "too many links".
TEST_F(LoadTest, NameSwappedDuringTheOpenIsNeverFollowed) {
  constexpr int kStarts = 200;
  struct Case {
    const char* name;
    std::string path;
    bool fifo;  // swapped with orvik's FIFO, else with another file of daemon's
    std::vector<std::string> texts;  // what a refused start may say
  };
  const std::string pidErr = "Err: open " + kPidPath + ": ";
  const std::string logErr = "Err: open " + kLogPath + ": ";
  const Case cases[] = {
      {"pid file and another file of daemon's",
       kPidPath,
       false,
       {pidErr + "replaced while being opened\n"}},
      {"log and another file of daemon's",
       kLogPath,
       false,
       {logErr + "replaced while being opened\n"}},
      {"log and orvik's FIFO",
       kLogPath,
       true,
       {logErr + "replaced while being opened\n", logErr + "not owned by daemon\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(sandbox::Run(LaunchOptions{}).ExitCode(),
              0);  // the directories and files are daemon's
    const std::string dir = c.path.substr(0, c.path.rfind('/'));
    const std::string other = dir + "/other";
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(other.c_str(), 0660), 0);
      ASSERT_EQ(::chown(other.c_str(), 1000, 1), 0);
      ASSERT_EQ(::chmod(other.c_str(), 0660), 0);  // daemon's group may write it
    } else {
      sandbox::WriteFile(other, "", 0640, 1, 1);
    }
    std::atomic<bool> stop = false;
    std::thread racer([&] {
      while (!stop) {
        (void)::renameat2(AT_FDCWD, c.path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      }
    });
    LaunchOptions options;
    options.env[svcstart::service::keyEnv] = "TRUE";  // in the foreground: one process a start
    int refused = 0;
    for (int i = 0; i < kStarts; ++i) {
      const RunResult run = sandbox::Run(options, std::chrono::seconds(5));
      if (run.timedOut) {
        ADD_FAILURE() << "start " << i << " hung: " << run.Describe();
        break;
      }
      if (run.ExitCode() == 0 && run.out.empty()) {
        continue;
      }
      ++refused;
      EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
      EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), run.out), c.texts.end())
          << "start " << i << ": " << run.Describe();
    }
    stop = true;
    racer.join();
    EXPECT_GT(refused, 0) << "the race was never met";
  }
}

}  // namespace
