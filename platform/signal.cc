#include "platform/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/retry.h"

namespace svcstart::platform {

// Through syscall(2): glibc 2.36 declares its wrappers in <sys/pidfd.h>
// without C linkage, so C++ cannot link them; <sys/syscall.h> gives every
// architecture's numbers.
Result<std::optional<File>> OpenProcess(Id pid) {
  // A process descriptor is close-on-exec without being asked.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  if (fd < 0) {
    if (errno == ESRCH) {
      return std::nullopt;
    }
    return FileError("pidfd_open", std::to_string(pid), errno);
  }
  return File(fd);
}

Result<> SendSignal(const File& process, int signal) {
  if (::syscall(SYS_pidfd_send_signal, process.Get(), signal, nullptr, 0U) != 0) {
    return SystemError(errno);
  }
  return {};
}

std::chrono::nanoseconds Monotonic() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Result<bool> WaitForEnd(const File& process, std::chrono::milliseconds timeout) {
  // A process descriptor reads as ready once its process has ended.
  pollfd ended{process.Get(), POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) {
      return false;  // the caller looks again and waits what is left
    }
    return SystemError(errno);
  }
  return ready > 0;
}

Result<UserIds> UserIdsOf(Id pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  // The Uid line comes within the first kilobyte: only the name before it
  // varies, and it is at most 64 bytes with its escapes.
  char text[4096];
  ASSIGN_OR_RETURN(const std::string_view content, ReadPrefix(path, text));
  constexpr std::string_view key = "\nUid:";
  const std::size_t at = content.find(key);
  if (at == std::string_view::npos) {
    return FileError("read", path, std::string_view("no Uid line"));
  }
  Id ids[3] = {};
  const char* next = content.data() + at + key.size();
  const char* end = content.data() + content.size();
  for (Id& id : ids) {
    while (next < end && (*next == '\t' || *next == ' ')) {
      ++next;
    }
    const auto [stop, error] = std::from_chars(next, end, id);
    if (error != std::errc()) {
      return FileError("read", path, std::string_view("unreadable Uid line"));
    }
    next = stop;
  }
  return UserIds{ids[0], ids[1], ids[2]};
}

}  // namespace svcstart::platform
