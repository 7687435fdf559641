// The channel of a waiting start: a socket pair between the first run and
// the detached run, its child, that only those two hold. The detached run
// sends one message on it, "ready" or an error, and closes its end; the
// first run waits for that message, for its child to end, or for a time
// to pass. Messages keep their bounds (SOCK_SEQPACKET), and a send to a
// first run that has gone fails instead of raising SIGPIPE. A child the
// service forks inherits the end: it sends nothing, and the first run
// hears only messages that the kernel says the detached run sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"

namespace svcstart::platform {

// Channel is both ends, close-on-exec: First stays with the first run,
// Detached goes to the detached run.
struct Channel {
  File First;
  File Detached;
};

// OpenChannel makes the pair; a failure is the system text alone.
[[nodiscard]] Result<Channel> OpenChannel();

// Heard is what ended the first run's wait.
struct Heard {
  enum class Kind { Ready, Failed, Ended, TimedOut };
  Kind Outcome = Kind::TimedOut;
  // Failed: the detached run's error, its text and code as they were sent.
  Error Failure{""};
  // Ended: its exit status, or the name of the signal that killed it
  // ("SIGSEGV"); neither when the system reaped it unseen.
  int ExitStatus = -1;
  std::string Signal;
};

// WaitForDetached waits on channel (the first end) until the detached run,
// process child, sends its message or ends, or timeout passes (zero or
// less: no bound). A message of any other sender, or of no known kind, is
// dropped. The child is watched itself, not the channel's end of
// file: a grandchild may hold the other end. A message sent before the
// child ended is what is heard. An ended child has been collected. A
// failure is the system text alone.
[[nodiscard]] Result<Heard> WaitForDetached(const File& channel, Id child,
                                            std::chrono::milliseconds timeout);

// TakeChannel holds the end whose number the environment variable gives,
// when that is a socket of the channel's kind, for this process alone, and
// removes the variable.
// The end is made close-on-exec at once, so that no program the service
// runs inherits it; anything else at that number is left alone.
void TakeChannel(const char* variable);

// SendReady and SendError send the held end's one message and close it;
// without a held end, or in a process other than the one that took it (a
// forked child), they do nothing and leave the end open. Neither reports:
// a first run that has gone (a timeout, Ctrl-C) has nobody left to tell.
// An error sends its text, and its code where it is the system's or the
// library's.
void SendReady();
void SendError(const Error& error);

// DecodeMessage is what a message on the channel says: Ready for "R"
// alone, Failed for an error message, nothing for any other bytes.
// EncodeError is the message of an error, its text cut to what one message
// holds.
[[nodiscard]] std::optional<Heard> DecodeMessage(std::string_view bytes);
[[nodiscard]] std::string EncodeError(const Error& error);

}  // namespace svcstart::platform
