// Giving up root for good after the start, for a service that goes on
// running. The service user is resolved again exactly as the start resolves
// it, so that both name the same user with the same texts; the current user,
// whom the start has resolved already, only where he may be that user.
#include "platform/privileges.h"
#include "service/layout.h"
#include "service/server.h"
#include "svcstart/svcstart.h"

namespace svcstart {

namespace service {

platform::Result<> Server::DropPrivileges(const Config& config, platform::Account* account) const {
  RETURN_IF_ERROR(CheckConfig(config, Judged::Whole));
  Server self = *this;
  RETURN_IF_ERROR(self.ResolveService(config));
  RETURN_IF_ERROR(platform::DropPrivileges(self.destUID, self.destGID, self.destUsername));
  if (account != nullptr) {
    *account = std::move(self.destAccount);
  }
  return {};
}

}  // namespace service

std::expected<void, Error> DropPrivileges(const Config& config) {
  return service::Server{}.DropPrivileges(config);
}

}  // namespace svcstart
