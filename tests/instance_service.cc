// A service of the tests' own that holds its pid file: started as root, it
// detaches and serves until SIGTERM. What it does is written to its log, one
// line each, without time stamps:
//   Serving pid N        once the start is done
//   Worker pid N         its forked worker (--worker), which sleeps
//   Reopened             SIGHUP reopened the log (else the Err: line)
//   SIGUSR1 from user N  a SIGUSR1 arrived, sent by user N
//   Ignored SIGTERM      with --ignore-term; otherwise
//   Stop                 it releases the pid file and ends with status 0.
// --drop gives up root for good (DropPrivileges) before it serves.
//   instance_service [--drop] [--worker] [--ignore-term]
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGTERM, SIGHUP, SIGUSR1}) {
    sigaddset(&handled, signal);
  }
  (void)::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = "/home/orvik/rundir/service.pid",
      .LogPath = "/home/orvik/logdir/service.log",
      .HoldPidFile = true,
  };
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    svcstart::WriteErrorLine(started.error());
    return 1;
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
