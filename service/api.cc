// The public start call: what a service's main does before its own work, in
// the order that keeps it safe. The arguments are kept for the detached run,
// the write signals ignored and 0 to 2 made to exist before anything is
// opened, so that nothing opened later takes one of those numbers.
#include <cstdlib>
#include <string>

#include "platform/channel.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service/server.h"
#include "svcstart/svcstart.h"

namespace svcstart {

namespace {

// Set once a Start has succeeded: a second one would open the held pid
// file again, and its close would drop the lock that names the holder.
bool hasStarted = false;

}  // namespace

namespace service {

platform::Result<> StartProcess(int argc, char** argv, const Config& config,
                                platform::Account* account) {
  if (hasStarted) {
    return platform::LibraryError("Start: this process has already started; it starts once",
                                  Errc::InvalidConfig);
  }
  platform::SaveArguments(argc, argv);
  // SIGPIPE and SIGXFSZ are ignored while the start writes, so that a
  // file-size limit or a reader gone away fails a write instead of killing
  // the start half-way. On success the program gets its own dispositions
  // back; on failure both stay ignored, so that the caller's error line
  // fails instead of killing. The first run writes nothing before it starts
  // the detached run, which so begins with the program's own dispositions.
  const bool firstRun = !config.Foreground && !platform::HasEnvironment(service::keyEnv);
  platform::WriteSignals atEntry;
  if (!firstRun) {
    atEntry = platform::IgnoreWriteSignals();
  }
  auto started = [&]() -> platform::Result<> {
    RETURN_IF_ERROR(platform::EnsureStandardDescriptors());
    return service::Server{}.Start(config, account);
  }();
  if (!started.has_value()) {
    if (firstRun) {
      (void)platform::IgnoreWriteSignals();
    }
    return started;
  }
  platform::RestoreWriteSignals(atEntry);
  hasStarted = true;
  return {};
}

}  // namespace service

std::expected<void, Error> Start(int argc, char** argv, const Config& config) {
  return service::StartProcess(argc, argv, config, nullptr);
}

void WriteErrorLine(const Error& error) {
  // Before Ready in a waiting start, the first run is told first: it
  // returns the error from its Start, and its caller shows it.
  platform::SendError(error);
  const std::string line = "Err: " + error.Message() + "\n";
  (void)platform::WriteAllToDescriptor(1, line);
}

// Fail lives here, not beside Ready: a program that calls Fail but never
// Ready must not link the waiting start, since linking it is what tells
// Start that a waiting start can end well.
void Fail(const Error& error) {
  WriteErrorLine(error);
  ReleasePidFile();
  // As a return from main would: the program's own atexit handlers run and
  // its buffered output is flushed.
  std::exit(1);
}

}  // namespace svcstart
