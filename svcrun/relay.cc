#include "svcrun/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/signal.h"
#include "svcrun/spawn.h"
#include "svcrun/texts.h"

namespace entry::svcrun {

namespace {

namespace platform = svcstart::platform;

// Read in pieces as large as the pipe: one write of the log per piece (the
// mapping is filled on demand, so pages are touched only as far as reads
// fill them).
constexpr std::size_t bufferSize = std::size_t{1024} * 1024;
// A buffer touched beyond this much, then idle this long, gives its pages
// back: after a burst they would otherwise stay private memory of the
// watcher's for good, while a program writing line by line keeps the few
// it uses.
constexpr std::size_t keepTouched = std::size_t{64} * 1024;
constexpr int idleMs = 1000;
// The pipe's size asked for, within what the system allows.
constexpr int pipeWanted = 1024 * 1024;
// A read this short is most likely one line of a program that writes line
// by line: the thread waits this long for more before it writes, so that a
// stream of short lines costs one write per gather instead of one each.
constexpr std::size_t gatherBelow = 4096;
constexpr int gatherMs = 2;

constexpr char drainRequest = 'd';
constexpr char lineDrainRequest = 'D';
constexpr char flushRequest = 'f';
constexpr char resumeRequest = 'r';
// A line to write: this byte, the length (a std::uint16_t), the bytes.
constexpr char sayRequest = 'l';
constexpr std::size_t sayHeader = 1 + sizeof(std::uint16_t);
constexpr char drainedReport = 'd';
constexpr char endedReport = 'e';
constexpr char flushedReport = 'f';
// Room left in the requests' pipe for the loop's one-byte requests: a line
// said while the thread is stuck on the log is dropped instead of holding
// the loop.
constexpr int requestsReserve = 4096;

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

std::size_t PageAligned(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

void SendByte(const platform::File& to, char what) {
  (void)platform::RetryOnInterrupt([&] { return ::write(to.Get(), &what, 1); });
}

}  // namespace

platform::Result<std::unique_ptr<Relay>> Relay::Start(platform::File from, int to,
                                                      std::chrono::milliseconds lineEndWait) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->from = std::move(from);
  relay->to = to;
  relay->lineEndWait = lineEndWait;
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
  void* const mapped =
      ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return platform::SystemError(errno);
  }
  relay->buffer.reset(static_cast<char*>(mapped));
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

void Relay::RequestDrain(bool lineEnd) {
  SendByte(requestWrite, lineEnd ? lineDrainRequest : drainRequest);
}

void Relay::Resume() { SendByte(requestWrite, resumeRequest); }

void Relay::Say(std::string_view line) {
  // One write of at most PIPE_BUF bytes reaches the pipe whole.
  const std::size_t size = std::min(line.size(), std::size_t{PIPE_BUF} - sayHeader);
  int queued = 0;
  const int room = ::fcntl(requestWrite.Get(), F_GETPIPE_SZ);
  if (::ioctl(requestWrite.Get(), FIONREAD, &queued) == 0 && room > 0 &&
      queued + static_cast<int>(sayHeader + size) > room - requestsReserve) {
    return;
  }
  char message[PIPE_BUF];
  message[0] = sayRequest;
  const auto length = static_cast<std::uint16_t>(size);
  std::memcpy(message + 1, &length, sizeof length);
  std::memcpy(message + sayHeader, line.data(), size);
  (void)platform::RetryOnInterrupt(
      [&] { return ::write(requestWrite.Get(), message, sayHeader + size); });
}

bool Relay::Flush(std::chrono::milliseconds bound) {
  SendByte(requestWrite, flushRequest);
  const auto deadline = platform::Monotonic() + bound;
  char reports[64];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Monotonic()).count();
    pollfd polled = {done.Get(), POLLIN, 0};
    if (left <= 0 || platform::RetryOnInterrupt(
                         [&] { return ::poll(&polled, 1, static_cast<int>(left)); }) <= 0) {
      return false;
    }
    const ssize_t got =
        platform::RetryOnInterrupt([&] { return ::read(done.Get(), reports, sizeof reports); });
    if (got > 0 && std::string_view(reports, static_cast<std::size_t>(got)).find(flushedReport) !=
                       std::string_view::npos) {
      return true;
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
  auto* const self = static_cast<Relay*>(relay);
  // A larger pipe lets the program write on while a write of the log is
  // under way; a failure leaves the default size, which works all the same.
  // Made here, not before the thread starts, the change is off the way of
  // a start that waits for the program's exec (some 10 us), and what the
  // program has written already stays in the pipe.
  const int size = std::min(pipeWanted, PipeMaxSize());
  if (size > 0) {
    (void)::fcntl(self->from.Get(), F_SETPIPE_SZ, size);
  }
  self->Carry();
  return nullptr;
}

void Relay::Unmap::operator()(char* mapped) const { (void)::munmap(mapped, bufferSize); }

std::size_t Relay::ResidentBytes() const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(bufferSize / page);
  if (::mincore(buffer.get(), bufferSize, pages.data()) != 0) {
    return 0;
  }
  return page * static_cast<std::size_t>(std::count_if(
                    pages.begin(), pages.end(), [](unsigned char in) { return (in & 1) != 0; }));
}

