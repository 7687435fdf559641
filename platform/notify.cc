/*
 * Sends one readiness datagram to the socket named in the environment. Taking the name moves it
 * from the environment into file-level state; the ready call takes it if needed, gives up that
 * state and sends. Nothing here locks the state, so calls from several threads must not overlap.
 */
#include "platform/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/retry.h"

namespace svcstart::platform {

namespace {

constexpr char variable[] = "NOTIFY_SOCKET";

// The socket's name once taken from the environment, and the process that
// took it: a forked child inherits both and sends nothing.
bool taken = false;
bool held = false;
std::string heldName;
pid_t heldBy = 0;

std::unexpected<Error> NotifyError(const std::string& name, int errnum) {
  return std::unexpected(
      ErrorAccess::System(std::string(variable) + " " + name + ": " + SystemText(errnum), errnum));
}

Result<> Send(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name has no terminating zero: its length is part of it.
  if (name.empty() || name.size() > sizeof address.sun_path - (name[0] == '@' ? 0 : 1)) {
    return NotifyError(name, EINVAL);
  }
  // The zeroed address supplies the terminator of a path, which copy does not write.
  name.copy(address.sun_path, name.size());
  socklen_t length = sizeof address;
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
    // For "@abc" the length is the offset of sun_path plus 4; counting the zero bytes behind it
    // would name another socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  }
  const File socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) {
    return NotifyError(name, errno);
  }
  const std::string message = "READY=1\nMAINPID=" + std::to_string(::getpid());
  const ssize_t sent = RetryOnInterrupt([&] {
    return ::sendto(socket.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  });
  if (sent < 0) {
    return NotifyError(name, errno);
  }
  return {};
}

}  // namespace

void TakeNotifySocket() {
  if (taken) {
    return;
  }
  // Set before the lookup, so an unset variable is remembered too and not looked up again.
  taken = true;
  heldBy = ::getpid();
  const char* value = ::getenv(variable);
  if (value == nullptr) {
    return;
  }
  // Copied before unsetenv, since getenv points into the environment.
  heldName = value;
  held = true;
  ::unsetenv(variable);
}

Result<> NotifyReady() {
  TakeNotifySocket();
  if (!held || heldBy != ::getpid()) {
    return {};
  }
  held = false;
  std::string name;
  name.swap(heldName);
  return Send(name);
}

}  // namespace svcstart::platform
