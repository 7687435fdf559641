// The running instance: Status, Signal, Stop and ReleasePidFile. (Being
// built.)
#include "svcstart/svcstart.h"

namespace svcstart {

std::expected<Instance, Error> Status(const Config& /*config*/) {
  return std::unexpected(Error("Status is not built yet"));
}

std::expected<void, Error> Signal(const Config& /*config*/, int /*signal*/) {
  return std::unexpected(Error("Signal is not built yet"));
}

std::expected<void, Error> Stop(const Config& /*config*/, std::chrono::milliseconds /*timeout*/) {
  return std::unexpected(Error("Stop is not built yet"));
}

void ReleasePidFile() {}

}  // namespace svcstart
