// Holding what stands at a name without opening it: the one way the walk of
// a directory's path and the checked open look at an element.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace svcstart::platform {

// Held is what stood at a name: a descriptor that holds it (O_PATH), and
// what it was when held. Holding neither waits on a FIFO nor opens a
// device, and a symbolic link is held itself, never followed.
struct Held {
  File Handle;
  struct stat Info {};
};

// HoldAt holds name in dir, or gives std::nullopt when nothing stands there.
// A failure is "<operation> <path>: <system text>".
[[nodiscard]] Result<std::optional<Held>> HoldAt(const File& dir, const std::string& name,
                                                 std::string_view operation, std::string_view path);

}  // namespace svcstart::platform
