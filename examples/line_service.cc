// An example service built on the svcstart library. Run as root from a
// shell, `svcstart_example` (or `svcstart_example start`) returns once the
// service serves, or prints why it could not start and exits 1: it
// detaches, reads its greeting as root, takes the user daemon's IDs for
// good, and answers each connection to the socket in its run directory with
// one line. One instance runs at a time: it holds its pid file locked for
// its whole life, and a second start is refused before it touches anything.
// `svcstart_example --foreground` is the same service in place, for a
// supervisor that keeps it as its child (examples/run).
//
// The other commands act on the running instance, which the pid file's lock
// names (never its digits alone), as root or as daemon:
//   stop    SIGTERM, then a wait of up to ten seconds until it has ended
//   status  one line; exit 0 running, 1 stale, 3 not running, 4 unknown
//   reload  SIGHUP: it opens its log again, after a rotation
//           (examples/logrotate.conf)
// Not running is no error for stop and reload: there is nothing to do.
//
// SIGTERM or SIGINT logs a Stop line, removes the socket, empties the pid
// file and ends the service with status 0; SIGHUP reopens the log (a log it
// cannot open leaves the old one in use). Both are held from the beginning
// of main, so that one sent while it starts waits for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <svcstart/svcstart.h>

namespace {

// The run directory gets the pid file and the socket; both directories are
// daemon's once Start has made them. Their parent stays root's, and so does
// the greeting there, which only root need be able to read.
constexpr const char* pidPath = "/home/orvik/example/run/service.pid";
constexpr const char* logPath = "/home/orvik/example/log/service.log";
constexpr const char* socketPath = "/home/orvik/example/run/service.sock";
constexpr const char* greetingPath = "/home/orvik/example/greeting";

// How long stop waits for the service to end before it gives up.
constexpr std::chrono::seconds stopTimeout{10};

// Log appends "YYYY/MM/DD HH:MM:SS message" to the log (descriptor 2).
void Log(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  ::tzset();  // the zone as TZ says now, as the Start line has it
  if (::localtime_r(&now, &local) != nullptr) {
    (void)std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  const std::string line = stamp + message + "\n";
  (void)::write(2, line.data(), line.size());
}

// SystemError is what failed, with the system's text for errno.
svcstart::Error SystemError(const std::string& what) {
  return svcstart::Error(what + ": " + std::strerror(errno));
}

// ReadGreeting stores the first line of the greeting file in *greeting, or
// keeps "hello" when there is none. It runs as root (AsRoot): the file may
// be root's alone, as a key would be.
std::expected<void, svcstart::Error> ReadGreeting(std::string* greeting) {
  const int file = ::open(greetingPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(SystemError(std::string("open ") + greetingPath));
  }
  char text[256];
  const ssize_t length = ::read(file, text, sizeof text);
  const int saved = errno;
  ::close(file);
  if (length < 0) {
    errno = saved;
    return std::unexpected(SystemError(std::string("read ") + greetingPath));
  }
  const std::string_view read(text, static_cast<std::size_t>(length));
  *greeting = read.substr(0, read.find('\n'));
  return {};
}

// The path and its terminating null fit a socket address, whole.
static_assert(std::char_traits<char>::length(socketPath) < sizeof sockaddr_un{}.sun_path);

// RemoveStaleSocket removes what lies at socketPath when it is a socket that
// nobody listens on any more, the leftover of a run that was killed before
// its Stop. A socket that still answers is some other program's, and
// anything else there is not this service's to remove: both stay, and the
// bind after this fails with "address already in use". The run directory is
// daemon's, and so is this process by now.
void RemoveStaleSocket(const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(socketPath, &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return;
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return;
  }
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED) {
    ::unlink(socketPath);
  }
  ::close(probe);
}

// Listen binds a stream socket at socketPath, in place of a stale one.
int Listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, std::char_traits<char>::length(socketPath));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return -1;
  }
  RemoveStaleSocket(address);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    const int saved = errno;
    ::close(listener);
    errno = saved;
    return -1;
  }
  return listener;
}

