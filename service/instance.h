// The instance of a HoldPidFile service as Status finds it, with the process
// descriptor that pinned it, for a caller in this tree that talks to the
// holder after the look (svcrun asks its watcher through a socket, whose peer
// must be that same process).
#pragma once

#include <svcstart/svcstart.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/users.h"

namespace svcstart::service {

// Pinned is what Status says, and for a holder it names, a descriptor of
// that process, taken before the holder was checked and the lock looked at
// again (empty otherwise); and the service user as Status looked it up.
struct Pinned {
  Instance Record;
  platform::File Process;
  platform::UserEntry User;
};

// StatusPinned is Status with the descriptor and the user it found: the
// same checks, the same errors. known, when not null and named
// config.Username, is that user's entry as the caller looked it up, and is
// not looked up again.
[[nodiscard]] platform::Result<Pinned> StatusPinned(const Config& config,
                                                    const platform::UserEntry* known = nullptr);

}  // namespace svcstart::service
