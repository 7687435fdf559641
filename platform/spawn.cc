// Starting a program in a new session. The child of vfork shares this
// process's memory and stack until it runs the program, so it calls nothing
// in the C library: a first call of a function there goes through the
// dynamic loader's lazy binding, which would resolve it in the child and
// write this process's tables, and errno is the parent's too. The child
// makes its three system calls itself (x86-64 Linux), and every result stays
// in its registers until it is stored for the parent.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

#if !defined(__x86_64__) || defined(__ILP32__)
#error "the vfork child's system calls are written for x86-64 Linux"
#endif

namespace svcstart::platform {

namespace {

// Syscall makes system call number with up to three arguments and returns
// the kernel's result: a negative error number on failure.
inline long Syscall(long number, long a = 0, long b = 0, long c = 0) {
  long result = 0;
  // The kernel takes the number in rax and arguments in rdi, rsi, rdx, and
  // uses rcx and r11 for itself.
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
}

}  // namespace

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
    long result = Syscall(SYS_setsid);
    if (result >= 0) {
      result = Syscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
                       reinterpret_cast<long>(envp));
    }
    failure = static_cast<int>(-result);
    Syscall(SYS_exit_group, 127);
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

}  // namespace svcstart::platform
