// The readiness datagram of service managers that start a service in the
// foreground and wait for it to say it serves.
#pragma once

#include "platform/error.h"

namespace svcstart::platform {

// TakeNotifySocket takes NOTIFY_SOCKET out of the environment, once, and
// keeps its value for this process alone. Changing the environment races
// with getenv in other threads: the start calls it before any thread runs.
void TakeNotifySocket();

// NotifyReady sends "READY=1\nMAINPID=PID" to the AF_UNIX datagram socket
// that NOTIFY_SOCKET named, taking it first where nothing has, and only in
// the process that took it; once sent (or failed) it sends nothing again. A
// name beginning with "@" is an abstract one, addressed by its exact
// length; any other is a path. A failure is "NOTIFY_SOCKET NAME: <system
// text>".
[[nodiscard]] Result<> NotifyReady();

}  // namespace svcstart::platform
