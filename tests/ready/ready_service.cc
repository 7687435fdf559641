// A service for the tests of waiting starts and of what Start leaves in
// the program: options set the Config and the program's state before
// Start, then the actions after it run in order. Facts go to descriptor 1,
// which is the log once Start has returned.
//   ready_service [--user NAME] [--wait] [--timeout MS] [--foreground]
//                 [--sigpipe default|ignore|handle] [--chmod-self MODE]
//                 [--report fail|line|code|print] [ACTION ...]
// ACTION: sleep MS | ready | fail TEXT | fail-errno N | line TEXT | crash |
//         exit N | dispositions | run COMMAND | orphan PATH | await PATH |
//         worker-ready | worker-line TEXT | worker-fail TEXT | worker-send BYTES
// await waits until something lies at PATH, for ten seconds at most; orphan
// leaves a child that keeps every descriptor and waits so for PATH (a
// minute at most), then writes "orphan ends". The
// worker- actions fork a child that calls Ready, WriteErrorLine or Fail, or
// sends BYTES itself on every sequenced-packet socket it holds, and wait
// for it to end.
// --report says how a failed Start is reported: Fail (the default),
// WriteErrorLine then status 1, that and a line with the code's category and
// value, or a text of the program's own and status 3.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <svcstart/svcstart.h>

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace {

void Handler(int /*signal*/) {}

// Number is text as a decimal number; the fixture ends with status 64 on
// anything else, as on an unknown option, so that a test's typo shows.
long long Number(const char* text) {
  const std::string_view digits = text;
  long long number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    (void)std::fprintf(stderr, "ready_service: not a number: %s\n", text);
    std::exit(64);
  }
  return number;
}

const char* Disposition(int signal) {
  struct sigaction action {};
  ::sigaction(signal, nullptr, &action);
  if (action.sa_handler == SIG_IGN) {
    return "ignored";
  }
  return action.sa_handler == SIG_DFL ? "default" : "handler";
}

// OthersIgnored is "none", or the mask of /proc/self/status's SigIgn line
// in hexadecimal, of the signals ignored but SIGPIPE and SIGXFSZ.
std::string OthersIgnored() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) {
    return "unreadable";
  }
  unsigned long long mask = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "SigIgn:", 7) == 0) {
      mask = std::strtoull(line + 7, nullptr, 16);
    }
  }
  (void)std::fclose(status);
  mask &= ~((1ULL << (SIGPIPE - 1)) | (1ULL << (SIGXFSZ - 1)));
  char text[32];
  (void)std::snprintf(text, sizeof text, "%llx", mask);
  return mask == 0 ? "none" : text;
}

