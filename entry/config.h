#pragma once

#include <svcstart/svcstart.h>

namespace entry {

// BuiltInConfig returns the settings the program is built with.
[[nodiscard]] svcstart::Config BuiltInConfig();

}  // namespace entry
