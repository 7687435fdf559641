// The service user of a command given no --user: the owner of the run
// directory, which the start handed to that user.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace entry::svcrun {

// RunDirectoryOwner is the name of the user who owns dir ("root" for root's),
// or nothing when dir cannot be looked at (missing: the service does not
// run; the commands then say what they say of a missing run directory). An
// owner with no user entry is "run directory DIR: its owner, userid N, has
// no user entry (give --user)"; a failed lookup keeps the lookup's text.
[[nodiscard]] svcstart::platform::Result<std::optional<std::string>> RunDirectoryOwner(
    const std::string& dir);

}  // namespace entry::svcrun
