#include "svcrun/children.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/signal.h"
#include "svcrun/texts.h"

namespace svcstart::platform {

int ReapChild(Id pid) {
  int status = 0;
  const pid_t reaped =
      RetryOnInterrupt([&] { return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG); });
  return reaped == static_cast<pid_t>(pid) ? status : -1;
}

int WaitChild(Id pid) {
  int status = 0;
  const pid_t reaped =
      RetryOnInterrupt([&] { return ::waitpid(static_cast<pid_t>(pid), &status, 0); });
  return reaped == static_cast<pid_t>(pid) ? status : -1;
}

void SendSignal(Id pid, int signal) { (void)::kill(static_cast<pid_t>(pid), signal); }

Id EndedChild() {
  siginfo_t info{};
  if (RetryOnInterrupt([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); }) !=
      0) {
    return 0;
  }
  return info.si_pid;
}

void ReapQuietly(Id pid) {
  int status = 0;
  (void)RetryOnInterrupt([&] { return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG); });
}

void KillGroupOf(Id leader) {
  if (::getpgid(static_cast<pid_t>(leader)) == static_cast<pid_t>(leader)) {
    (void)::kill(-static_cast<pid_t>(leader), SIGKILL);
  }
}

void SignalGroup(Id group, int signal) {
  if (group > 0) {
    (void)::kill(-static_cast<pid_t>(group), signal);
  }
}

bool InGroup(Id pid, Id group) {
  if (pid <= 0 || group <= 0) {
    return false;
  }
  const auto process = OpenProcess(pid);
  if (!process.has_value() || !process->has_value()) {
    return false;
  }
  const pid_t itsGroup = ::getpgid(static_cast<pid_t>(pid));
  // Signal 0 reaches a process until it is reaped, a process that has
  // ended included: the pid was its own all along, and getpgid spoke of
  // it. (EPERM: it runs with other IDs, but runs.)
  const auto probed = SendSignal(**process, 0);
  const bool same = probed.has_value() || ErrorAccess::ValueOf(probed.error()) == EPERM;
  return same && itsGroup == static_cast<pid_t>(group);
}

Id ChildOf(Id pid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return 0;
  }
  Id child = 0;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long candidate = std::strtol(entry->d_name, &end, 10);
    if (candidate <= 0 || *end != '\0') {
      continue;
    }
    char buffer[1024];
    const auto stat = ReadPrefix(std::string("/proc/") + entry->d_name + "/stat", buffer);
    if (stat.has_value() && entry::svcrun::ParentIn(*stat) == pid) {
      child = candidate;
      break;
    }
  }
  ::closedir(proc);
  return child;
}

}  // namespace svcstart::platform