void Relay::Tell(char what) { SendByte(doneWrite, what); }

void Relay::GiveBack() {
  // What a drain held back stays; the pages after it read as zeros when
  // touched again, before a read fills them.
  const std::size_t kept = PageAligned(held);
  const std::size_t end = PageAligned(touched);
  if (end > kept) {
    (void)::madvise(buffer.get() + kept, end - kept, MADV_DONTNEED);
  }
  touched = held;
}

void Relay::WriteOut(std::size_t size) {
  // A failed write loses that part alone: the program is never held up by
  // a log that refuses.
  if (size == 0) {
    return;
  }
  (void)platform::WriteAllToDescriptor(to, std::string_view(buffer.get(), size));
  lineOpen = buffer.get()[size - 1] != '\n';
}

void Relay::Carry() {
  bool paused = false;
  for (;;) {
    pollfd polled[2] = {{requests.Get(), POLLIN, 0},
                        {paused || ended ? -1 : from.Get(), POLLIN, 0}};
    const int ready = platform::RetryOnInterrupt(
        [&] { return ::poll(polled, 2, touched > keepTouched ? idleMs : -1); });
    if (ready < 0) {
      return;
    }
    if (ready == 0) {
      GiveBack();
      continue;
    }
    if (polled[0].revents != 0) {
      char what = 0;
      const ssize_t got =
          platform::RetryOnInterrupt([&] { return ::read(requests.Get(), &what, 1); });
      if (got <= 0) {
        return;  // the loop's end is gone
      }
      if (what == drainRequest || what == lineDrainRequest) {
        Drain(what == lineDrainRequest);
        paused = true;
        Tell(drainedReport);
      } else if (what == resumeRequest) {
        paused = false;
        // The start of a line a drain held back: the rest follows.
        WriteOut(std::exchange(held, 0));
      } else if (what == sayRequest) {
        WriteSaid();
      } else if (what == flushRequest) {
        Tell(flushedReport);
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
    // A request that comes during the wait ends it: what was written after
    // it is not read as if it came before.
    pollfd request = {requests.Get(), POLLIN, 0};
    if (size < gatherBelow &&
        platform::RetryOnInterrupt([&] { return ::poll(&request, 1, gatherMs); }) == 0) {
      got = platform::RetryOnInterrupt(
          [&] { return ::read(from.Get(), buffer.get() + size, bufferSize - size); });
      if (got > 0) {
        size += static_cast<std::size_t>(got);
      }
    }
    touched = std::max(touched, size);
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
  // A line said ends with its line end: the log's last line is closed.
  lineOpen = false;
}

void Relay::Drain(bool lineEnd) {
  int pending = 0;
  if (ended || ::ioctl(from.Get(), FIONREAD, &pending) != 0) {
    pending = 0;
  }
  // What the pipe holds may end inside a line whose writer is still
  // writing it (a write larger than the pipe comes in pieces): with
  // lineEnd, that line's start is kept, for Resume to write. A line whose
  // start a read before the request has written already ends in this log:
  // the drain waits for its end, lineEndWait at most (a line left open
  // longer, such as a prompt, is cut).
  const auto deadline = platform::Monotonic() + lineEndWait;
  for (;;) {
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(pending), bufferSize - held);
    ssize_t got = 0;
    if (wanted > 0) {
      got = platform::RetryOnInterrupt(
          [&] { return ::read(from.Get(), buffer.get() + held, wanted); });
      if (got < 0) {
        got = 0;
      }
      pending = got == 0 ? 0 : pending - static_cast<int>(got);
    }
    std::size_t size = std::exchange(held, 0) + static_cast<std::size_t>(got);
    touched = std::max(touched, size);
    if (pending > 0 || !lineEnd) {
      WriteOut(size);
      if (pending > 0) {
        continue;
      }
      return;
    }
    const std::size_t last = std::string_view(buffer.get(), size).rfind('\n');
    if (last == std::string_view::npos && lineOpen) {
      // All of it is the rest of the log's last line, and its end is
      // still to come.
      WriteOut(size);
      pending = MoreBefore(deadline);
      if (pending > 0) {
        continue;
      }
      return;
    }
    const std::size_t cut = last == std::string_view::npos ? 0 : last + 1;
    held = size - cut;
    WriteOut(cut);
    if (held > 0) {
      std::memmove(buffer.get(), buffer.get() + cut, held);
    }
    return;
  }
}

int Relay::MoreBefore(std::chrono::nanoseconds deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Monotonic()).count();
  pollfd polled = {from.Get(), POLLIN, 0};
  int pending = 0;
  if (left <= 0 ||
      platform::RetryOnInterrupt([&] { return ::poll(&polled, 1, static_cast<int>(left)); }) <= 0 ||
      ::ioctl(from.Get(), FIONREAD, &pending) != 0) {
    return 0;
  }
  return pending;
}

}  // namespace entry::svcrun
