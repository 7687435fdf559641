#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace platform {

namespace {

char* emptyArguments[] = {nullptr};
char* const* savedArguments = emptyArguments;

// NameOf is the name with its "=", or a whole entry that has none: such an
// entry is nobody's variable, and must not hide a later "NAME=value".
std::string_view NameOf(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals + 1);
}

}  // namespace

Id RealUserId() { return static_cast<Id>(::getuid()); }
Id RealGroupId() { return static_cast<Id>(::getgid()); }
Id ProcessId() { return static_cast<Id>(::getpid()); }

Result<> SetEffectiveGroup(Id gid) {
  if (::setegid(static_cast<gid_t>(gid)) != 0) {
    return SystemError(errno);
  }
  return {};
}

Result<> SetEffectiveUser(Id uid) {
  if (::seteuid(static_cast<uid_t>(uid)) != 0) {
    return SystemError(errno);
  }
  return {};
}

void SaveArguments(int argc, char** argv) {
  savedArguments = (argc > 0 && argv != nullptr) ? argv : emptyArguments;
}

char* const* Arguments() { return savedArguments; }

bool HasEnvironment(const char* name) { return ::getenv(name) != nullptr; }

Result<> SetEnvironment(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) {
    return SystemError(errno);
  }
  return {};
}

void UnsetEnvironment(const char* name) { ::unsetenv(name); }

std::vector<char*> EnvironmentCopy() {
  std::vector<char*> copy;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = NameOf(*entry);
    const bool seen = std::any_of(copy.begin(), copy.end(),
                                  [&](const char* kept) { return NameOf(kept) == name; });
    if (!seen) {
      copy.push_back(*entry);
    }
  }
  copy.push_back(nullptr);
  return copy;
}

Result<> SpawnInNewSession(const char* path, char* const* argv, char* const* envp) {
  // vfork: the parent is held only until the child's exec has replaced its
  // memory, or until the child has ended. The child shares this memory and
  // stack, so it does nothing but ask for a new session, run the program and,
  // failing that, leave the error number here and end. The C library's
  // posix_spawn would also reset every signal's disposition in the child
  // (some 120 system calls) while the parent waits; this process installs
  // no handlers, so there is nothing to reset.
  volatile int failure = 0;
  // cppcheck-suppress vforkCalled ; chosen on purpose, as explained above
  const pid_t child = ::vfork();
  if (child == 0) {
    // A new session only: a session leader starts with no controlling
    // terminal, so there is none left to give up.
    if (::setsid() < 0) {
      failure = errno;
    } else {
      ::execve(path, argv, envp);
      failure = errno;
    }
    ::_exit(127);
  }
  if (child < 0) {
    return SystemError(errno);
  }
  if (failure != 0) {
    // The child has ended without running anything: collect it.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return SystemError(failure);
  }
  return {};
}

Result<> LeadOwnSession() {
  if (::getsid(0) == ::getpid()) {
    return {};
  }
  if (::setsid() < 0) {
    return SystemError(errno);
  }
  return {};
}

void ExitNow(int status) { ::_exit(status); }

}  // namespace platform
