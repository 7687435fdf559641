#include "svcrun/record.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/retry.h"
#include "svcrun/command_line.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

constexpr std::string_view recordName = "service.end";
constexpr std::string_view realTime = "RTMIN+";
// A record is far shorter: anything longer is not one.
constexpr std::size_t recordMax = 64;

// ShortName is a signal's name without "SIG": "KILL", "RTMIN+3", "32".
std::string ShortName(int signal) {
  if (const char* name = ::sigabbrev_np(signal); name != nullptr) {
    return name;
  }
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return std::string(realTime) + std::to_string(signal - SIGRTMIN);
  }
  return std::to_string(signal);
}

// SignalNumber is the signal ShortName names; nothing for any other text.
std::optional<int> SignalNumber(std::string_view name) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (ShortName(signal) == name) {
      return signal;
    }
  }
  return std::nullopt;
}

}  // namespace

End EndOf(int waitStatus, std::int64_t time) {
  if (WIFSIGNALED(waitStatus)) {
    return End{.Signaled = true,
               .Value = WTERMSIG(waitStatus),
               .Core = WCOREDUMP(waitStatus) != 0,
               .Time = time};
  }
  return End{.Signaled = false, .Value = WEXITSTATUS(waitStatus), .Core = false, .Time = time};
}

std::string SignalName(int signal) { return "SIG" + ShortName(signal); }

std::string ExitLine(const End& end) {
  if (!end.Signaled) {
    return "Exit: status " + std::to_string(end.Value);
  }
  return "Exit: killed by signal " + SignalName(end.Value) + (end.Core ? " (core dumped)" : "");
}

std::string EndText(const End& end) {
  return end.Signaled ? "program killed by signal " + SignalName(end.Value)
                      : "program ended with exit status " + std::to_string(end.Value);
}

std::string KeysValue(const End& end) {
  return end.Signaled ? "signal:" + ShortName(end.Value) : "exit:" + std::to_string(end.Value);
}

std::string LocalTime(std::int64_t time) {
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&when, &local) == nullptr) {
    ::gmtime_r(&when, &local);
  }
  // The log line's stamp, without the space and line end after it.
  std::string line = platform::FormatLogLine(local, "\n");
  line.resize(line.size() - 2);
  return line;
}

std::string DelayText(std::chrono::milliseconds delay) { return platform::SecondsText(delay); }

std::string RecordText(const End& end) {
  return KeysValue(end) + " " + std::to_string(end.Time) + "\n";
}

std::optional<End> ParseRecord(std::string_view text) {
  if (!text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view what = text.substr(0, space);
  // Up to 18 digits: no overflow, and far past any clock.
  const auto time = ParseDigits(text.substr(space + 1), 18);
  if (!time.has_value()) {
    return std::nullopt;
  }
  End end{.Signaled = false, .Value = 0, .Core = false, .Time = *time};
  if (what.starts_with("exit:")) {
    const auto value = ParseDigits(what.substr(5), 3);
    if (!value.has_value() || *value > 255) {
      return std::nullopt;
    }
    end.Value = static_cast<int>(*value);
    return end;
  }
  if (what.starts_with("signal:")) {
    const auto signal = SignalNumber(what.substr(7));
    if (!signal.has_value()) {
      return std::nullopt;
    }
    end.Signaled = true;
    end.Value = *signal;
    return end;
  }
  return std::nullopt;
}

std::string RecordPath(std::string_view runDir) {
  std::string path(runDir == "/" ? "" : runDir);
  path.append("/").append(recordName);
  return path;
}

platform::Result<> WriteRecord(const std::string& path, const End& end) {
  platform::File file(platform::RetryOnInterrupt([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0640);
  }));
  if (!file.IsOpen()) {
    return platform::FileError("open", path, errno);
  }
  return platform::WriteAllToFile(file, path, RecordText(end));
}

platform::Result<> RemoveRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::FileError("remove", path, errno);
  }
  return {};
}

std::optional<End> ReadRecord(const std::string& path) {
  // Non-blocking and not followed: a FIFO or a link planted there is no
  // record and holds nothing up.
  platform::File file(platform::RetryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  struct stat info {};
  if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::array<char, recordMax + 1> buffer{};
  const ssize_t got =
      platform::RetryOnInterrupt([&] { return ::read(file.Get(), buffer.data(), buffer.size()); });
  if (got <= 0 || static_cast<std::size_t>(got) > recordMax) {
    return std::nullopt;
  }
  return ParseRecord(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
}

}  // namespace entry::svcrun
