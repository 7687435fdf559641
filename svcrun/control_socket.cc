/*
 * Carries one request line and one answer line between svcrun and the watcher over a Unix stream
 * socket in the run directory. On the watcher's side Listen binds the name, Accept hands over
 * clients with a permitted uid, Read gathers a request, and Reply answers and closes; none of
 * these socket calls waits for a client. On the other side Ask does a whole exchange, and sends
 * nothing until the peer has matched the lock holder it was given. The server's names run through
 * the caller's directory descriptor, which must stay open from Listen to Remove.
 */
#include "svcrun/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/retry.h"
#include "platform/signal.h"
#include "svcrun/command_line.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;
using platform::File;
using platform::Result;

constexpr std::string_view socketName = "service.sock";
// Far longer than any request or answer.
constexpr std::size_t lineMax = 4096;
constexpr int backlog = 8;

// Address is a socket address for path; a path too long for sun_path is
// reached through a descriptor of its directory, held beside it.
struct Address {
  sockaddr_un Unix{};
  File Directory;
};

// With directory given, the address borrows that descriptor and the caller keeps it open. Without
// it, a short path is used as it is, and a long one opens its own descriptor, which must live
// until the address has been used.
Result<Address> AddressOf(const std::string& runDir, const File* directory = nullptr) {
  Address address;
  address.Unix.sun_family = AF_UNIX;
  std::string path = SocketPath(runDir);
  if (directory != nullptr) {
    path = Through(*directory) + "/" + std::string(socketName);
  } else if (path.size() >= sizeof address.Unix.sun_path) {
    address.Directory = File(platform::RetryOnInterrupt(
        [&] { return ::open(runDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!address.Directory.IsOpen()) {
      return platform::FileError("open", runDir, errno);
    }
    path =
        "/proc/self/fd/" + std::to_string(address.Directory.Get()) + "/" + std::string(socketName);
  }
  // The 1 is for the terminating null. It fits in each case: the plain path was measured with >=,
  // and a path through descriptor 7, "/proc/self/fd/7/service.sock", has only 28 characters.
  std::memcpy(address.Unix.sun_path, path.c_str(), path.size() + 1);
  return address;
}

struct Peer {
  pid_t Pid = 0;
  uid_t UID = 0;
};

// The kernel fills these in: for an accepted client they date from its connect, for a connected
// socket from the other side's listen. The process they name may have ended since.
std::optional<Peer> PeerOf(const File& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return Peer{credentials.pid, credentials.uid};
}

// WaitFor waits until fd is readable (or writable) or the deadline passes.
bool WaitFor(const File& fd, short events, std::chrono::nanoseconds deadline) {
  for (;;) {
    // Taken anew each round, so a poll cut short by a signal does not extend the wait.
    const auto left = deadline - platform::Monotonic();
    if (left <= std::chrono::nanoseconds(0)) {
      return false;
    }
    // Rounded up: the wait never ends before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd one{fd.Get(), events, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(ms));
    // A hangup or socket error also counts as ready; the caller's next recv tells which it was.
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

std::unexpected<svcstart::Error> Refused(std::string text) {
  return std::unexpected(svcstart::Error(std::move(text)));
}

}  // namespace

// The root directory becomes empty first, so "/" gives "/service.sock" and not "//service.sock".
std::string SocketPath(std::string_view runDir) {
  std::string path(runDir == "/" ? "" : runDir);
  path.append("/").append(socketName);
  return path;
}

// An empty optional means the line is not complete yet: what came so far stays in received, and a
// later call goes on from there. An error means no request will come.
Result<std::optional<std::string>> Connection::Read() {
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t got = platform::RetryOnInterrupt(
        [&] { return ::recv(file.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::optional<std::string>();
    }
    if (got <= 0) {
      return Refused("the client left");
    }
    received.append(buffer.data(), static_cast<std::size_t>(got));
    if (const std::size_t end = received.find('\n'); end != std::string::npos) {
      return std::optional<std::string>(received.substr(0, end));
    }
    // Tested after the search for a line end, so it bounds what is kept while none has come: 4096
    // bytes may wait for more, 4097 are refused.
    if (received.size() > lineMax) {
      return Refused("the request is too long");
    }
  }
}

// Sends once without waiting, so a client that does not read cannot hold up the watcher, and
// MSG_NOSIGNAL keeps one that has gone from raising SIGPIPE. An empty text with code 0 goes out as
// "0 ", then the line end.
void Connection::Reply(int code, std::string_view text) {
  const std::string line = std::to_string(code) + " " + std::string(text) + "\n";
  (void)platform::RetryOnInterrupt(
      [&] { return ::send(file.Get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  file.Close();
}

Result<File> OpenRunDirectory(const std::string& runDir) {
  File directory(platform::RetryOnInterrupt(
      [&] { return ::open(runDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!directory.IsOpen()) {
    return platform::FileError("open", runDir, errno);
  }
  return directory;
}

// The result means something only in this process and while directory is open.
std::string Through(const File& directory) {
  return "/proc/self/fd/" + std::to_string(directory.Get());
}

Result<ControlServer> ControlServer::Listen(const std::string& runDir, const File& directory) {
  ASSIGN_OR_RETURN(Address address, AddressOf(runDir, &directory));
  ControlServer server;
  server.path = SocketPath(runDir);
  server.bound = address.Unix.sun_path;
  server.file = File(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server.file.IsOpen()) {
    return platform::FileError("socket", server.path, errno);
  }
  // Left by an earlier watcher: this one holds the lock.
  if (::unlink(address.Unix.sun_path) != 0 && errno != ENOENT) {
    return platform::FileError("remove", server.path, errno);
  }
  // bind fails on a name that exists, hence the unlink before it. Until listen, connects are
  // refused, so the mode is set before the first client can get in.
  if (::bind(server.file.Get(), reinterpret_cast<const sockaddr*>(&address.Unix),
             sizeof address.Unix) != 0) {
    return platform::FileError("bind", server.path, errno);
  }
  // Connecting takes write permission: the owner (the service user) and
  // root alone.
  if (::chmod(address.Unix.sun_path, 0600) != 0 || ::listen(server.file.Get(), backlog) != 0) {
    return platform::FileError("listen", server.path, errno);
  }
  return server;
}

// A client of another user is dropped and the next one tried, so nothing is returned only when
// accept4 gives no client, as with an empty queue.
std::optional<Connection> ControlServer::Accept() const {
  const platform::Id self = platform::RealUserId();
  for (;;) {
    sockaddr_un from{};
    socklen_t length = sizeof from;
    File client(platform::RetryOnInterrupt([&] {
      return ::accept4(file.Get(), reinterpret_cast<sockaddr*>(&from), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    }));
    if (!client.IsOpen()) {
      return std::nullopt;
    }
    const auto peer = PeerOf(client);
    if (peer.has_value() && (peer->UID == 0 || static_cast<platform::Id>(peer->UID) == self)) {
      return Connection(std::move(client));
    }
  }
}

// Goes through the descriptor's path, so it reaches the directory the socket was bound in even if
// that has been renamed.
void ControlServer::Remove() const { (void)::unlink(bound.c_str()); }

Result<Answer> Ask(const std::string& runDir, platform::Id holder, const File& holderProcess,
                   platform::Id uid, std::string_view request, std::chrono::milliseconds wait) {
  const auto deadline = platform::Monotonic() + wait;
  const std::string notWatcher =
      "the process " + std::to_string(holder) + " holding the pid file is not svcrun's watcher";
  ASSIGN_OR_RETURN(Address address, AddressOf(runDir));
  File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.IsOpen()) {
    return platform::FileError("socket", SocketPath(runDir), errno);
  }
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address.Unix),
                sizeof address.Unix) != 0) {
    // No socket there, or one nobody listens on: the holder runs, but does not answer as a
    // watcher.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTSOCK) {
      return Refused(notWatcher);
    }
    return platform::FileError("connect", SocketPath(runDir), errno);
  }
  // The peer is who listens at the name: it must be the lock's holder, and
  // still the same process (its descriptor, taken before, has not ended).
  const auto peer = PeerOf(socket);
  if (!peer.has_value() || peer->Pid != static_cast<pid_t>(holder) ||
      static_cast<platform::Id>(peer->UID) != uid) {
    return Refused(notWatcher);
  }
  // Asked after connecting: while the holder lives its pid cannot pass to another process, so the
  // matching pid above is really its own. Not being able to tell counts as ended.
  if (const auto ended = platform::WaitForEnd(holderProcess, std::chrono::milliseconds(0));
      !ended.has_value() || *ended) {
    return Refused(notWatcher);
  }
  const std::string line = std::string(request) + "\n";
  if (platform::RetryOnInterrupt([&] {
        return ::send(socket.Get(), line.data(), line.size(), MSG_NOSIGNAL);
      }) != static_cast<ssize_t>(line.size())) {
    return Refused("the watcher took no request");
  }
  std::string received;
  std::array<char, 512> buffer{};
  while (received.find('\n') == std::string::npos && received.size() <= lineMax) {
    if (!WaitFor(socket, POLLIN, deadline)) {
      return Refused("the watcher gave no answer within " + platform::SecondsText(wait));
    }
    const ssize_t got = platform::RetryOnInterrupt(
        [&] { return ::recv(socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    // The watcher closes after its answer, so an end here is left to ParseAnswer, which judges
    // whatever arrived.
    if (got <= 0) {
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  const auto answer = ParseAnswer(received);
  if (!answer.has_value()) {
    return Refused("the watcher gave no answer");
  }
  return *answer;
}

}  // namespace entry::svcrun
