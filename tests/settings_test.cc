// A launcher built with other settings (user orvik, pid path
// /home/custom/run/app.pid, log /home/custom/log/app.log) uses exactly those:
// the run directory still gets a file named service.pid.
#include <sys/wait.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

class SettingsTest : public sandbox::SandboxTest {};

// Catches settings that do not reach the program, and a pid file named after
// the configured path's last element instead of service.pid.
TEST_F(SettingsTest, BuildTimeSettingsAreTheOnesUsed) {
  sandbox::LaunchOptions options;
  options.argv = {sandbox::CustomProgram()};
  const std::time_t before = std::time(nullptr);
  const sandbox::RunResult run = sandbox::Run(options);
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
  ASSERT_EQ(run.others.size(), 1U) << run.Describe();
  EXPECT_TRUE(WIFEXITED(run.others[0].status) && WEXITSTATUS(run.others[0].status) == 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(sandbox::Tree("/home"), (std::vector<std::string>{
                                        "custom dir 0755 0:0",
                                        "custom/log dir 0755 1000:1000",
                                        "custom/log/app.log file 0640 1000:1000",
                                        "custom/run dir 0755 1000:1000",
                                        "custom/run/service.pid file 0640 1000:1000",
                                    }));
  EXPECT_EQ(sandbox::ReadFile("/home/custom/run/service.pid").value_or(""),
            std::to_string(run.others[0].pid));
  EXPECT_TRUE(sandbox::IsStartLine(sandbox::ReadFile("/home/custom/log/app.log").value_or(""),
                                   before, after));
}

}  // namespace
