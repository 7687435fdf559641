// Running the built svcrun as a test's child and waiting for it alone,
// never for a service it leaves running (which a test process that is a
// subreaper gets as its child).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace svcrun_test {

// svcrunProgram is the svcrun run, programDir a directory put first on its
// PATH ("" for none).
extern std::string svcrunProgram;
extern std::string programDir;

struct Ran {
  pid_t pid = -1;
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
  std::chrono::milliseconds took{0};

  [[nodiscard]] int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  [[nodiscard]] std::string Describe() const {
    return "status " + std::to_string(status) + (timedOut ? " (timed out)" : "") + ", stdout \"" +
           out + "\", stderr \"" + err + "\"";
  }
};

// As is the user and group svcrun runs as; root's by default.
struct As {
  uid_t uid = 0;
  gid_t gid = 0;
};

// CopyPrograms puts each program that paths name on a tmpfs of the
// namespace that every fixture user can reach (the build tree may lie under
// a home of mode 0700), makes that programDir and points each path at its
// copy; it gives "" or what failed.
[[nodiscard]] std::string CopyPrograms(const std::vector<std::string*>& paths);

// SearchPath is the PATH svcrun is given.
[[nodiscard]] std::string SearchPath();

// SvcrunCommand is the command line that runs svcrun with args: under a
// cross build's emulator, where there is one.
[[nodiscard]] std::vector<std::string> SvcrunCommand(const std::vector<std::string>& args);

// Svcrun runs svcrun with args, standard input the null device, in "/",
// with PATH and TZ alone; past timeout it kills it and fails the test.
Ran Svcrun(const std::vector<std::string>& args, As as = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// RunCommand runs the command line all (its first word the file executed)
// as Svcrun runs svcrun.
Ran RunCommand(std::vector<std::string> all, As as = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace svcrun_test
