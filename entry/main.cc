// The entry: runs the start sequence with the built-in settings and turns its
// one failure into the line "Err: <message>\n" on standard output (the
// terminal, or the log once the log has taken standard output over) and exit
// status 1. Success prints nothing and exits 0.
#include <svcstart/svcstart.h>

#include "entry/config.h"

int main(int argc, char** argv) {
  if (auto started = svcstart::Start(argc, argv, entry::BuiltInConfig()); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  return 0;
}
