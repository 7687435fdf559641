#include "platform/log.h"

#include <time.h>

#include "platform/fs.h"

namespace svcstart::platform {

namespace {

void AppendDigits(std::string& out, int value, int width) {
  char digits[16];
  int count = 0;
  unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && count < 15);
  if (value < 0) {
    out.push_back('-');
  }
  for (int pad = count; pad < width; ++pad) {
    out.push_back('0');
  }
  while (count > 0) {
    out.push_back(digits[--count]);
  }
}

}  // namespace

std::string FormatLogLine(const std::tm& local, std::string_view message) {
  std::string line;
  line.reserve(21 + message.size());
  AppendDigits(line, local.tm_year + 1900, 4);
  line.push_back('/');
  AppendDigits(line, local.tm_mon + 1, 2);
  line.push_back('/');
  AppendDigits(line, local.tm_mday, 2);
  line.push_back(' ');
  AppendDigits(line, local.tm_hour, 2);
  line.push_back(':');
  AppendDigits(line, local.tm_min, 2);
  line.push_back(':');
  AppendDigits(line, local.tm_sec, 2);
  line.push_back(' ');
  line.append(message);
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
