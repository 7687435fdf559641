// The programs svcrun starts in its tests, one per first argument:
//   close-fds       closes every descriptor it has, 0 to 2 as well, then waits
//   ignore-term     ignores SIGTERM, then waits
//   notify MS       sends READY=1 to NOTIFY_SOCKET after MS milliseconds, then waits
//   notify-child    on SIGUSR1, has a child of its send READY=1 to
//                   NOTIFY_SOCKET, then waits
//   exit N          exits with status N at once
//   hup             writes "got SIGHUP" for each SIGHUP, and waits
//   count MS        writes "line N", N from 1, every MS milliseconds
//   rotate-self N S on SIGUSR1, writes N lines "before K", sends signal S to
//                   its parent (the watcher's rotate request), then N lines
//                   "after K", then waits; each set of lines is one write,
//                   each line dots after the number up to 100 bytes (no
//                   divisor of a page, so that pages end inside lines)
//   signals         writes "got N" for each signal N it receives (all it can
//                   catch); SIGTERM also ends it, with status 0
// Waiting is for a signal that ends it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

[[noreturn]] void WaitForever() {
  for (;;) {
    ::pause();
  }
}

// WriteAll writes all of data to 1, in as many writes as it takes.
void WriteAll(const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t put = ::write(1, data.data() + at, data.size() - at);
    if (put < 0 && errno != EINTR) {
      return;
    }
    at += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
}

void SleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int Notify(const char* message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') {
    return 1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) {
    return 1;
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = fd >= 0 && ::sendto(fd, message, std::strlen(message), 0,
                                        reinterpret_cast<const sockaddr*>(&address), size) >= 0;
  return sent ? 0 : 1;
}

volatile sig_atomic_t hangups = 0;
volatile sig_atomic_t asked = 0;
void OnAsk(int /*signal*/) { asked = 1; }
void OnHangup(int /*signal*/) { hangups = hangups + 1; }

// OnSignal writes "got N\n" with async-signal-safe calls alone.
void OnSignal(int signal) {
  char line[16] = "got ";
  std::size_t at = 4;
  char digits[8];
  std::size_t count = 0;
  for (int rest = signal; rest > 0 || count == 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  while (count > 0) {
    line[at++] = digits[--count];
  }
  line[at++] = '\n';
  (void)::write(1, line, at);
  if (signal == SIGTERM) {
    ::_exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long number = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (mode == "close-fds") {
    (void)::syscall(SYS_close_range, 0U, UINT_MAX, 0U);
    WaitForever();
  }
  if (mode == "ignore-term") {
    (void)::signal(SIGTERM, SIG_IGN);
    WaitForever();
  }
  if (mode == "notify") {
    SleepMs(number);
    if (Notify("READY=1\nSTATUS=serving") != 0) {
      std::perror("notify");
      return 1;
    }
    WaitForever();
  }
  if (mode == "notify-child") {
    (void)::signal(SIGUSR1, OnAsk);
    while (asked == 0) {
      ::pause();
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(Notify("READY=1"));
    }
    WaitForever();
  }
  if (mode == "exit") {
    return static_cast<int>(number);
  }
  if (mode == "hup") {
    (void)::signal(SIGHUP, OnHangup);
    for (sig_atomic_t seen = 0;;) {
      ::pause();
      for (; seen < hangups; ++seen) {
        (void)::write(1, "got SIGHUP\n", 11);
      }
    }
  }
  if (mode == "rotate-self") {
    (void)::signal(SIGUSR1, OnAsk);
    const int request = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 0;
    // Both made first, so that the second write begins as the request is
    // sent: it is under way, a line in pieces in the pipe, at the drain.
    std::string before;
    std::string after;
    for (long line = 1; line <= number; ++line) {
      for (auto [lines, prefix] : {std::pair{&before, "before "}, std::pair{&after, "after "}}) {
        std::string text = prefix + std::to_string(line) + " ";
        text.resize(99, '.');
        *lines += text + "\n";
      }
    }
    while (asked == 0) {
      ::pause();
    }
    WriteAll(before);
    (void)::kill(::getppid(), request);
    WriteAll(after);
    WaitForever();
  }
  if (mode == "signals") {
    struct sigaction record {};
    record.sa_handler = OnSignal;
    ::sigfillset(&record.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      (void)::sigaction(signal, &record, nullptr);
    }
    (void)::write(1, "catching\n", 9);
    WaitForever();
  }
  if (mode == "count") {
    for (long line = 1;; ++line) {
      const std::string text = "line " + std::to_string(line) + "\n";
      (void)::write(1, text.data(), text.size());
      SleepMs(number);
    }
  }
  (void)std::fprintf(stderr, "svcrun_fixture: unknown mode '%s'\n", mode.c_str());
  return 2;
}
