// A log group (svcrun start --log-group, Config::LogGroup) end to end: the
// built svcrun runs as root in the sandbox and starts sleep as the fixture
// user redis, whose log directory Debian keeps as redis:adm 2750. Each case
// looks at the modes and owners an administrator would, after the start and
// after a rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using svcrun_test::Ran;
using svcrun_test::Svcrun;

constexpr uid_t kRedis = 104;
constexpr gid_t kAdm = 4;
const std::string kRunDir = "/home/run/redis";
const std::string kLogDir = "/home/log/redis";
const std::string kLog = kLogDir + "/redis-server.log";

// Summary is "MODE UID:GID" of path (the mode with its set-group-ID bit),
// or "missing".
std::string Summary(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return "missing";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04o %u:%u", info.st_mode & 07777, info.st_uid,
                      info.st_gid);
  return text;
}

std::vector<std::string> Control(const std::string& command) {
  return {command, "--user", "redis", "--run-dir", kRunDir};
}

class LogGroupTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    static const std::string copied = svcrun_test::CopyPrograms({&svcrun_test::svcrunProgram});
    ASSERT_EQ(copied, "");
  }

  // Start starts sleep as redis with options, the log in logFile.
  static Ran Start(const std::vector<std::string>& options, const std::string& logFile = kLog) {
    std::vector<std::string> args = {"start", "--user",     "redis", "--run-dir",
                                     kRunDir, "--log-file", logFile};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "sleep", "1000"});
    return Svcrun(args);
  }

  static void Stop() {
    const Ran stop = Svcrun(Control("stop"));
    EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  }
};

// Catches a log group that is not given to the log directory or the log,
// a directory that loses its set-group-ID or group-read bit at the handover
// (or, made by the start, never gets them), and a log made again at a
// rotation with the user's own group.
TEST_F(LogGroupTest, KeepsOrMakesTheDirectoryOfTheGroupAndTheLogsInIt) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "redis:adm 2750 there already" : "no log directory yet");
    Fresh();
    sandbox::MakeDir("/home/log");
    if (existing) {
      sandbox::MakeDir(kLogDir, 02750, kRedis, kAdm);
    }
    const Ran started = Start({"--log-group", "adm"});
    ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
    EXPECT_EQ(started.out + started.err, "");
    EXPECT_EQ(Summary(kLogDir), "2750 104:4");
    EXPECT_EQ(Summary(kLog), "0640 104:4");
    EXPECT_EQ(Summary(kRunDir), "0755 104:104");

    // The rotation's new log gets the group too.
    ASSERT_EQ(::rename(kLog.c_str(), (kLog + ".1").c_str()), 0);
    const Ran rotated = Svcrun(Control("rotate"));
    EXPECT_EQ(rotated.ExitCode(), 0) << rotated.Describe();
    const auto deadline = std::chrono::steady_clock::now() + sandbox::kDefaultTimeout;
    while (Summary(kLog) == "missing" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Summary(kLog), "0640 104:4");
    Stop();
  }
}

// Catches a start that hands over a log directory whose new logs could not
// get the group, a group given to a run directory that the log shares, and
// an unknown group taken for none. Each is refused with its reason.
TEST_F(LogGroupTest, RefusesWhatCouldNotKeepTheGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string logFile;
    std::string line;
  };
  const Case cases[] = {
      {"a log directory without set-group-ID, redis not in adm",
       {"--log-group", "adm"},
       kLog,
       "Err: mkdir " + kLogDir +
           ": not set-group-ID, and redis is not in group adm, so the logs made in it could not "
           "get the group\n"},
      {"the log in the run directory",
       {"--log-group", "adm"},
       kRunDir + "/redis-server.log",
       "Err: --log-group needs a log directory of its own: " + kRunDir + " is the run directory\n"},
      {"an unknown group",
       {"--log-group", "nosuchgroup"},
       kLog,
       "Err: group: unknown group nosuchgroup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    sandbox::MakeDir("/home/log");
    sandbox::MakeDir(kLogDir, 0750, kRedis, kAdm);
    const Ran started = Start(c.options, c.logFile);
    EXPECT_EQ(started.ExitCode(), 1) << started.Describe();
    EXPECT_EQ(started.out, c.line);
    EXPECT_EQ(Summary(kLogDir), "0750 104:4");
  }
}

}  // namespace
