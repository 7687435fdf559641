#include "svcrun/record.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
// A record is far shorter: anything longer is not one.
constexpr std::size_t recordMax = 64;
}  // namespace

std::string LocalTime(std::int64_t time) {
  // A second's stamp is made once. The zone is looked at again (tzset: TZ,
  // or whether /etc/localtime changed) only for a new second: a burst of
  // lines looks once, and a change of zone shows from the next second on.
  static std::int64_t madeFor = std::numeric_limits<std::int64_t>::min();
  static std::array<char, 32> made{};
  static std::size_t length = 0;
  if (time != madeFor) {
    const std::time_t when = static_cast<std::time_t>(time);
    std::tm local{};
    ::tzset();
    if (::localtime_r(&when, &local) == nullptr) {
      ::gmtime_r(&when, &local);
    }
    // The log line's stamp, without the space and line end after it.
    const std::string line = platform::FormatLogLine(local, "\n");
    length = std::min(line.size() < 2 ? 0 : line.size() - 2, made.size());
    line.copy(made.data(), length);
    madeFor = time;
  }
  return {made.data(), length};
}

std::string DelayText(std::chrono::milliseconds delay) { return platform::SecondsText(delay); }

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
