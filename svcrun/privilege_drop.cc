// The watcher's drop, which needs the library's own: apart from the calls
// of program_calls.cc, which its tests link without the library.
#include "platform/privileges.h"
#include "platform/process.h"
#include "service/server.h"
#include "svcrun/program_calls.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;
using platform::Result;

Result<ProgramCeilings> DropForProgram(const svcstart::Config& config,
                                       const ProgramSettings& settings) {
  // The start has switched the effective group and user to the service
  // user's, from its own lookups of both: those are the IDs made permanent
  // (before Prepare, which may take root back as the effective user).
  const platform::Id uid = platform::EffectiveUserId();
  const platform::Id gid = platform::EffectiveGroupId();
  ASSIGN_OR_RETURN(ProgramCeilings ceilings, ProgramCeilings::Prepare(settings));
  if (settings.Capabilities != 0) {
    auto dropped =
        platform::DropPrivilegesKeeping(uid, gid, config.Username, settings.Capabilities);
    // A call that failed says only the system's text: say what it was for.
    if (!dropped.has_value()) {
      if (svcstart::ErrorAccess::KindOf(dropped.error()) == svcstart::ErrorAccess::Kind::System) {
        return std::unexpected(
            platform::Error("privileges: the switch to " + config.Username +
                            " keeping --cap's capabilities: " + dropped.error().Message()));
      }
      return std::unexpected(dropped.error());
    }
  } else {
    RETURN_IF_ERROR(platform::DropPrivileges(uid, gid, config.Username));
  }
  RETURN_IF_ERROR(ceilings.AfterDrop());
  return ceilings;
}

}  // namespace entry::svcrun
