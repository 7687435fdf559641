#pragma once

#include "service/server.h"

namespace entry {

// BuiltInConfig returns the settings the program is built with.
[[nodiscard]] svcstart::service::Config BuiltInConfig();

}  // namespace entry
