/*
 * Runs a command as a child process with its output captured, and gives the result as a Ran.
 * CopyPrograms, where used, comes before the runs: it rewrites the paths handed to it and sets
 * programDir, which SearchPath then puts first. Svcrun passes SvcrunCommand's words to RunCommand,
 * which forks, reads both pipes to their end and then reaps the child, all under one deadline.
 */
#include "tests/svcrun_run.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "tests/sandbox.h"

namespace svcrun_test {

using Clock = std::chrono::steady_clock;

std::string svcrunProgram = SVCRUN_PROGRAM;
std::string programDir;

std::string CopyPrograms(const std::vector<std::string*>& paths) {
  if (std::string why = sandbox::TmpfsUnderTmp("svcrun-programs", programDir); !why.empty()) {
    return "tmpfs for the programs: " + why;
  }
  for (std::string* path : paths) {
    const auto content = sandbox::ReadQuietly(*path);
    if (!content) {
      return "read " + *path;
    }
    // A path without a slash is taken whole, since npos + 1 is 0.
    const std::string copy = programDir + "/" + path->substr(path->rfind('/') + 1);
    sandbox::WriteFile(copy, *content, 0755);
    *path = copy;
  }
  return "";
}

std::string SearchPath() {
  return programDir.empty() ? "/usr/bin:/bin" : programDir + ":/usr/bin:/bin";
}

// kEmulator is the command a cross build's programs run under ("" for none),
// its words separated by "|".
#ifdef SVCRUN_EMULATOR
constexpr std::string_view kEmulator = SVCRUN_EMULATOR;
#else
constexpr std::string_view kEmulator;
#endif

std::vector<std::string> SvcrunCommand(const std::vector<std::string>& args) {
  std::vector<std::string> all;
  for (std::size_t at = 0; at < kEmulator.size();) {
    // With "a|b" the words are [0,1) and [2,3); the last end is the size, 3, so at becomes 4 and
    // the loop stops.
    const std::size_t end = std::min(kEmulator.find('|', at), kEmulator.size());
    all.emplace_back(kEmulator.substr(at, end - at));
    at = end + 1;
  }
  all.push_back(svcrunProgram);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Ran Svcrun(const std::vector<std::string>& args, As as, std::chrono::milliseconds timeout) {
  return RunCommand(SvcrunCommand(args), as, timeout);
}

Ran RunCommand(std::vector<std::string> all, As as, std::chrono::milliseconds timeout) {
  // The pointers reach into all's strings, so all must not change before the execve.
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& arg : all) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string path = "PATH=" + SearchPath();
  std::string zone = std::string("TZ=") + sandbox::kTestZone;

  int out[2];
  int err[2];
  // Close-on-exec drops the pipes' original descriptors at the execve; the dup2 copies on 1 and 2
  // stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* envp[] = {path.data(), zone.data(), nullptr};
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A signal mask outlives execve, so one blocked in the test would stay blocked in the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Groups go before the user, because giving up uid 0 takes away the right to change them. With
    // uid 0 the gid is not applied.
    if (as.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
                        ::setresuid(as.uid, as.uid, as.uid) != 0)) {
      ::_exit(126);
    }
    ::chdir("/");
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  ran.pid = pid;
  const auto deadline = began + timeout;
  std::vector<pollfd> open = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&ran.out, &ran.err};
  while (open[0].fd >= 0 || open[1].fd >= 0) {
    // The cast drops fractions: 0.4 ms left counts as 0, a timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0) ||
        ::poll(open.data(), 2, static_cast<int>(left.count())) == 0) {
      ran.timedOut = true;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(open[i].fd);
        // poll skips a negative descriptor, so the other pipe is still read; the loop ends once
        // both are -1.
        open[i].fd = -1;
      }
    }
  }
  for (const pollfd& one : open) {
    if (one.fd >= 0) {
      ::close(one.fd);
    }
  }
  // Output can end before the process does, so its exit is polled for separately, up to the same
  // deadline.
  while (!ran.timedOut) {
    if (::waitpid(pid, &ran.status, WNOHANG) == pid) {
      break;
    }
    if (Clock::now() >= deadline) {
      ran.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The second waitpid blocks until the killed child is reaped, so status is set before Describe
  // reads it.
  if (ran.timedOut) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ran.status, 0);
    ADD_FAILURE() << all.front() << " timed out: " << ran.Describe();
  }
  ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  return ran;
}

}  // namespace svcrun_test
