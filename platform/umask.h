// The file mode creation mask, read without changing it. umask() can only
// read it by setting it: between the two calls another thread's new file
// would get mode 0666 or 0777.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error.h"

namespace svcstart::platform {

// UmaskFromStatus is the mask of the "Umask:" line of a /proc status text
// (Linux 4.7 and later), or nothing when no whole line gives one.
[[nodiscard]] std::optional<unsigned> UmaskFromStatus(std::string_view status);

// UmaskFromChild is the mask as a child process finds it: the child sets
// its own to read it, and this process's stays as it is.
[[nodiscard]] Result<unsigned> UmaskFromChild();

// CurrentUmask is the calling thread's mask: from /proc/thread-self/status
// where that has the line, otherwise from UmaskFromChild.
[[nodiscard]] Result<unsigned> CurrentUmask();

}  // namespace svcstart::platform
