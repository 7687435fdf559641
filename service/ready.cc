// Readiness: the first run's wait of a waiting start and Ready, for a
// service that goes on after Start. Only Ready brings this file in (the
// launcher never calls it, so none of it is linked into the launcher):
// Fork refers to SpawnWaited weakly.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "service/server.h"
#include "svcstart/svcstart.h"

namespace svcstart::service {

namespace {

// Ending is the tail of "the service ended before it was ready": how the
// detached run ended.
std::string Ending(const platform::Heard& heard) {
  if (heard.ExitStatus >= 0) {
    return ": exit status " + std::to_string(heard.ExitStatus);
  }
  if (!heard.Signal.empty()) {
    return ": killed by signal " + heard.Signal;
  }
  return "";
}

// WaitUntilReady ends the first run with status 0 once the detached run,
// process child, has called Ready; otherwise it returns what ended the
// wait as an error.
platform::Result<> WaitUntilReady(const platform::File& channel, platform::Id child,
                                  std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(platform::Heard heard, platform::WaitForDetached(channel, child, timeout));
  switch (heard.Outcome) {
    case platform::Heard::Kind::Ready:
      platform::ExitNow(0);
    case platform::Heard::Kind::Failed:
      return std::unexpected(std::move(heard.Failure));
    case platform::Heard::Kind::Ended:
      return platform::LibraryError("the service ended before it was ready" + Ending(heard),
                                    Errc::EndedBeforeReady);
    case platform::Heard::Kind::TimedOut:
      break;
  }
  return platform::LibraryError(
      "the service was not ready within " + platform::SecondsText(timeout) + "; it is left running",
      Errc::NotReadyInTime);
}

}  // namespace

// SpawnWaited starts the detached run of a waiting start and waits for it.
platform::Result<> SpawnWaited(std::vector<char*> environment, platform::Spawn spawn,
                               std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(platform::File null, platform::OpenUnchecked("/dev/null"));
  ASSIGN_OR_RETURN(platform::Channel channel, platform::OpenChannel());
  // The copy has no entry of the name but the one set here, just before
  // its final null pointer.
  std::string entry = std::string(channelEnv) + "=" + std::to_string(channel.Detached.Get());
  std::erase_if(environment, [](const char* named) {
    return named != nullptr && std::string_view(named).starts_with(std::string(channelEnv) + "=");
  });
  environment.insert(environment.end() - 1, entry.data());
  spawn.Envp = environment.data();
  spawn.Output = null.Get();
  spawn.Inherited = channel.Detached.Get();
  ASSIGN_OR_RETURN(const platform::Id child, platform::SpawnInNewSession(spawn));
  channel.Detached.Close();
  null.Close();
  return WaitUntilReady(channel.First, child, timeout);
}

}  // namespace svcstart::service

namespace svcstart {

std::expected<void, Error> Ready() {
  // The first run of a waiting start ends with status 0; a service manager
  // that waits is told where it asked to be. Both happen once: the channel
  // is closed and the variable removed.
  platform::SendReady();
  return platform::NotifyReady();
}

}  // namespace svcstart
