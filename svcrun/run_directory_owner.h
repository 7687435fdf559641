// The service user of a command given no --user: the owner of the run
// directory, which the start handed to that user.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/users.h"

namespace entry::svcrun {

// DirectoryOwner is the owner's name, and the entry its user ID gave
// (none for root's, whose name is taken as "root" without a lookup).
struct DirectoryOwner {
  std::string Name;
  std::optional<svcstart::platform::UserEntry> Entry;
};

// RunDirectoryOwner is the user who owns dir, or nothing when dir cannot be
// looked at (missing: the service does not run; the commands then say what
// they say of a missing run directory). An owner with no user entry is "run
// directory DIR: its owner, userid N, has no user entry (give --user)"; a
// failed lookup keeps the lookup's text.
[[nodiscard]] svcstart::platform::Result<std::optional<DirectoryOwner>> RunDirectoryOwner(
    const std::string& dir);

}  // namespace entry::svcrun
