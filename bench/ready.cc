// bench/ready.cc: the waiting start that bench/run measures, built against
// the tree's library with svcstart's settings: Start with WaitReady, then
// Ready at once. Its first run ends when the detached run says it is
// ready.
#include <svcstart/svcstart.h>

int main(int argc, char** argv) {
  const svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = "/home/orvik/rundir/service.pid",
      .LogPath = "/home/orvik/logdir/service.log",
      .WaitReady = true,
  };
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  if (auto ready = svcstart::Ready(); !ready.has_value()) {
    svcstart::Fail(ready.error());
  }
  return 0;
}
