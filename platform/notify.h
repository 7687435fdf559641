// The readiness datagram of service managers that start a service in the
// foreground and wait for it to say it serves.
#pragma once

#include "platform/error.h"

namespace svcstart::platform {

// NotifyReady sends "READY=1\nMAINPID=PID" to the AF_UNIX datagram socket
// that NOTIFY_SOCKET names, where it is set, and then removes the variable,
// so that no child sends it again; without it, it does nothing. A name
// beginning with "@" is an abstract one, addressed by its exact length;
// any other is a path. A failure is "NOTIFY_SOCKET NAME: <system text>";
// the variable is removed all the same.
[[nodiscard]] Result<> NotifyReady();

}  // namespace svcstart::platform
