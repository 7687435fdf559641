// The entry: runs the start sequence with the built-in settings and turns its
// one failure into the line "Err: <message>\n" on standard output (the
// terminal, or the log once the log has taken standard output over) and exit
// status 1. Success prints nothing and exits 0. "--help" or "--version" as
// the only argument prints its text and starts nothing.
#include <svcstart/svcstart.h>
#include <unistd.h>

#include <string_view>

#include "entry/config.h"
#include "platform/write.h"

namespace {

#define SVCSTART_TEXT_OF(number) #number
#define SVCSTART_TEXT(number) SVCSTART_TEXT_OF(number)

constexpr std::string_view helpText =
    "Usage: svcstart\n"
    "       svcstart --help | --version\n"
    "Starts this program in the background as a service of its built-in user,\n"
    "with its built-in run directory, pid file and log. See svcstart(8).\n";
constexpr std::string_view versionText =
    "svcstart " SVCSTART_TEXT(SVCSTART_VERSION_MAJOR) "." SVCSTART_TEXT(
        SVCSTART_VERSION_MINOR) "." SVCSTART_TEXT(SVCSTART_VERSION_PATCH) "\n";

int Print(std::string_view text) {
  return svcstart::platform::WriteAllWith(::write, 1, text).has_value() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == std::string_view("--help")) {
    return Print(helpText);
  }
  if (argc == 2 && argv[1] == std::string_view("--version")) {
    return Print(versionText);
  }
  if (auto started = svcstart::Start(argc, argv, entry::BuiltInConfig()); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  return 0;
}
