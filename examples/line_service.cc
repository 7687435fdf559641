// An example service built on the svcstart library. Started as root from a
// shell, it detaches and takes the user daemon's IDs for good, then serves:
// each connection to the socket in its run directory gets one line. SIGHUP
// makes it reopen its log, so that the log can be rotated (a log it cannot
// open leaves the old one in use); SIGTERM or SIGINT logs a Stop line,
// removes the pid file while that still holds its own pid, and ends it with
// status 0. Both are held from the beginning of main, so that one sent while
// it starts waits for it. Stop it as daemon, not as root, since daemon can
// write the pid file:
//   runuser -u daemon -- sh -c 'kill "$(cat /home/orvik/example/run/service.pid)"'
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <svcstart/svcstart.h>

namespace {

// The run directory gets the pid file and the socket; both directories are
// daemon's once Start has made them.
constexpr const char* pidPath = "/home/orvik/example/run/service.pid";
constexpr const char* logPath = "/home/orvik/example/log/service.log";
constexpr const char* socketPath = "/home/orvik/example/run/service.sock";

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

// ReopenLog opens the log path again, a new file if the old one was moved
// away, as 1 and 2, or says false with errno set. The process is daemon by
// now: it opens what daemon may.
bool ReopenLog() {
  const int log = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (log < 0) {
    return false;
  }
  const bool moved = ::dup2(log, 1) == 1 && ::dup2(log, 2) == 2;
  const int saved = errno;
  ::close(log);
  errno = saved;
  return moved;
}

// RemovePidFile removes the pid file only while it names this process: a
// later start may have written its own pid there.
void RemovePidFile() {
  char text[32] = {};
  const int file = ::open(pidPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) {
    return;
  }
  const ssize_t length = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (length > 0 &&
      std::string(text, static_cast<std::size_t>(length)) == std::to_string(::getpid())) {
    ::unlink(pidPath);
  }
}

// EndWithError reports error in the detached run and gives status 1, once the pid
// file is removed while it names this process: a run that ends for an error
// leaves no pid file naming it, for a stop to find some other process by.
int EndWithError(const svcstart::Error& error) {
  svcstart::WriteErrorLine(error);
  RemovePidFile();
  return 1;
}

// The path and its terminating null fit a socket address, whole.
static_assert(std::char_traits<char>::length(socketPath) < sizeof sockaddr_un{}.sun_path);

// RemoveStaleSocket removes what lies at socketPath when it is a socket that
// nobody listens on any more, the leftover of a run that ended without its
// Stop. A socket that still answers belongs to a service running now, and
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

}  // namespace

int main(int argc, char** argv) {
  const svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = pidPath,
      .LogPath = logPath,
  };
  // The signals are held from the very beginning, and the detached run
  // inherits the mask through its exec: one sent as soon as the pid file
  // names the process waits for the loop below, where it would otherwise
  // end the process with no Stop, the pid file and the socket left. Held
  // signals are the same whichever run holds them, so this may come before
  // Start; all else comes after it, since main runs again in the detached
  // run.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGHUP, SIGTERM, SIGINT}) {
    sigaddset(&signals, number);
  }
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    svcstart::WriteErrorLine(SystemError("sigprocmask"));
    return 1;
  }
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  if (auto dropped = svcstart::DropPrivileges(config); !dropped.has_value()) {
    return EndWithError(dropped.error());
  }

  // The signals arrive as readings of a descriptor, polled with the socket.
  const int signalReader = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalReader < 0) {
    return EndWithError(SystemError("signalfd"));
  }
  const int listener = Listen();
  if (listener < 0) {
    return EndWithError(SystemError(std::string("listen ") + socketPath));
  }
  Log(std::string("Listening on ") + socketPath);

  const std::string answer = "hello from pid " + std::to_string(::getpid()) + "\n";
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
      return EndWithError(SystemError("poll"));
    }
    if ((ready[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalReader, &info, sizeof info) != sizeof info) {
        continue;
      }
      if (info.ssi_signo == SIGHUP) {
        // A log that cannot be opened again leaves the old one in use: the
        // service goes on, and says why in the log it still has.
        if (!ReopenLog()) {
          svcstart::WriteErrorLine(SystemError(std::string("reopen ") + logPath));
          continue;
        }
        Log("Reopened the log");
        continue;
      }
      Log("Stop");
      ::unlink(socketPath);
      RemovePidFile();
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
