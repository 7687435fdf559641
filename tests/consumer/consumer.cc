// A service written elsewhere: it runs the start sequence with the Config
// its arguments give, then shows that its own code goes on after it. It
// also has a platform and a service of its own, which must not collide with
// anything the library defines.
//   consumer daemon|plain|waiting|waiting-fail USER PID_PATH LOG_PATH
// ("waiting" is daemon with WaitReady, in a program that never calls Ready;
// "waiting-fail" reports Start's error through Fail.)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <svcstart/svcstart.h>

#if defined(SVCSTART_CONSUMER_GNU_DIALECT) && defined(__STRICT_ANSI__)
#error "the consumer asked for a GNU dialect and got strict ISO C++"
#endif
#if SVCSTART_VERSION_MAJOR < 0 || SVCSTART_VERSION_MINOR < 0 || SVCSTART_VERSION_PATCH < 0
#error "the header's version is not numbers"
#endif

// Names that the library's own layers use too, with external linkage.
namespace platform {
std::string SystemText(int errnum) { return std::strerror(errnum); }
}  // namespace platform

namespace service {
struct Server {
  [[nodiscard]] int Start() const;
};
int Server::Start() const { return 0; }
}  // namespace service

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: consumer daemon|plain|waiting|waiting-fail USER PID_PATH LOG_PATH\n",
               stderr);
    return 64;
  }
  const svcstart::Config config{
      .Daemon = std::strcmp(argv[1], "plain") != 0,
      .Username = argv[2],
      .PidPath = argv[3],
      .LogPath = argv[4],
      .WaitReady = std::strncmp(argv[1], "waiting", 7) == 0,
  };
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    if (std::strcmp(argv[1], "waiting-fail") == 0) {
      svcstart::Fail(started.error());
    }
    std::printf("consumer got: %s\n", started.error().Message().c_str());
    return 3;
  }
  std::printf("consumer runs as %d:%d\n", static_cast<int>(::geteuid()),
              static_cast<int>(::getegid()));
  return service::Server{}.Start();
}