// Serve answers connections until SIGTERM or SIGINT, and gives the exit
// status.
int Serve(const svcstart::Config& config, int signalReader, int listener,
          const std::string& answer) {
  // Set when accept ran out of descriptors or memory: the connection it
  // could not take is still waiting, and would make poll return at once
  // again. The socket is left out of one poll of a tenth of a second.
  bool resting = false;
  for (;;) {
    pollfd ready[2] = {{signalReader, POLLIN, 0}, {listener, POLLIN, 0}};
    const bool rested = resting;
    resting = false;
    if (::poll(ready, rested ? 1 : 2, rested ? 100 : -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      svcstart::Fail(SystemError("poll"));
    }
    if ((ready[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalReader, &info, sizeof info) != sizeof info) {
        continue;
      }
      if (info.ssi_signo == SIGHUP) {
        // A log that cannot be opened again leaves the old one in use: the
        // service goes on, and says why in the log it still has.
        if (auto reopened = svcstart::ReopenLog(config); !reopened.has_value()) {
          svcstart::WriteErrorLine(reopened.error());
          continue;
        }
        Log("Reopened the log");
        continue;
      }
      Log("Stop");
      ::unlink(socketPath);
      svcstart::ReleasePidFile();
      return 0;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      // cppcheck-suppress nullPointer ; no peer address is wanted
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Start gives SIGPIPE back as the program had it: a client gone
        // away is EPIPE here, not the end of the service.
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        resting = true;
      }
    }
  }
}

// Run is the service: started, set up as root, then as daemon for good,
// serving until it is stopped.
int Run(int argc, char** argv, const svcstart::Config& config) {
  // The signals are held from the very beginning, and the detached run
  // inherits the mask through its exec: one sent as soon as the pid file
  // names the process waits for the loop, where it would otherwise end the
  // process with no Stop, the pid file and the socket left. Held signals are
  // the same whichever run holds them, so this may come before Start; all
  // else comes after it, since main runs again in the detached run.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGHUP, SIGTERM, SIGINT}) {
    sigaddset(&signals, number);
  }
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    svcstart::Fail(SystemError("sigprocmask"));
  }
  // In the first run a failure is the detached run's error, or the start's
  // own: Fail prints it and ends with status 1. In the detached run, Fail
  // logs it and empties the pid file, and the first run prints it too.
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    svcstart::Fail(started.error());
  }
  std::string greeting = "hello";
  if (auto read = svcstart::AsRoot([&] { return ReadGreeting(&greeting); }); !read.has_value()) {
    svcstart::Fail(read.error());
  }
  if (auto dropped = svcstart::DropPrivileges(config); !dropped.has_value()) {
    svcstart::Fail(dropped.error());
  }

  // The signals arrive as readings of a descriptor, polled with the socket.
  const int signalReader = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalReader < 0) {
    svcstart::Fail(SystemError("signalfd"));
  }
  const int listener = Listen();
  if (listener < 0) {
    svcstart::Fail(SystemError(std::string("listen ") + socketPath));
  }
  Log(std::string("Listening on ") + socketPath);
  // Only now does it serve: the start that waits for this returns 0.
  if (auto ready = svcstart::Ready(); !ready.has_value()) {
    svcstart::Fail(ready.error());
  }
  return Serve(config, signalReader, listener,
               greeting + " from pid " + std::to_string(::getpid()) + "\n");
}

// PrintStatus prints what the pid file's lock says, with the exit status of an
// init script's status.
int PrintStatus(const svcstart::Config& config) {
  const auto instance = svcstart::Status(config);
  if (!instance.has_value()) {
    svcstart::WriteErrorLine(instance.error());
    return 4;
  }
  std::string line;
  int status = 0;
  switch (instance->State) {
    case svcstart::InstanceState::Running:
      line = instance->Pid != 0 ? "running as process " + std::to_string(instance->Pid)
                                : "running, in a PID namespace that cannot name it here";
      break;
    case svcstart::InstanceState::Stale:
      line = "not running: the pid file is stale";
      status = 1;
      break;
    case svcstart::InstanceState::NotRunning:
      line = "not running";
      status = 3;
      break;
  }
  line += "\n";
  (void)::write(1, line.data(), line.size());
  return status;
}

// Finished is the exit status of stop or reload: 0 on success and when no
// instance runs, since there is nothing to do then; 1 after the error line.
int Finished(const std::expected<void, svcstart::Error>& done) {
  if (done.has_value() || done.error().Code() == svcstart::Errc::NotRunning) {
    return 0;
  }
  svcstart::WriteErrorLine(done.error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = pidPath,
      .LogPath = logPath,
      .WaitReady = true,
      .HoldPidFile = true,
  };
  const std::string_view command = argc == 2 ? argv[1] : argc == 1 ? "start" : "";
  if (command == "start" || command == "--foreground") {
    config.Foreground = command == "--foreground";
    return Run(argc, argv, config);
  }
  if (command == "stop") {
    return Finished(svcstart::Stop(config, stopTimeout));
  }
  if (command == "status") {
    return PrintStatus(config);
  }
  if (command == "reload") {
    return Finished(svcstart::Signal(config, SIGHUP));
  }
  const std::string name = argc > 0 ? argv[0] : "svcstart_example";
  svcstart::WriteErrorLine(
      svcstart::Error("usage: " + name + " [start | --foreground | stop | status | reload]"));
  return 2;
}
