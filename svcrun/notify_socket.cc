/*
 * Opens a non-blocking Unix datagram socket under a name the kernel picks, and reads it one
 * message at a time together with the sender's credentials. Open asks for credentials before it
 * binds, so that nothing can arrive under the name without them being asked for. Receive reports
 * an empty queue as success with no datagram, which lets a caller read until nothing is left.
 */
#include "svcrun/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/retry.h"

namespace svcstart::platform {

Result<NotifySocket> NotifySocket::Open() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return SystemError(errno);
  }
  NotifySocket socket;
  // The File owns the descriptor from here on, so the error returns below need no close of their
  // own.
  socket.file = File(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return SystemError(errno);
  }
  // An address of the family alone: the kernel binds a fresh abstract name.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0) {
    return SystemError(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SystemError(errno);
  }
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  // The length counts the family and the name: a family of 2 bytes, a zero byte and 5 characters
  // give 8, so size below is 8 - 2 - 1 = 5.
  if (length <= offset + 1 || address.sun_path[0] != '\0') {
    return std::unexpected(Error("notify socket: the kernel gave it no abstract name"));
  }
  const std::size_t size = std::min<std::size_t>(length - offset - 1, sizeof address.sun_path - 1);
  // "@" takes the place of the leading zero byte of an abstract name.
  socket.name.assign(size + 1, '@');
  std::memcpy(socket.name.data() + 1, address.sun_path + 1, size);
  return socket;
}

Result<std::optional<Datagram>> NotifySocket::Receive() const {
  char payload[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec buffers{payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &buffers;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got =
      RetryOnInterrupt([&] { return ::recvmsg(file.Get(), &message, MSG_CMSG_CLOEXEC); });
  if (got < 0) {
    // Nothing is waiting: an empty optional, not an error.
    if (errno == EAGAIN) {
      return std::optional<Datagram>();
    }
    return SystemError(errno);
  }
  Datagram datagram;
  // An empty message still makes a Datagram, with an empty Payload.
  datagram.Payload.assign(payload, static_cast<std::size_t>(got));
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
        part->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
      datagram.PID = credentials.pid;
      datagram.UID = credentials.uid;
    } else if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
      // Descriptors sent along are not wanted: closed at once.
      const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  // A message cut short is not the one that was sent.
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    // Only the text goes; the sender's IDs stay in the datagram.
    datagram.Payload.clear();
  }
  return std::optional<Datagram>(std::move(datagram));
}

}  // namespace svcstart::platform
