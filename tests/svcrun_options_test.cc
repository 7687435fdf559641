// svcrun end to end, for what an administrator sets of the program's
// surroundings and for the commands that find the service user themselves:
// the built svcrun runs as root in the sandbox (private mounts, fresh /home,
// fixture user database), and each test looks at the exit statuses, the
// bytes printed and the processes through /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kRunDir;
using svcrun_test::Ran;
using svcrun_test::Svcrun;

std::vector<std::string> StartArgs(const std::vector<std::string>& options,
                                   const std::vector<std::string>& program) {
  std::vector<std::string> args = {"start", "--run-dir", kRunDir, "--log-file", kLogPath};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

std::vector<std::string> Without(std::string command) {
  return {std::move(command), "--run-dir", kRunDir};
}

// GoneWithin reaps what ends (services end as our children) and says
// whether pid is gone within wait.
bool GoneWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (::kill(pid, 0) != 0) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class SvcrunOptionsTest : public sandbox::SandboxTest {};

// Catches a command without --user that looks for daemon's service, so
// that another user's run directory is refused as not daemon's, and one
// that does not stop what it found.
TEST_F(SvcrunOptionsTest, CommandsWithoutUserTakeTheRunDirectorysOwner) {
  for (const std::string user : {"orvik", "root"}) {
    SCOPED_TRACE(user);
    Fresh();
    sandbox::MakeDir(kOrvik);
    const Ran started = Svcrun(StartArgs({"--user", user}, {"sleep", "1000"}));
    ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
    const Ran status = Svcrun(Without("status"));
    EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
    EXPECT_TRUE(status.out.starts_with("running: pid ")) << status.Describe();
    const pid_t holder = std::stoi(status.out.substr(13));
    EXPECT_EQ(Svcrun(Without("reload")).ExitCode(), 0);
    EXPECT_EQ(Svcrun(Without("rotate")).ExitCode(), 0);
    const Ran stop = Svcrun(Without("stop"));
    EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
    EXPECT_TRUE(GoneWithin(holder, std::chrono::seconds(10)));
    const Ran after = Svcrun(Without("status"));
    EXPECT_EQ(after.ExitCode(), 3) << after.Describe();
    EXPECT_EQ(after.out, "not running\n");
  }
}

// Catches an owner without a user entry taken for daemon or root, and a
// missing run directory reported as anything but a service that does not
// run.
TEST_F(SvcrunOptionsTest, AnOwnerWithoutEntryIsAnErrorAndNoRunDirectoryIsNotRunning) {
  const Ran missing = Svcrun(Without("status"));
  EXPECT_EQ(missing.ExitCode(), 3) << missing.Describe();
  EXPECT_EQ(missing.out, "not running\n");
  EXPECT_EQ(Svcrun(Without("stop")).ExitCode(), 0);

  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 4242, 4242);
  const std::string line = "Err: run directory " + kRunDir +
                           ": its owner, userid 4242, has no user entry (give --user)\n";
  struct Case {
    std::string command;
    int code;
  };
  for (const Case& one :
       std::vector<Case>{{"status", 4}, {"stop", 1}, {"reload", 1}, {"rotate", 1}}) {
    SCOPED_TRACE(one.command);
    const Ran ran = Svcrun(Without(one.command));
    EXPECT_EQ(ran.ExitCode(), one.code) << ran.Describe();
    EXPECT_EQ(ran.out, line);
    EXPECT_EQ(ran.err, "");
  }
}

}  // namespace
