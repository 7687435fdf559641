// AsRoot, for set-up that needs root: the form with a plain function and a
// context, which the header's template calls, so that it brings in nothing
// of libstdc++.
#include "platform/error.h"
#include "platform/process.h"
#include "svcstart/svcstart.h"

namespace svcstart {

std::expected<void, Error> AsRoot(std::expected<void, Error> (*setup)(void* context),
                                  void* context) {
  const platform::Id user = platform::EffectiveUserId();
  const platform::Id group = platform::EffectiveGroupId();
  // Trying is the surest test: the saved user ID is root's only between a
  // start as root and DropPrivileges.
  if (auto root = platform::SetEffectiveUser(0); !root.has_value()) {
    return std::unexpected(
        ErrorAccess::System("AsRoot: cannot regain root (" + root.error().Message() +
                                "): only after a start as root, before DropPrivileges",
                            ErrorAccess::ValueOf(root.error())));
  }
  if (auto rootGroup = platform::SetEffectiveGroup(0); !rootGroup.has_value()) {
    (void)platform::SetEffectiveUser(user);
    return std::unexpected(
        ErrorAccess::System("AsRoot: cannot regain root's group: " + rootGroup.error().Message(),
                            ErrorAccess::ValueOf(rootGroup.error())));
  }
  auto result = setup(context);
  // Back whatever setup returned: the group first, while still root, then
  // the user. A failed way back outranks setup's own error.
  if (auto back = platform::SetEffectiveGroup(group); !back.has_value()) {
    return std::unexpected(ErrorAccess::System(
        "AsRoot: back to group ID " + std::to_string(group) + ": " + back.error().Message(),
        ErrorAccess::ValueOf(back.error())));
  }
  if (auto back = platform::SetEffectiveUser(user); !back.has_value()) {
    return std::unexpected(ErrorAccess::System(
        "AsRoot: back to user ID " + std::to_string(user) + ": " + back.error().Message(),
        ErrorAccess::ValueOf(back.error())));
  }
  return result;
}

}  // namespace svcstart
