// The raw system calls of the vfork child, compared with the C library's
// results for the same calls. A foreground start never runs that child, so
// this is what proves the registers on each architecture (under qemu-user
// for aarch64).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/syscall.h"

namespace {

#ifdef SVCSTART_RAW_SYSCALL

using svcstart::platform::RawSyscall;

long Address(const void* pointer) { return reinterpret_cast<long>(pointer); }

// Catches a raw call that takes its number or any of its three arguments
// from the wrong register, or reads its result from the wrong one: each row
// is checked against libc's result, or against -errno where libc fails.
TEST(RawSyscall, GivesWhatTheCLibraryGives) {
  struct Case {
    const char* name;
    std::function<long()> raw;
    std::function<long()> libc;  // the C library's result, or -errno
  };
  // A libc call's result in the raw call's form.
  const auto errnoForm = [](long result) {
    return result < 0 ? -static_cast<long>(errno) : result;
  };
  // A descriptor number that is free: opened, then closed.
  const int closed = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  const Case cases[] = {
      {"getpid", [] { return RawSyscall(SYS_getpid); },
       [] { return static_cast<long>(::getpid()); }},
      {"openat of a missing file",
       [] {
         return RawSyscall(SYS_openat, AT_FDCWD, Address("/nonexistent/svcstart-raw"),
                           O_RDONLY | O_CLOEXEC);
       },
       [&] {
         return errnoForm(::openat(AT_FDCWD, "/nonexistent/svcstart-raw", O_RDONLY | O_CLOEXEC));
       }},
      {"openat below a file that is no directory",
       [] { return RawSyscall(SYS_openat, AT_FDCWD, Address("/proc/self/stat/x"), O_RDONLY); },
       [&] { return errnoForm(::openat(AT_FDCWD, "/proc/self/stat/x", O_RDONLY)); }},
      {"openat of an existing directory for writing",
       [] { return RawSyscall(SYS_openat, AT_FDCWD, Address("/"), O_WRONLY); },
       [&] { return errnoForm(::openat(AT_FDCWD, "/", O_WRONLY)); }},
      {"write to a closed descriptor",
       [closed] { return RawSyscall(SYS_write, closed, Address("x"), 1); },
       [&] { return errnoForm(::write(closed, "x", 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long libc = c.libc();
    const long raw = c.raw();
    EXPECT_EQ(raw, libc);
    if (raw < 0) {
      EXPECT_STREQ(std::strerror(static_cast<int>(-raw)), std::strerror(-static_cast<int>(libc)));
    }
  }
}

// Catches a raw write whose descriptor, buffer or length is mixed up: the
// bytes and their count must arrive as given.
TEST(RawSyscall, WriteHandsOnAllThreeArguments) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const char text[] = "raw write";
  const long written = RawSyscall(SYS_write, fds[1], Address(text), 4);
  ::close(fds[1]);
  char buffer[32] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0U), "raw ");
}

#else

// Says why the tests above do not run here, rather than passing unseen.
TEST(RawSyscall, GivesWhatTheCLibraryGives) {
  GTEST_SKIP() << "this architecture has no raw system calls: its detached child is started "
                  "through posix_spawn";
}

#endif

}  // namespace
