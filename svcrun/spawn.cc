#include "svcrun/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "platform/retry.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with
                        // _GNU_SOURCE

namespace svcstart::platform {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<PipeEnds> MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return SystemError(errno);
  }
  PipeEnds pipe{File(ends[0]), File(ends[1])};
  const int flags = ::fcntl(pipe.Read.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.Read.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return SystemError(errno);
  }
  return pipe;
}

bool PipeHoldsNothing(const File& end) {
  int held = 0;
  return ::ioctl(end.Get(), FIONREAD, &held) == 0 && held == 0;
}

void CloseFrom(unsigned first, unsigned last) {
  if (first > last) {
    return;
  }
  if (::syscall(SYS_close_range, first, last, 0U) == 0) {
    return;
  }
  rlimit limit{};
  unsigned end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < end) {
    end = static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd <= last && fd < end; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

namespace {

// StatusMask is the hexadecimal mask of the line key of a /proc status
// text, or nothing when no whole line gives one.
std::optional<std::uint64_t> StatusMask(std::string_view status, std::string_view key) {
  const std::optional<std::string_view> value = StatusValue(status, key);
  std::uint64_t mask = 0;
  if (!value.has_value() || value->empty()) {
    return std::nullopt;
  }
  const auto [last, failed] =
      std::from_chars(value->data(), value->data() + value->size(), mask, 16);
  if (failed != std::errc{} || last != value->data() + value->size()) {
    return std::nullopt;
  }
  return mask;
}

}  // namespace

bool SignalsToReset::Has(int signal) const {
  return All || (signal <= 64 && ((Mask >> (signal - 1)) & 1U) != 0);
}

SignalsToReset NotDefaultSignals() {
  // The lines come after the name, the IDs and the groups: a long list of
  // groups may push them past the buffer, which then resets every signal.
  char buffer[4096];
  const std::string_view status =
      ReadPrefix("/proc/self/status", buffer).value_or(std::string_view());
  const std::optional<std::uint64_t> ignored = StatusMask(status, "SigIgn:");
  const std::optional<std::uint64_t> caught = StatusMask(status, "SigCgt:");
  if (!ignored || !caught) {
    return SignalsToReset{};
  }
  return SignalsToReset{.Mask = *ignored | *caught, .All = false};
}

namespace {

// RunChild is the child's side of SpawnChild, between vfork and exec: a
// step that fails sends its error number through report and ends the child.
// It shares this process's memory: it writes nothing of the parent's but
// errno, and the parent waits, suspended, until it has run exec or ended.
[[noreturn]] void RunChild(pid_t parent, const ProgramSetup& setup, int report) {
  int error = 0;
  const int output = setup.Output;
  // The parent may have ended before the death signal was asked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) {
    error = errno != 0 ? errno : ESRCH;
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG && error == 0; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP && setup.Reset.Has(signal)) {
      (void)::sigaction(signal, &defaults, nullptr);  // the C library's own refuse: no matter
    }
  }
  if (error == 0 && setup.OwnGroup && ::setpgid(0, 0) != 0) {
    error = errno;
  }
  if (error == 0 && output >= 0 && (::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)) {
    error = errno;
  }
  if (error == 0) {
    error = entry::svcrun::ApplyInChild(setup.Settings);
  }
  if (error == 0) {
    CloseFrom(3, static_cast<unsigned>(report) - 1);
    CloseFrom(static_cast<unsigned>(report) + 1, UINT_MAX);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.Path, setup.Argv, setup.Envp);
    error = errno;
  }
  (void)RetryOnInterrupt([&] { return ::write(report, &error, sizeof error); });
  ::_exit(127);
}

}  // namespace

Result<Child> SpawnChild(const ProgramSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return SystemError(errno);
  }
  const pid_t parent = ::getpid();
  // vfork, not fork: the copy of the address space that fork makes, and
  // its teardown at the exec, took longer than all the rest of svcrun's
  // start beyond the library's (bench/README.md). The child runs no
  // handler of this process's, since this process installs none, and
  // reports through the pipe, which an emulator that turns vfork into fork
  // carries all the same.
  // cppcheck-suppress vforkCalled
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::close(report[0]);
    RunChild(parent, setup, report[1]);
  }
  const int forkError = errno;
  // Where vfork is carried out as fork, the parent may run first: the
  // group is then made from both sides (the one that comes second fails
  // harmlessly, or after exec with EACCES).
  if (pid > 0 && setup.OwnGroup) {
    (void)::setpgid(pid, pid);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return SystemError(forkError);
  }
  return Child{.Pid = pid, .ExecReport = File(report[0])};
}

int ExecError(const File& report) {
  int error = 0;
  const ssize_t got = RetryOnInterrupt([&] { return ::read(report.Get(), &error, sizeof error); });
  if (got < 0) {
    return errno;
  }
  return got == sizeof error ? error : 0;
}

}  // namespace svcstart::platform
