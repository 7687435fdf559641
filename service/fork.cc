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
#include "platform/process.h"
#include "service/server.h"

namespace svcstart::service {

namespace {

// The marker as the parent sets it for the child: the name, "=", "TRUE".
constexpr char markerEntry[] = "SVCSTARTDETACHEDCHILD1=TRUE";
static_assert(std::string_view(markerEntry).starts_with(keyEnv));
static_assert(std::string_view(markerEntry).substr(std::string_view(keyEnv).size()) == "=TRUE");

// Seconds is a time in milliseconds as seconds, without trailing zeros:
// "60", "1.5", "0.25".
std::string Seconds(std::chrono::milliseconds time) {
  std::string text = std::to_string(time.count() / 1000);
  if (const long long part = time.count() % 1000; part != 0) {
    std::string fraction = std::to_string(1000 + part).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

// Ending is how an ended detached run ends "the service ended before it
// was ready".
std::string Ending(const platform::Heard& heard) {
  if (heard.exitStatus >= 0) {
    return ": exit status " + std::to_string(heard.exitStatus);
  }
  if (!heard.signal.empty()) {
    return ": killed by signal " + heard.signal;
  }
  return "";
}

// WaitUntilReady ends the first run with status 0 once the detached run,
// process child, has called Ready; otherwise it returns what ended the
// wait as an error.
platform::Result<> WaitUntilReady(const platform::File& channel, platform::Id child,
                                  std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(platform::Heard heard, platform::WaitForDetached(channel, child, timeout));
  switch (heard.kind) {
    case platform::Heard::Kind::Ready:
      platform::ExitNow(0);
    case platform::Heard::Kind::Failed:
      return std::unexpected(std::move(heard.error));
    case platform::Heard::Kind::Ended:
      return platform::LibraryError("the service ended before it was ready" + Ending(heard),
                                    Errc::EndedBeforeReady);
    case platform::Heard::Kind::TimedOut:
      break;
  }
  return platform::LibraryError(
      "the service was not ready within " + Seconds(timeout) + " s; it is left running",
      Errc::NotReadyInTime);
}

// SpawnWaited starts the detached run of a waiting start and waits for it.
platform::Result<> SpawnWaited(std::vector<char*> environment, platform::Spawn spawn,
                               std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(platform::File null, platform::OpenUnchecked("/dev/null"));
  ASSIGN_OR_RETURN(platform::Channel channel, platform::OpenChannel());
  // The copy has no entry of the name but the one set here, just before
  // its final null pointer.
  std::string entry = std::string(channelEnv) + "=" + std::to_string(channel.detached.Get());
  std::erase_if(environment, [](const char* named) {
    return named != nullptr && std::string_view(named).starts_with(std::string(channelEnv) + "=");
  });
  environment.insert(environment.end() - 1, entry.data());
  spawn.envp = environment.data();
  spawn.output = null.Get();
  spawn.inherited = channel.detached.Get();
  ASSIGN_OR_RETURN(const platform::Id child, platform::SpawnInNewSession(spawn));
  channel.detached.Close();
  null.Close();
  return WaitUntilReady(channel.first, child, timeout);
}

}  // namespace

platform::Result<> Server::Fork(const Config& config, const platform::WriteSignals& atEntry) {
  const bool isChild = platform::HasEnvironment(keyEnv);
  // In the foreground the process stays where it was started: its session,
  // its process group, its parent. Neither variable is handed on.
  if (config.Foreground) {
    platform::UnsetEnvironment(keyEnv);
    platform::UnsetEnvironment(channelEnv);
    return {};
  }
  if (isChild) {
    RETURN_IF_ERROR(platform::LeadOwnSession());
    platform::UnsetEnvironment(keyEnv);
    platform::TakeChannel(channelEnv);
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
  const platform::Spawn spawn{.path = "/proc/self/exe",
                              .argv = platform::Arguments(),
                              .envp = environment.data(),
                              .atEntry = atEntry};
  if (config.WaitReady) {
    return SpawnWaited(std::move(environment), spawn, config.ReadyTimeout);
  }
  RETURN_IF_ERROR(platform::SpawnInNewSession(spawn));
  platform::ExitNow(0);
}

}  // namespace svcstart::service
