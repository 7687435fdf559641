// A datagram socket for readiness messages whose senders the kernel names.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// Datagram is one message and the process ID and user ID of the process
// that sent it, as the kernel gives them (-1 each when it gave none; a PID
// of 0 for a sender this PID namespace cannot name).
struct Datagram {
  Id PID = -1;
  Id UID = -1;
  std::string Payload;
};

// NotifySocket is a datagram socket of this process in the abstract
// namespace, under a name the kernel chose, which reports each sender's
// credentials. Its name is the value a service manager puts in
// NOTIFY_SOCKET: "@" and the name.
class NotifySocket {
 public:
  [[nodiscard]] static Result<NotifySocket> Open();
  [[nodiscard]] const File& Descriptor() const { return file; }
  [[nodiscard]] const std::string& Name() const { return name; }
  // Receive is the next datagram, nothing when none waits; a datagram
  // without credentials has UID -1.
  [[nodiscard]] Result<std::optional<Datagram>> Receive() const;

 private:
  File file;
  std::string name;
};

}  // namespace svcstart::platform
