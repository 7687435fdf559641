// A copy of the environment with one variable added, for a program this one
// starts.
#pragma once

#include <vector>

#include "platform/error.h"

namespace svcstart::platform {

// EnvironmentCopy is the current environment, each name at its first
// occurrence only, then added (an entry "NAME=value" whose name the
// environment lacks), then a null pointer: what setting added would give,
// without changing this environment. Its entries point into the
// environment: use it before that changes. An entry without "=" names no
// variable: it is kept once and hides no "NAME=value". It takes time linear
// in the environment's size. A failure is the system text alone.
[[nodiscard]] Result<std::vector<char*>> EnvironmentCopy(char* added);

// The same for the given environment, a list ending in a null pointer (or a
// null pointer, for none).
[[nodiscard]] Result<std::vector<char*>> EnvironmentCopy(char* const* environment, char* added);

}  // namespace svcstart::platform
