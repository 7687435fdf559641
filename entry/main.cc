// The entry: runs the start sequence with the built-in settings and turns its
// one failure into the line "Err: <message>\n" on standard output (the
// terminal, or the log once the log has taken standard output over) and exit
// status 1. Success prints nothing and exits 0.
#include <string>

#include "entry/config.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service/server.h"

namespace {

int Report(const svcstart::platform::Error& error) {
  const std::string line = "Err: " + error.Message() + "\n";
  (void)svcstart::platform::WriteAllToDescriptor(1, line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  svcstart::platform::SaveArguments(argc, argv);
  // A file-size limit or a reader that went away then makes a write fail,
  // reported or not, instead of killing the start half-way.
  svcstart::platform::IgnoreWriteSignals();
  // Before anything is opened: a closed 0, 1 or 2 would otherwise be taken
  // by the pid file or the log and closed or overwritten later.
  if (auto standard = svcstart::platform::EnsureStandardDescriptors(); !standard.has_value()) {
    return Report(standard.error());
  }
  const svcstart::service::Config config = entry::BuiltInConfig();
  const svcstart::service::Server server;
  if (auto started = server.Start(config); !started.has_value()) {
    return Report(started.error());
  }
  return 0;
}
