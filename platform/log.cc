/*
 * Formats a message behind a timestamp as one string, then hands that whole string to descriptor 2
 * in a single call.
 */
#include "platform/log.h"

#include <time.h>

#include "platform/fs.h"

namespace svcstart::platform {

std::string FormatLogLine(const std::tm& local, std::string_view message) {
  // "2006/01/02 15:04:05 ": 20 bytes for a year of four digits.
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%04Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(length + message.size() + 1);
  line.append(stamp, length);
  line.append(message);
  // The empty test comes first because back() on an empty view is undefined; an empty message
  // still gives a stamp and a line end.
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void LogLine(std::string_view message) {
  const std::time_t now = ::time(nullptr);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&now, &local) == nullptr) {
    ::gmtime_r(&now, &local);
  }
  (void)WriteAllToDescriptor(2, FormatLogLine(local, message));
}

}  // namespace svcstart::platform
