// The line logger: one line on standard error with the local date and time
// in front, "2006/01/02 15:04:05 message\n", written with one write.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace svcstart::platform {

// FormatLogLine builds the line for the broken-down local time: date, time,
// message, and a line end only if the message lacks one.
[[nodiscard]] std::string FormatLogLine(const std::tm& local, std::string_view message);

// LogLine writes FormatLogLine for the current local time (the C library's
// TZ and /etc/localtime rules) to descriptor 2. Its result is not reported.
void LogLine(std::string_view message);

}  // namespace svcstart::platform
