// Readiness: Ready and Fail, for a service that goes on after Start. The
// launcher calls neither, so none of this is linked into it.
#include <cstdlib>

#include "platform/channel.h"
#include "platform/notify.h"
#include "svcstart/svcstart.h"

namespace svcstart {

std::expected<void, Error> Ready() {
  // The first run of a waiting start ends with status 0; a service manager
  // that waits is told where it asked to be. Both happen once: the channel
  // is closed and the variable removed.
  platform::SendReady();
  return platform::NotifyReady();
}

void Fail(const Error& error) {
  WriteErrorLine(error);
  ReleasePidFile();
  // As a return from main would: the program's own atexit handlers run and
  // its buffered output is flushed.
  std::exit(1);
}

}  // namespace svcstart
