// Readiness: Ready and Fail. (Being built.)
#include <cstdlib>

#include "svcstart/svcstart.h"

namespace svcstart {

std::expected<void, Error> Ready() { return {}; }

void Fail(const Error& error) {
  WriteErrorLine(error);
  std::_Exit(1);
}

}  // namespace svcstart
