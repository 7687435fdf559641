// Log rotation and root-only set-up: ReopenLog and AsRoot. (Being built.)
#include "svcstart/svcstart.h"

namespace svcstart {

std::expected<void, Error> ReopenLog(const Config& /*config*/) {
  return std::unexpected(Error("ReopenLog is not built yet"));
}

std::expected<void, Error> AsRoot(const std::function<std::expected<void, Error>()>& /*setup*/) {
  return std::unexpected(Error("AsRoot is not built yet"));
}

}  // namespace svcstart
