#include "svcrun/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/signal.h"
#include "svcrun/monitor.h"
#include "svcrun/program.h"
#include "svcrun/texts.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

// Read in pieces as large as the pipe: one write of the log per piece (the
// allocation is mapped on demand, so pages are touched only as far as
// reads fill them).
constexpr std::size_t bufferSize = std::size_t{1024} * 1024;
// The pipe's size asked for, within what the system allows.
constexpr int pipeWanted = 1024 * 1024;
// A read this short is most likely one line of a program that writes line
// by line: the thread waits this long for more before it writes, so that a
// stream of short lines costs one write per gather instead of one each.
constexpr std::size_t gatherBelow = 4096;
constexpr int gatherMs = 2;

constexpr char drainRequest = 'd';
constexpr char resumeRequest = 'r';
// A line to write: this byte, the length (a std::uint16_t), the bytes.
constexpr char sayRequest = 'l';
constexpr std::size_t sayHeader = 1 + sizeof(std::uint16_t);
constexpr char drainedReport = 'd';
constexpr char endedReport = 'e';

int PipeMaxSize() {
  char text[32];
  const auto read = platform::ReadPrefix("/proc/sys/fs/pipe-max-size", text);
  return read.has_value() ? SizeIn(*read).value_or(0) : 0;
}

platform::Result<platform::PipeEnds> Channel() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return platform::SystemError(errno);
  }
  return platform::PipeEnds{platform::File(ends[0]), platform::File(ends[1])};
}

void SendByte(const platform::File& to, char what) {
  (void)platform::RetryOnInterrupt([&] { return ::write(to.Get(), &what, 1); });
}

}  // namespace

platform::Result<std::unique_ptr<Relay>> Relay::Start(platform::File from, int to) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->from = std::move(from);
  relay->to = to;
  // A larger pipe lets the program write on while a write of the log is
  // under way; a failure leaves the default size, which works all the same.
  const int size = std::min(pipeWanted, PipeMaxSize());
  if (size > 0) {
    (void)::fcntl(relay->from.Get(), F_SETPIPE_SZ, size);
  }
  ASSIGN_OR_RETURN(platform::PipeEnds requestEnds, Channel());
  ASSIGN_OR_RETURN(platform::PipeEnds doneEnds, Channel());
  relay->requests = std::move(requestEnds.Read);
  relay->requestWrite = std::move(requestEnds.Write);
  relay->done = std::move(doneEnds.Read);
  relay->doneWrite = std::move(doneEnds.Write);
  const int flags = ::fcntl(relay->done.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(relay->done.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return platform::SystemError(errno);
  }
  relay->buffer.reset(new char[bufferSize]);
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return platform::SystemError(error);
  }
  // Its stack holds a few frames (more under a sanitizer); the buffer is
  // on the heap.
  (void)::pthread_attr_setstacksize(&attributes, std::size_t{1024} * 1024);
  const int error = ::pthread_create(&relay->thread, &attributes, &Relay::Run, relay.get());
  (void)::pthread_attr_destroy(&attributes);
  if (error != 0) {
    return platform::SystemError(error);
  }
  relay->running = true;
  return relay;
}

Relay::~Relay() {
  // The thread ends once its requests' pipe is closed at this end.
  requestWrite.Close();
  if (running) {
    (void)::pthread_join(thread, nullptr);
  }
}

void Relay::RequestDrain() { SendByte(requestWrite, drainRequest); }

void Relay::Resume() { SendByte(requestWrite, resumeRequest); }

void Relay::Say(std::string_view line) {
  // One write of at most PIPE_BUF bytes reaches the pipe whole.
  const std::size_t size = std::min(line.size(), std::size_t{PIPE_BUF} - sayHeader);
  char message[PIPE_BUF];
  message[0] = sayRequest;
  const auto length = static_cast<std::uint16_t>(size);
  std::memcpy(message + 1, &length, sizeof length);
  std::memcpy(message + sayHeader, line.data(), size);
  (void)platform::RetryOnInterrupt(
      [&] { return ::write(requestWrite.Get(), message, sayHeader + size); });
}

