// A service written outside the tree, built against the installed package
// once through find_package and once through pkg-config (the fixture
// Library.InstalledPackageBuildsAConsumerBothWays), run in the sandbox like
// the launcher. It takes its Config from its arguments ("daemon" or
// "plain", the user, the pid path, the log path), prints "consumer runs as
// EUID:EGID" once Start has returned, and "consumer got: MESSAGE" with the
// error Start handed it.
#include <sys/wait.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::LaunchOptions;
using sandbox::RunResult;

struct Route {
  const char* name;
  const char* program;
};

const std::vector<Route> kRoutes = {
    {"find_package", SVCSTART_CONSUMER_FIND_PACKAGE},
    {"pkg-config", SVCSTART_CONSUMER_PKG_CONFIG},
};

const std::string kApp = "/home/app";
const std::string kPidPath = kApp + "/run/service.pid";
const std::string kLogPath = kApp + "/log/service.log";

LaunchOptions ConsumerOptions(const Route& route, const std::string& username,
                              const std::string& pidPath, const std::string& logPath) {
  LaunchOptions options;
  options.argv = {route.program, "daemon", username, pidPath, logPath};
#ifdef SVCSTART_SANITIZE
  // The leak checker must read the process's memory map at exit, which the
  // kernel refuses once the effective user has changed.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  return options;
}

// Detached says whether the launched run exited 0 and left exactly one
// detached run, which exited with code.
testing::AssertionResult Detached(const RunResult& run, int code) {
  if (run.ExitCode() == 0 && run.others.size() == 1 && WIFEXITED(run.others[0].status) &&
      WEXITSTATUS(run.others[0].status) == code) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wanted one detached run that exits " << code << "; " << run.Describe();
}

class ConsumerTest : public sandbox::SandboxTest {};

// Catches a package that does not build or link by either route, a Start
// that does not return in the detached run, the caller's code running
// before the Start line or with root's effective IDs, output of the
// caller's that does not reach the log, and a pid file naming another
// process.
TEST_F(ConsumerTest, OwnCodeRunsAfterStartAsTheServiceUser) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Fresh();
    const std::time_t before = std::time(nullptr);
    const RunResult run = sandbox::Run(ConsumerOptions(route, "daemon", kPidPath, kLogPath));
    const std::time_t after = std::time(nullptr);

    ASSERT_TRUE(Detached(run, 0));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::ReadFile(kPidPath).value_or(""), std::to_string(run.others[0].pid));
    const std::string log = sandbox::ReadFile(kLogPath).value_or("<missing>");
    const std::size_t firstLine = log.find('\n') + 1;
    EXPECT_TRUE(sandbox::IsStartLine(log.substr(0, firstLine), before, after)) << log;
    EXPECT_EQ(log.substr(firstLine), "consumer runs as 1:1\n");
  }
}

// Catches an error that does not reach the caller, or reaches it with its
// text changed, prefixed or printed by the library as well.
TEST_F(ConsumerTest, FailingStartHandsTheCallerTheExactText) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Fresh();
    const RunResult run = sandbox::Run(ConsumerOptions(route, "nobody", kPidPath, kLogPath));

    ASSERT_TRUE(Detached(run, 3));
    EXPECT_EQ(run.out, "consumer got: user: unknown user nobody\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
}

// Catches a waiting start in a program that links no Ready: its first run
// would wait for what can never come, or start a detached run that cannot
// end its wait. It is refused before anything is started, also where the
// program calls Fail (which once brought the waiting start in).
TEST_F(ConsumerTest, WaitReadyWithoutReadyIsRefused) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Fresh();
    LaunchOptions options = ConsumerOptions(route, "daemon", kPidPath, kLogPath);
    options.argv[1] = "waiting";
    const RunResult run = sandbox::Run(options);

    EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(run.out,
              "consumer got: WaitReady needs Ready: this program never calls it, so no start "
              "could end well\n");
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});

    // Fail links none of the waiting start.
    Fresh();
    options.argv[1] = "waiting-fail";
    const RunResult failed = sandbox::Run(options);
    EXPECT_EQ(failed.ExitCode(), 1) << failed.Describe();
    EXPECT_TRUE(failed.others.empty()) << failed.Describe();
    EXPECT_EQ(failed.out,
              "Err: WaitReady needs Ready: this program never calls it, so no start could end "
              "well\n");
  }
}

// Catches a Config that a configure refuses being started anyway at run
// time: a relative path, one not in normal form, a shared directory, a pid
// file that is the log, one directory inside the other. Each is refused in
// the first run, before anything is made or started.
TEST_F(ConsumerTest, LayoutAConfigureRefusesIsRefused) {
  struct Layout {
    std::string pidPath;
    std::string logPath;
    std::string rule;
  };
  const std::vector<Layout> layouts = {
      {"run/service.pid", kLogPath, "must be an absolute path"},
      {kApp + "/x/../run/service.pid", kLogPath, "must be in normal form"},
      {"/home/service.pid", kLogPath, "is one the system shares"},
      {kPidPath, kApp + "/run/service.pid", "is the pid file"},
      {kPidPath, kApp + "/run/log/service.log", "lie one inside the other"},
  };
  for (const Route& route : kRoutes) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(route.name) + ": " + layout.pidPath + " " + layout.logPath);
      Fresh();
      // A relative path would be taken from here.
      sandbox::MakeDir("/home/work");
      LaunchOptions options = ConsumerOptions(route, "daemon", layout.pidPath, layout.logPath);
      options.cwd = "/home/work";
      const RunResult run = sandbox::Run(options);

      EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
      EXPECT_TRUE(run.others.empty()) << run.Describe();
      EXPECT_TRUE(run.out.starts_with("consumer got: ")) << run.out;
      EXPECT_NE(run.out.find(layout.rule), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{"work dir 0755 0:0"});
    }
  }
}

}  // namespace
