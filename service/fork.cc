#include "service/server.h"

namespace service {

platform::Result<> Server::Fork() { return {}; }

}  // namespace service
