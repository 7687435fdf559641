// The relay carries the program's output from its pipe to descriptor 1 (the
// log) on a thread of its own. A write to a regular file or to a FIFO whose
// reader stopped cannot be interrupted: done by the watcher's loop, it would
// keep signals, the program's end and requests waiting. The program then
// blocks on the full pipe, as it would on a slow disk, and the loop goes on.
#pragma once

#include <pthread.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace entry::svcrun {

class Relay {
 public:
  // Start takes the pipe's read end and starts the thread, which first
  // makes the pipe as large as the system lets it be
  // (/proc/sys/fs/pipe-max-size, 1 MiB at most), and whose signal mask is
  // the caller's, carrying to descriptor to
  // (the log on 1, which a reopen replaces under the same number). Start
  // it after every change to the process that is per thread (IDs,
  // capabilities, nice). A failure is the system text alone. Pages of the
  // buffer that a burst filled are given back once the pipe has been idle
  // a second. A drain to a line end waits at most lineEndWait for the end
  // of a line whose start is written already.
  [[nodiscard]] static svcstart::platform::Result<std::unique_ptr<Relay>> Start(
      svcstart::platform::File from, int to = 1,
      std::chrono::milliseconds lineEndWait = std::chrono::milliseconds(500));
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // ~Relay ends the thread and waits for it: after the write under way,
  // however long that takes. (The watcher ends without it.)
  ~Relay();

  // Done is readable once a drain has finished or the pipe has ended (every
  // writer closed it): for the loop to poll.
  [[nodiscard]] int Done() const { return done.Get(); }

  // RequestDrain has the thread write to its descriptor everything the pipe
  // holds at this moment (and what it holds in hand), then make Done
  // readable and carry nothing more until Resume: the log can then be
  // reopened between the two with nothing written to either file out of
  // order. With lineEnd, a line the pipe holds only the start of (its
  // writer is still writing it) is held back and written whole after
  // Resume, so that it lands in one log; a line whose start is written
  // already gets its end written before Done, if the writer writes it
  // within lineEndWait. Ask for the next drain once Take has seen this one
  // finish.
  void RequestDrain(bool lineEnd = false);

  // Take reads what Done holds: whether a drain has finished since the last
  // Take, and whether the pipe has ended.
  struct Taken {
    bool Drained = false;
    bool Ended = false;
  };
  [[nodiscard]] Taken Take();

  // Resume lets the thread carry on after a drain.
  void Resume();

  // Say has the thread write line (up to PIPE_BUF less a few bytes; what is
  // longer is cut) to its descriptor before it goes on: the watcher's own
  // lines, which the loop must not write itself, since the log may take no
  // writes. Call it between a drain and Resume, when the thread reads its
  // requests at once.
  void Say(std::string_view line);

  // Flush waits, at most for bound, until the thread has written every line
  // said before: for the process's end, which would lose them. It returns
  // whether they were written.
  bool Flush(std::chrono::milliseconds bound);

  // ResidentBytes is how much of the buffer has pages in memory now.
  [[nodiscard]] std::size_t ResidentBytes() const;

 private:
  Relay() = default;
  static void* Run(void* relay);
  void Carry();
  void Drain(bool lineEnd);
  void WriteSaid();
  void WriteOut(std::size_t size);
  // MoreBefore waits until the pipe holds more, at most until deadline (on
  // the monotonic clock), and gives how much it holds then: 0 at the
  // deadline or the pipe's end.
  int MoreBefore(std::chrono::nanoseconds deadline);
  void Tell(char what);
  void GiveBack();

  struct Unmap {
    void operator()(char* mapped) const;
  };

  svcstart::platform::File from;
  svcstart::platform::File requests;      // the thread's end
  svcstart::platform::File requestWrite;  // the loop's end
  svcstart::platform::File done;          // the loop's end
  svcstart::platform::File doneWrite;     // the thread's end
  std::unique_ptr<char, Unmap> buffer;
  std::size_t held = 0;     // a line's start at buffer's start, kept by a drain
  std::size_t touched = 0;  // how far reads have filled buffer since it gave pages back
  int to = 1;
  std::chrono::milliseconds lineEndWait{};
  bool lineOpen = false;  // the last byte written to the log is not a line end
  bool ended = false;
  pthread_t thread{};
  bool running = false;
};

}  // namespace entry::svcrun
