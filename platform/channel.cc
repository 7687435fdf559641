#include "platform/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/message.h"
#include "platform/retry.h"
#include "platform/signal.h"

namespace svcstart::platform {

namespace {

// The detached run's end of the channel, while it holds one, and the
// process that took it: a forked child inherits both and sends nothing.
int heldChannel = -1;
pid_t heldBy = 0;

void SendAndRelease(std::string_view message) {
  if (heldChannel < 0 || heldBy != ::getpid()) {
    return;
  }
  (void)RetryOnInterrupt(
      [&] { return ::send(heldChannel, message.data(), message.size(), MSG_NOSIGNAL); });
  const int closing = heldChannel;
  heldChannel = -1;
  ::close(closing);
}

// Received is one message read without waiting, with the process that
// sent it (the kernel's word, not the sender's); or at end of file (every
// sender gone) or with nothing there, a flag.
struct Received {
  bool Message = false;
  bool Ended = false;
  pid_t Sender = 0;
  std::string Bytes;
};

Result<Received> ReceiveNow(const File& channel) {
  char buffer[errorMessageHeader + longestMessageText];
  // Room for the credentials and a few descriptors; descriptors that do not
  // fit are closed by the kernel.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
  iovec data{buffer, sizeof buffer};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = RetryOnInterrupt(
      [&] { return ::recvmsg(channel.Get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  Received received;
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return received;
    }
    return SystemError(errno);
  }
  bool credentials = false;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (part->cmsg_type == SCM_CREDENTIALS && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(part), sizeof sender);
      received.Sender = sender.pid;
      credentials = true;
    } else if (part->cmsg_type == SCM_RIGHTS) {
      // Nothing is taken from the channel but bytes.
      const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t at = 0; at < count; ++at) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(part) + at * sizeof(int), sizeof passed);
        ::close(passed);
      }
    }
  }
  // An empty message comes with its sender's credentials; the end of file
  // with none.
  if (got == 0 && !credentials) {
    received.Ended = true;
    return received;
  }
  received.Message = true;
  received.Bytes.assign(buffer, static_cast<std::size_t>(got));
  return received;
}

}  // namespace

std::optional<Heard> DecodeMessage(std::string_view bytes) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message.has_value()) {
    return std::nullopt;
  }
  Heard heard;
  if (message->What == Message::Kind::Ready) {
    heard.Outcome = Heard::Kind::Ready;
    return heard;
  }
  heard.Outcome = Heard::Kind::Failed;
  std::string text(message->Text);
  switch (message->CodeKind) {
    case static_cast<unsigned char>(ErrorAccess::Kind::System):
      heard.Failure = ErrorAccess::System(std::move(text), message->Value);
      break;
    case static_cast<unsigned char>(ErrorAccess::Kind::Library):
      heard.Failure = ErrorAccess::Library(std::move(text), static_cast<Errc>(message->Value));
      break;
    default:
      heard.Failure = Error(std::move(text));
      break;
  }
  return heard;
}

std::string EncodeError(const Error& error) {
  return ComposeError(static_cast<unsigned char>(ErrorAccess::KindOf(error)),
                      ErrorAccess::ValueOf(error), error.Message());
}

Result<Channel> OpenChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return SystemError(errno);
  }
  Channel channel{File(ends[0]), File(ends[1])};
  // Set before anything is sent: each message then carries the process
  // that sent it.
  const int on = 1;
  if (::setsockopt(channel.First.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return SystemError(errno);
  }
  return channel;
}

Result<Heard> WaitForDetached(const File& channel, Id child, std::chrono::milliseconds timeout) {
  const pid_t pid = static_cast<pid_t>(child);
  // Without process descriptors (before Linux 5.3) the child is looked at
  // every 10 ms instead.
  File process;
  if (auto opened = OpenProcess(child); opened.has_value() && opened->has_value()) {
    process = std::move(**opened);
  }
  const bool bounded = timeout.count() > 0;
  // Some 30 years at most: the sum cannot overflow.
  const long long bound = std::min<long long>(timeout.count(), 1000000000000LL);
  const long long deadline = Monotonic().count() + bound * 1000000;
  bool channelOpen = true;
  for (;;) {
    // The child's end is looked at without reaping it: a child that ended
    // after its message is left, with its exit status, to whoever it passes
    // to when this run ends (a supervisor that is a subreaper, or init). It
    // is reaped here only when its end is what this wait reports.
    siginfo_t end{};
    const int looked = RetryOnInterrupt(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | WNOWAIT); });
    if (looked < 0 && errno != ECHILD) {
      return SystemError(errno);
    }
    const bool ended = looked < 0 || end.si_pid == pid;
    // A message is in the channel before its sender can end: looked at
    // after the child, it is never missed.
    if (channelOpen) {
      ASSIGN_OR_RETURN(const Received received, ReceiveNow(channel));
      // Only the detached run speaks for the service: a message from
      // another holder of the end (a child of the service) or of no known
      // kind is dropped, and the wait goes on, still bounded, so a child
      // that keeps sending cannot hold it past its time.
      if (received.Message) {
        if (received.Sender == pid) {
          if (std::optional<Heard> heard = DecodeMessage(received.Bytes); heard.has_value()) {
            return std::move(*heard);
          }
        }
        if (bounded && Monotonic().count() >= deadline) {
          return Heard{};
        }
        continue;
      }
      channelOpen = !received.Ended;
    }
    if (ended) {
      int status = 0;
      const pid_t reaped =
          looked < 0 ? -1 : RetryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
      Heard heard;
      heard.Outcome = Heard::Kind::Ended;
      if (reaped == pid && WIFEXITED(status)) {
        heard.ExitStatus = WEXITSTATUS(status);
      } else if (reaped == pid && WIFSIGNALED(status)) {
        const char* abbreviation = ::sigabbrev_np(WTERMSIG(status));
        heard.Signal = abbreviation != nullptr ? std::string("SIG") + abbreviation
                                               : std::to_string(WTERMSIG(status));
      }
      return heard;
    }
    int wait = -1;
    if (bounded) {
      const long long left = deadline - Monotonic().count();
      if (left <= 0) {
        return Heard{};
      }
      // Rounded up: the wait never ends before the bound.
      wait = static_cast<int>(std::min<long long>((left + 999999) / 1000000, 1 << 30));
    }
    if (!process.IsOpen() && (wait < 0 || wait > 10)) {
      wait = 10;
    }
    pollfd watched[2] = {{channel.Get(), POLLIN, 0}, {process.Get(), POLLIN, 0}};
    // A closed channel would be readable at once: only the child is watched.
    if (!channelOpen) {
      watched[0].fd = -1;
    }
    if (::poll(watched, 2, wait) < 0 && errno != EINTR) {
      return SystemError(errno);
    }
  }
}

void TakeChannel(const char* variable) {
  const char* const number = ::getenv(variable);
  if (number == nullptr) {
    return;
  }
  int fd = 0;
  const char* digit = number;
  for (; *digit >= '0' && *digit <= '9' && fd < 100000000; ++digit) {
    fd = fd * 10 + (*digit - '0');
  }
  ::unsetenv(variable);
  if (digit == number || *digit != '\0') {
    return;
  }
  int type = 0;
  socklen_t length = sizeof type;
  if (heldChannel >= 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET) {
    return;
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return;
  }
  heldChannel = fd;
  heldBy = ::getpid();
}

void SendReady() { SendAndRelease(ReadyMessage()); }

void SendError(const Error& error) {
  if (heldChannel < 0) {
    return;
  }
  SendAndRelease(EncodeError(error));
}

}  // namespace svcstart::platform
