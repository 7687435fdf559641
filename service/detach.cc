// Detaching by re-execution. The parent starts the running executable itself
// (/proc/self/exe), never a file found by name: a relative argument zero
// would let whoever controls the working directory choose what root runs.
// The argument list, argument zero included, is handed on unchanged.
//
// A waiting start (WaitReady) hands the detached run one end of a channel
// as well, by number in a variable of its own, and puts the null device on
// the detached run's 1 and 2: what the detached run has to say reaches the
// shell through the first run alone, which waits for its one message.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "service/server.h"

namespace svcstart::service {

namespace {

// The marker as the parent sets it for the child: the name, "=", "TRUE".
constexpr char markerEntry[] = "SVCSTARTDETACHEDCHILD1=TRUE";
static_assert(std::string_view(markerEntry).starts_with(keyEnv));
static_assert(std::string_view(markerEntry).substr(std::string_view(keyEnv).size()) == "=TRUE");

}  // namespace

// A weak reference: a program that never calls Ready (the launcher) links
// none of the waiting start, which could never end there. It is defined
// exactly where Ready is linked (service/ready.cc holds both).
[[gnu::weak, gnu::visibility("hidden")]] platform::Result<> SpawnWaited(
    std::vector<char*> environment, platform::Spawn spawn, std::chrono::milliseconds timeout);

platform::Result<> Server::Fork(const Config& config) {
  const bool isChild = platform::HasEnvironment(keyEnv);
  // In the foreground the process stays where it was started: its session,
  // its process group, its parent. Neither variable is handed on.
  if (config.Foreground) {
    platform::UnsetEnvironment(keyEnv);
    platform::UnsetEnvironment(channelEnv);
    platform::TakeNotifySocket();
    return {};
  }
  if (isChild) {
    RETURN_IF_ERROR(platform::LeadOwnSession());
    platform::UnsetEnvironment(keyEnv);
    platform::TakeChannel(channelEnv);
    platform::TakeNotifySocket();
    platform::NameAfterExecutable();
    return {};
  }
  // Process 1 of a PID namespace (a container's entrypoint, "unshare --pid
  // --fork") takes every other process of the namespace with it when it
  // ends: a detached child would be killed before it did anything. So this
  // start runs no child and says how to run in the foreground instead.
  if (platform::ProcessId() == 1) {
    return std::unexpected(platform::Error(
        std::string("running as process 1 of a PID namespace, where a detached child would be "
                    "killed with it: set ") +
        keyEnv + " (empty will do) to run in the foreground"));
  }
  // Started as "ld.so svcstart ...", /proc/self/exe is the loader, and the
  // child would run whatever program the arguments name, as root.
  if (platform::StartedThroughLoader()) {
    return std::unexpected(
        platform::Error("started through the dynamic loader: start svcstart by its own path"));
  }
  // The working directory is read to fail early when it is gone; the child
  // inherits the directory itself rather than a name that could be replaced.
  RETURN_IF_ERROR(platform::CheckWorkingDirectory());
  // The child's environment is this one with the marker set: without it the
  // child would take this branch again, and so on. (A program only reads
  // the environment it is given.)
  ASSIGN_OR_RETURN(std::vector<char*> environment,
                   platform::EnvironmentCopy(const_cast<char*>(markerEntry)));
  const platform::Spawn spawn{
      .Path = "/proc/self/exe", .Argv = platform::Arguments(), .Envp = environment.data()};
  if (config.WaitReady) {
    if (SpawnWaited == nullptr) {
      return platform::LibraryError(
          "WaitReady needs Ready: this program never calls it, so no start could end well",
          Errc::InvalidConfig);
    }
    return SpawnWaited(std::move(environment), spawn, config.ReadyTimeout);
  }
  RETURN_IF_ERROR(platform::SpawnInNewSession(spawn));
  platform::ExitNow(0);
}

}  // namespace svcstart::service
