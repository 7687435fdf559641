// A service of the tests' own that holds its pid file: started as root, it
// detaches and serves until SIGTERM. What it does is written to its log, one
// line each, without time stamps:
//   Start again: ...     with --start-again, what a second Start returned
//   Serving pid N        once the start is done
//   Worker pid N         its forked worker (--worker), which sleeps, and
//   Worker status: ...   what Status says in the worker
//   Reopened             SIGHUP reopened the log (else the Err: line)
//   SIGUSR1 from user N  a SIGUSR1 arrived, sent by user N
//   Own status: ...      SIGUSR2: what Status says in the service itself
//   Read pid file: N     SIGWINCH: another thread opened, read and closed
//                        the service's own pid file
//   Ignored SIGTERM      with --ignore-term; otherwise
//   Stop                 it releases the pid file and ends with status 0.
// --drop gives up root for good (DropPrivileges) before it serves; --other
// runs it in /home/orvik/otherrun and /home/orvik/otherlog.
//   instance_service [--drop] [--worker] [--ignore-term] [--start-again]
//                    [--other]
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <thread>

#include <svcstart/svcstart.h>

namespace {

void Log(const std::string& line) {
  const std::string whole = line + "\n";
  (void)::write(1, whole.data(), whole.size());
}

bool Has(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) {
      return true;
    }
  }
  return false;
}

std::string Describe(const std::expected<svcstart::Instance, svcstart::Error>& status) {
  if (!status.has_value()) {
    return "Err: " + status.error().Message();
  }
  switch (status->State) {
    case svcstart::InstanceState::NotRunning:
      return "NotRunning";
    case svcstart::InstanceState::Stale:
      return "Stale";
    case svcstart::InstanceState::Running:
      return "Running " + std::to_string(status->Pid);
  }
  return "?";
}

// ReadOwnPidFile opens, reads and closes the pid file at path.
std::string ReadOwnPidFile(const std::string& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char digits[32] = {};
  const ssize_t got = file < 0 ? -1 : ::read(file, digits, sizeof digits - 1);
  if (file >= 0) {
    ::close(file);
  }
  return got < 0 ? std::string("cannot read") : std::string(digits);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH}) {
    sigaddset(&handled, signal);
  }
  (void)::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const bool other = Has(argc, argv, "--other");
  const svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = other ? "/home/orvik/otherrun/service.pid" : "/home/orvik/rundir/service.pid",
      .LogPath = other ? "/home/orvik/otherlog/service.log" : "/home/orvik/logdir/service.log",
      .HoldPidFile = true,
  };
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
  }
  if (Has(argc, argv, "--start-again")) {
    const auto again = svcstart::Start(argc, argv, config);
    Log("Start again: " +
        (again.has_value() ? std::string("ok") : "Err: " + again.error().Message()));
  }
  if (Has(argc, argv, "--drop")) {
    if (auto dropped = svcstart::DropPrivileges(config); !dropped.has_value()) {
      svcstart::WriteErrorLine(dropped.error());
      svcstart::ReleasePidFile();
      return 1;
    }
  }
  if (Has(argc, argv, "--worker")) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      Log("Worker pid " + std::to_string(::getpid()));
      Log("Worker status: " + Describe(svcstart::Status(config)));
      for (;;) {
        ::pause();
      }
    }
  }
  Log("Serving pid " + std::to_string(::getpid()));
  const bool ignoreTerm = Has(argc, argv, "--ignore-term");
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&handled, &info) < 0) {
      continue;
    }
    switch (info.si_signo) {
      case SIGHUP:
        if (auto reopened = svcstart::ReopenLog(config); reopened.has_value()) {
          Log("Reopened");
        } else {
          svcstart::WriteErrorLine(reopened.error());
        }
        break;
      case SIGUSR1:
        Log("SIGUSR1 from user " + std::to_string(info.si_uid));
        break;
      case SIGUSR2:
        Log("Own status: " + Describe(svcstart::Status(config)));
        break;
      case SIGWINCH: {
        std::string read;
        std::thread reader([&] { read = ReadOwnPidFile(config.PidPath); });
        reader.join();
        Log("Read pid file: " + read);
        break;
      }
      default:
        if (ignoreTerm) {
          Log("Ignored SIGTERM");
          break;
        }
        Log("Stop");
        svcstart::ReleasePidFile();
        return 0;
    }
  }
}
