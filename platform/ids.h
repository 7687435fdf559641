#pragma once

#include <cstdint>

namespace svcstart::platform {

// Id is a user, group or process ID as a signed machine-word integer.
using Id = std::int64_t;

}  // namespace svcstart::platform
