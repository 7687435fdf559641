#include "platform/umask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/retry.h"

namespace svcstart::platform {

namespace {

// The "Umask:" line is the second, after the name: at most 15 bytes, each
// at most 4 as the kernel escapes it. The first 512 bytes hold both.
constexpr std::size_t statusPrefixSize = 512;

// StatusPrefix is the start of /proc/thread-self/status (this thread's: one
// that has unshared its file system attributes has a mask of its own), or
// "" when it cannot be read.
std::string_view StatusPrefix(char (&buffer)[statusPrefixSize]) {
  return ReadPrefix("/proc/thread-self/status", buffer).value_or(std::string_view());
}

}  // namespace

std::optional<unsigned> UmaskFromStatus(std::string_view status) {
  const std::optional<std::string_view> value = StatusValue(status, "Umask:");
  if (!value.has_value()) {
    return std::nullopt;
  }
  unsigned mask = 0;
  const auto [last, failed] =
      std::from_chars(value->data(), value->data() + value->size(), mask, 8);
  if (failed != std::errc{} || last != value->data() + value->size() || mask > 07777) {
    return std::nullopt;
  }
  return mask;
}

Result<unsigned> UmaskFromChild() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return SystemError(errno);
  }
  File reader(ends[0]);
  File writer(ends[1]);
  // _Fork runs none of the program's fork handlers; the child makes only
  // async-signal-safe calls, as a child of a threaded program must.
  const pid_t child = ::_Fork();
  if (child < 0) {
    return SystemError(errno);
  }
  if (child == 0) {
    const mode_t mask = ::umask(0);
    ::_exit(::write(writer.Get(), &mask, sizeof mask) == static_cast<ssize_t>(sizeof mask) ? 0 : 1);
  }
  writer.Close();
  mode_t mask = 0;
  const ssize_t got = RetryOnInterrupt([&] { return ::read(reader.Get(), &mask, sizeof mask); });
  const int saved = errno;
  // A program that reaps every child itself, or ignores SIGCHLD, may have
  // reaped it already: that is no failure.
  (void)RetryOnInterrupt([&] { return ::waitpid(child, nullptr, 0); });
  if (got != static_cast<ssize_t>(sizeof mask)) {
    return SystemError(got < 0 ? saved : EIO);
  }
  return static_cast<unsigned>(mask) & 07777U;
}

Result<unsigned> CurrentUmask() {
  char buffer[statusPrefixSize];
  if (const auto mask = UmaskFromStatus(StatusPrefix(buffer))) {
    return *mask;
  }
  // Without /proc, or before Linux 4.7, the one way to read the mask
  // unchanged is to let a child change its own copy of it.
  return UmaskFromChild();
}

}  // namespace svcstart::platform
