#include "entry/config.h"

namespace entry {

service::Config BuiltInConfig() {
  return service::Config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = "/home/orvik/rundir/service.pid",
      .LogPath = "/home/orvik/logdir/service.log",
  };
}

}  // namespace entry