// Run runs COMMAND through sh and waits for it.
void Run(const char* command) {
  const char* argv[] = {"sh", "-c", command, nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

void Print(const std::string& text) { (void)::write(1, text.data(), text.size()); }

// SendOnEverySocket sends bytes on each sequenced-packet socket among the
// process's descriptors.
void SendOnEverySocket(std::string_view bytes) {
  for (int fd = 3; fd < 1024; ++fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET) {
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
}

// Await waits until something lies at path, for about limit at most.
void Await(const char* path, std::chrono::milliseconds limit) {
  const auto step = std::chrono::milliseconds(5);
  struct stat status {};
  for (auto waited = std::chrono::milliseconds(0); waited < limit && ::stat(path, &status) != 0;
       waited += step) {
    std::this_thread::sleep_for(step);
  }
}

// Worker runs work in a forked child and waits for the child to end.
template <typename Work>
void Worker(const Work& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  svcstart::Config config{
      .Daemon = true,
      .Username = "daemon",
      .PidPath = "/home/orvik/rundir/service.pid",
      .LogPath = "/home/orvik/logdir/service.log",
  };
  std::string_view report = "fail";
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
    const std::string_view option = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : "";
    if (option == "--wait") {
      config.WaitReady = true;
    } else if (option == "--foreground") {
      config.Foreground = true;
    } else if (option == "--user") {
      config.Username = value;
      ++at;
    } else if (option == "--timeout") {
      config.ReadyTimeout = std::chrono::milliseconds(Number(value));
      ++at;
    } else if (option == "--sigpipe") {
      const std::string_view how = value;
      (void)::signal(SIGPIPE, how == "ignore" ? SIG_IGN : how == "handle" ? Handler : SIG_DFL);
      ++at;
    } else if (option == "--chmod-self") {
      // In the first run only: its exec of itself then fails.
      if (std::getenv("SVCSTARTDETACHEDCHILD1") == nullptr) {
        (void)::chmod("/proc/self/exe", static_cast<mode_t>(std::strtol(value, nullptr, 8)));
      }
      ++at;
    } else if (option == "--report") {
      report = value;
      ++at;
    } else {
      (void)std::fprintf(stderr, "ready_service: unknown option %s\n", argv[at]);
      return 64;
    }
  }
  if (auto started = svcstart::Start(argc, argv, config); !started.has_value()) {
    if (report == "line") {
      svcstart::WriteErrorLine(started.error());
      return 1;
    }
    if (report == "code") {
      svcstart::WriteErrorLine(started.error());
      const std::error_code code = started.error().Code();
      std::printf("code %s %d\n", code ? code.category().name() : "none", code.value());
      return 1;
    }
    if (report == "print") {
      std::printf("own text: %s\n", started.error().Message().c_str());
      return 3;
    }
    svcstart::Fail(started.error());
  }
  for (; at < argc; ++at) {
    const std::string_view action = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : "";
    if (action == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(Number(value)));
      ++at;
    } else if (action == "ready") {
      if (auto ready = svcstart::Ready(); !ready.has_value()) {
        svcstart::Fail(ready.error());
      }
      Print("ready\n");
    } else if (action == "fail") {
      svcstart::Fail(svcstart::Error(value, svcstart::Errc::UnsafeLayout));
    } else if (action == "fail-errno") {
      const int errnum = static_cast<int>(Number(value));
      svcstart::Fail(svcstart::Error(std::string("with errno ") + value,
                                     std::error_code(errnum, std::system_category())));
    } else if (action == "line") {
      svcstart::WriteErrorLine(svcstart::Error(value));
      return 1;
    } else if (action == "crash") {
      (void)::signal(SIGSEGV, SIG_DFL);
      (void)::raise(SIGSEGV);
    } else if (action == "exit") {
      return static_cast<int>(Number(value));
    } else if (action == "dispositions") {
      Print(std::string("SIGPIPE ") + Disposition(SIGPIPE) + ", SIGXFSZ " + Disposition(SIGXFSZ) +
            ", others ignored " + OthersIgnored() + ", NOTIFY_SOCKET " +
            (std::getenv("NOTIFY_SOCKET") != nullptr ? "set" : "unset") + "\n");
    } else if (action == "run") {
      Run(value);
      ++at;
    } else if (action == "await") {
      Await(value, std::chrono::seconds(10));
      ++at;
    } else if (action == "worker-ready") {
      Worker([] { (void)svcstart::Ready(); });
    } else if (action == "worker-line") {
      Worker([&] { svcstart::WriteErrorLine(svcstart::Error(value)); });
      ++at;
    } else if (action == "worker-fail") {
      Worker([&] { svcstart::Fail(svcstart::Error(value)); });
      ++at;
    } else if (action == "worker-send") {
      Worker([&] { SendOnEverySocket(value); });
      ++at;
    } else if (action == "orphan") {
      // A child of the service's own that keeps every descriptor it has.
      if (::fork() == 0) {
        Await(value, std::chrono::minutes(1));
        Print("orphan ends\n");
        ::_exit(0);
      }
      ++at;
    }
  }
  return 0;
}
