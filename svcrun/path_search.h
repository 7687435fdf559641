// The file a program's name stands for, found as exec would find it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace svcstart::platform {

// FindProgram makes name the absolute path of the file exec would run: a
// name with a "/" is taken as it is, one without is looked for in each
// directory of PATH in turn (an empty entry is the working directory;
// without PATH, "/usr/bin:/bin"). A relative result gets the working
// directory in front. What it finds must be a regular file with an execute
// bit; whether a given user may run it is for exec to say. A failure is
// "program NAME: not found in PATH" or "program PATH: <system text>" (also
// "file name too long" for a result of PATH_MAX bytes or more).
[[nodiscard]] Result<std::string> FindProgram(std::string_view name);

}  // namespace svcstart::platform
