#pragma once

#include <cstdint>

namespace platform {

// Id is a user, group or process ID as a signed machine-word integer.
using Id = std::int64_t;

}  // namespace platform
