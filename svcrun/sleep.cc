/*
 * Sleeps the whole time despite signals: nanosleep leaves the remainder in left for the next
 * round.
 */
#include "svcrun/sleep.h"

#include <time.h>

#include <cerrno>

namespace svcstart::platform {

void SleepFor(int milliseconds) {
  timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace svcstart::platform
