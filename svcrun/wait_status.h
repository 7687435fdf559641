// A child's wait status: told in words, and taken as this process's own
// end.
#pragma once

#include <string>

namespace svcstart::platform {

// DescribeEnd is "exited with status N" or "was killed by signal N (NAME)"
// for a wait status.
[[nodiscard]] std::string DescribeEnd(int waitStatus);

// EndAs ends this process as a child ended: with its exit status, or killed
// by the same signal (without a core dump); as PID 1, which its own signal
// cannot end, with 128 + the signal's number.
[[noreturn]] void EndAs(int waitStatus);

}  // namespace svcstart::platform
