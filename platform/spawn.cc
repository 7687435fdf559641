// Starting a program in a new session. Where the raw system calls of
// platform/syscall.h exist (x86-64, aarch64), the child of vfork makes its
// three calls itself; everywhere else, and in a build with
// SVCSTART_PORTABLE_SPAWN, the C library's posix_spawn starts the child.
#include "platform/process.h"
#include "platform/syscall.h"

#if defined(SVCSTART_RAW_SYSCALL) && !defined(SVCSTART_PORTABLE_SPAWN)
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#else
#include <spawn.h>
#endif

namespace svcstart::platform {

#if defined(SVCSTART_RAW_SYSCALL) && !defined(SVCSTART_PORTABLE_SPAWN)

Result<> SpawnInNewSession(const char* path, char* const* argv, char* const* envp) {
  // vfork: the parent is held only until the child's exec has replaced its
  // memory, or until the child has ended. The child shares this memory and
  // stack, so it calls nothing in the C library: a first call of a function
  // there goes through the dynamic loader's lazy binding, which would
  // resolve it in the child and write this process's tables, and errno is
  // the parent's too. It asks for a new session, runs the program and,
  // failing that, leaves the error number here and ends; every result stays
  // in its registers until it is stored for the parent. The C library's
  // posix_spawn would also reset every signal's disposition in the child
  // (some 120 system calls) while the parent waits; this process installs
  // no handlers, so there is nothing to reset.
  volatile int failure = 0;
  // cppcheck-suppress vforkCalled ; chosen on purpose, as explained above
  const pid_t child = ::vfork();
  if (child == 0) {
    // A new session only: a session leader starts with no controlling
    // terminal, so there is none left to give up.
    long result = RawSyscall(SYS_setsid);
    if (result >= 0) {
      result = RawSyscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
                          reinterpret_cast<long>(envp));
    }
    failure = static_cast<int>(-result);
    RawSyscall(SYS_exit_group, 127);
    __builtin_unreachable();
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

#else

Result<> SpawnInNewSession(const char* path, char* const* argv, char* const* envp) {
  // The C library returns once the child runs the program or has failed
  // to, with the child's error number, and has then collected that child.
  // POSIX_SPAWN_SETSID makes the child a session leader before its exec.
  posix_spawnattr_t attributes;
  int error = ::posix_spawnattr_init(&attributes);
  if (error != 0) {
    return SystemError(error);
  }
  error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  if (error == 0) {
    error = ::posix_spawn(&child, path, nullptr, &attributes, argv, envp);
  }
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return SystemError(error);
  }
  return {};
}

#endif

}  // namespace svcstart::platform