void Relay::Flush(std::chrono::milliseconds bound) {
  // The requests are taken in order: the drain's report comes after the
  // lines said before it.
  SendByte(requestWrite, drainRequest);
  const auto deadline = platform::Monotonic() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Monotonic());
    pollfd polled = {done.Get(), POLLIN, 0};
    if (left.count() <= 0 || platform::RetryOnInterrupt([&] {
                               return ::poll(&polled, 1, static_cast<int>(left.count()));
                             }) <= 0 ||
        Take().Drained) {
      return;
    }
  }
}

Relay::Taken Relay::Take() {
  Taken taken;
  char reports[64];
  for (;;) {
    const ssize_t got =
        platform::RetryOnInterrupt([&] { return ::read(done.Get(), reports, sizeof reports); });
    if (got <= 0) {
      return taken;
    }
    const std::string_view read(reports, static_cast<std::size_t>(got));
    taken.Drained = taken.Drained || read.find(drainedReport) != std::string_view::npos;
    taken.Ended = taken.Ended || read.find(endedReport) != std::string_view::npos;
  }
}

void* Relay::Run(void* relay) {
  static_cast<Relay*>(relay)->Carry();
  return nullptr;
}

void Relay::Tell(char what) { SendByte(doneWrite, what); }

void Relay::WriteOut(std::size_t size) {
  // A failed write loses that part alone: the program is never held up by
  // a log that refuses.
  (void)platform::WriteAllToDescriptor(to, std::string_view(buffer.get(), size));
}

void Relay::Carry() {
  bool paused = false;
  for (;;) {
    pollfd polled[2] = {{requests.Get(), POLLIN, 0},
                        {paused || ended ? -1 : from.Get(), POLLIN, 0}};
    if (platform::RetryOnInterrupt([&] { return ::poll(polled, 2, -1); }) < 0) {
      return;
    }
    if (polled[0].revents != 0) {
      char what = 0;
      const ssize_t got =
          platform::RetryOnInterrupt([&] { return ::read(requests.Get(), &what, 1); });
      if (got <= 0) {
        return;  // the loop's end is gone
      }
      if (what == drainRequest) {
        Drain();
        paused = true;
        Tell(drainedReport);
      } else if (what == resumeRequest) {
        paused = false;
      } else if (what == sayRequest) {
        WriteSaid();
      }
      continue;
    }
    if (polled[1].revents == 0) {
      continue;
    }
    ssize_t got =
        platform::RetryOnInterrupt([&] { return ::read(from.Get(), buffer.get(), bufferSize); });
    if (got < 0 && errno == EAGAIN) {
      continue;
    }
    if (got <= 0) {
      ended = true;
      Tell(endedReport);
      continue;
    }
    auto size = static_cast<std::size_t>(got);
    if (size < gatherBelow) {
      platform::SleepFor(gatherMs);
      got = platform::RetryOnInterrupt(
          [&] { return ::read(from.Get(), buffer.get() + size, bufferSize - size); });
      if (got > 0) {
        size += static_cast<std::size_t>(got);
      }
    }
    WriteOut(size);
  }
}

void Relay::WriteSaid() {
  std::uint16_t length = 0;
  char line[PIPE_BUF];
  // The message came in one write: the rest of it is there.
  if (platform::RetryOnInterrupt([&] { return ::read(requests.Get(), &length, sizeof length); }) !=
          sizeof length ||
      length > sizeof line || platform::RetryOnInterrupt([&] {
                                return ::read(requests.Get(), line, length);
                              }) != static_cast<ssize_t>(length)) {
    return;
  }
  (void)platform::WriteAllToDescriptor(to, std::string_view(line, length));
}

void Relay::Drain() {
  int pending = 0;
  if (ended || ::ioctl(from.Get(), FIONREAD, &pending) != 0) {
    return;
  }
  while (pending > 0) {
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(pending), bufferSize);
    const ssize_t got =
        platform::RetryOnInterrupt([&] { return ::read(from.Get(), buffer.get(), wanted); });
    if (got <= 0) {
      return;
    }
    WriteOut(static_cast<std::size_t>(got));
    pending -= static_cast<int>(got);
  }
}

}  // namespace entry::svcrun
