// The watcher's drop, which needs the library's own: apart from the calls
// of program_calls.cc, which its tests link without the library.
#include "platform/privileges.h"
#include "platform/users.h"
#include "svcrun/program_calls.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;
using platform::Result;

Result<ProgramCeilings> DropForProgram(const svcstart::Config& config,
                                       const ProgramSettings& settings) {
  ASSIGN_OR_RETURN(ProgramCeilings ceilings, ProgramCeilings::Prepare(settings));
  if (settings.Capabilities != 0) {
    ASSIGN_OR_RETURN(const platform::UserEntry user, platform::LookupUserByName(config.Username));
    RETURN_IF_ERROR(platform::DropPrivilegesKeeping(user.UID, user.GID, config.Username,
                                                    settings.Capabilities));
  } else {
    RETURN_IF_ERROR(svcstart::DropPrivileges(config));
  }
  RETURN_IF_ERROR(ceilings.AfterDrop());
  return ceilings;
}

}  // namespace entry::svcrun
