// The watcher's parts in process: the relay's drain and its order, the
// loop's timers and sources, and the role of each signal. Nothing here
// changes this process's state: the relay writes to a descriptor the test
// owns, and its thread ends with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "svcrun/loop.h"
#include "svcrun/relay.h"
#include "svcrun/signals.h"
#include "svcrun/spawn.h"

namespace {

using entry::svcrun::Relay;
using svcstart::platform::File;
using Clock = std::chrono::steady_clock;

File Memory() { return File(::memfd_create("relay-output", MFD_CLOEXEC)); }

std::string Contents(const File& file) {
  std::string all;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(file.Get(), buffer, sizeof buffer, at);
    if (got <= 0) {
      return all;
    }
    all.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

bool WriteAll(const File& to, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t put = ::write(to.Get(), data.data() + at, data.size() - at);
    if (put <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(put);
  }
  return true;
}

// TakeWithin waits up to wait for Done and takes what it says.
Relay::Taken TakeWithin(Relay& relay, std::chrono::seconds wait) {
  Relay::Taken all;
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline && !all.Drained && !all.Ended) {
    pollfd done{relay.Done(), POLLIN, 0};
    (void)::poll(&done, 1, 100);
    const Relay::Taken taken = relay.Take();
    all.Drained = all.Drained || taken.Drained;
    all.Ended = all.Ended || taken.Ended;
  }
  return all;
}

bool ContentsWithin(const File& file, const std::string& want, std::chrono::seconds wait) {
  const auto deadline = Clock::now() + wait;
  while (Contents(file) != want) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Lines(char letter, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::string(1, letter) + " " + std::to_string(i) + "\n";
  }
  return text;
}

// Relayed is a relay from a pipe (writer its write end) to a memory file.
struct Relayed {
  File out;
  File writer;
  std::unique_ptr<Relay> relay;

  void Start(std::chrono::milliseconds lineEndWait = std::chrono::milliseconds(500)) {
    out = Memory();
    ASSERT_TRUE(out.IsOpen());
    auto pipe = svcstart::platform::MakePipe();
    ASSERT_TRUE(pipe.has_value());
    writer = std::move(pipe->Write);
    auto started = Relay::Start(std::move(pipe->Read), out.Get(), lineEndWait);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    relay = std::move(*started);
  }
};

// Catches a drain that reports before it has written what the pipe held,
// or a relay that carries on before Resume (output written then would
// land in the log that is about to be replaced), or a line said that is
// lost.
TEST(SvcrunRelay, ADrainWritesWhatThePipeHeldThenWaitsForResume) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  // A first drain of the empty pipe holds the relay: what is written now
  // stays in the pipe (half its size, so that the writes do not block)
  // until the next drain.
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  const int size = ::fcntl(writer.Get(), F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  std::string before;
  for (int line = 0; before.size() + 16 < static_cast<std::size_t>(size) / 2; ++line) {
    before += "a " + std::to_string(line) + "\n";
  }
  ASSERT_TRUE(WriteAll(writer, before));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Contents(out), "") << "carried on before Resume";
  relay.RequestDrain();
  EXPECT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  EXPECT_EQ(Contents(out), before);

  // The watcher's own line, said while the relay is held, comes next.
  const std::string said = "Err: the line the watcher says\n";
  relay.Say(said);
  EXPECT_TRUE(ContentsWithin(out, before + said, std::chrono::seconds(20)));
  const std::string after = Lines('b', 1000);
  ASSERT_TRUE(WriteAll(writer, after));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Contents(out), before + said) << "carried on before Resume";
  relay.Resume();
  EXPECT_TRUE(ContentsWithin(out, before + said + after, std::chrono::seconds(20)));

  writer.Close();
  EXPECT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Ended);
}

// Catches a line cut in two by a rotation's drain: the start of a line
// whose writer is still writing it belongs to the log its end goes to,
// the next one, after Resume; a drain that takes all still writes it.
TEST(SvcrunRelay, ADrainToALineEndKeepsAPartLineForTheNextLog) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  ASSERT_TRUE(WriteAll(writer, "whole 1\nwhole 2\npart"));
  relay.RequestDrain(true);
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  EXPECT_EQ(Contents(out), "whole 1\nwhole 2\n");
  // The log reopened under the same number, as a rotation does.
  const File next = Memory();
  ASSERT_TRUE(next.IsOpen());
  ASSERT_EQ(::dup3(next.Get(), out.Get(), O_CLOEXEC), out.Get());
  relay.Resume();
  ASSERT_TRUE(WriteAll(writer, " of a line\nand the next\n"));
  EXPECT_TRUE(ContentsWithin(next, "part of a line\nand the next\n", std::chrono::seconds(20)))
      << "got \"" << Contents(next) << "\"";

  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  ASSERT_TRUE(WriteAll(writer, "no line end"));
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  EXPECT_EQ(Contents(next), "part of a line\nand the next\nno line end");
}

// Catches a line cut in two by a rotation's drain when the log holds its
// start already (a read before the request took it, and its writer has
// not yet written the rest), and a drain that writes a line's start when
// that is all the pipe holds past the log's last line end.
TEST(SvcrunRelay, ADrainToALineEndEndsALineTheLogHoldsTheStartOf) {
  Relayed relayed;
  // A wait for the line's end that only a hang exceeds.
  ASSERT_NO_FATAL_FAILURE(relayed.Start(std::chrono::seconds(60)));
  File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  ASSERT_TRUE(WriteAll(writer, "whole\npart"));
  ASSERT_TRUE(ContentsWithin(out, "whole\npart", std::chrono::seconds(20)));
  relay.RequestDrain(true);
  // The rest comes once the drain has had time to find the pipe empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WriteAll(writer, " of a line\nnext"));
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(60)).Drained);
  EXPECT_EQ(Contents(out), "whole\npart of a line\n");
  const File next = Memory();
  ASSERT_TRUE(next.IsOpen());
  ASSERT_EQ(::dup3(next.Get(), out.Get(), O_CLOEXEC), out.Get());
  relay.Resume();
  ASSERT_TRUE(WriteAll(writer, " line\n"));
  EXPECT_TRUE(ContentsWithin(next, "next line\n", std::chrono::seconds(20)))
      << "got \"" << Contents(next) << "\"";

  // Held, the relay leaves in the pipe a line's start without its end.
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  ASSERT_TRUE(WriteAll(writer, "only a start"));
  relay.RequestDrain(true);
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(60)).Drained);
  EXPECT_EQ(Contents(next), "next line\n");
  const File third = Memory();
  ASSERT_TRUE(third.IsOpen());
  ASSERT_EQ(::dup3(third.Get(), out.Get(), O_CLOEXEC), out.Get());
  relay.Resume();
  ASSERT_TRUE(WriteAll(writer, " of a line\n"));
  EXPECT_TRUE(ContentsWithin(third, "only a start of a line\n", std::chrono::seconds(20)))
      << "got \"" << Contents(third) << "\"";
}

// Catches a drain that takes the log's last line as open after a line of
// the watcher's own closed it: it would write the start of the program's
// next line to the old log and wait there for its end.
TEST(SvcrunRelay, ALineSaidClosesTheLogsLastLine) {
  Relayed relayed;
  // A wait for a line's end that only a hang exceeds.
  ASSERT_NO_FATAL_FAILURE(relayed.Start(std::chrono::seconds(60)));
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  ASSERT_TRUE(WriteAll(writer, "partial"));
  ASSERT_TRUE(ContentsWithin(out, "partial", std::chrono::seconds(20)));
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  relay.Say(" Exit: status 3\n");
  ASSERT_TRUE(ContentsWithin(out, "partial Exit: status 3\n", std::chrono::seconds(20)));
  ASSERT_TRUE(WriteAll(writer, "start"));
  relay.RequestDrain(true);
  const auto asked = Clock::now();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(60)).Drained);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(30)) << "the drain waited for a line's end";
  EXPECT_EQ(Contents(out), "partial Exit: status 3\n");
  const File next = Memory();
  ASSERT_TRUE(next.IsOpen());
  ASSERT_EQ(::dup3(next.Get(), out.Get(), O_CLOEXEC), out.Get());
  relay.Resume();
  ASSERT_TRUE(WriteAll(writer, " of a line\n"));
  EXPECT_TRUE(ContentsWithin(next, "start of a line\n", std::chrono::seconds(20)))
      << "got \"" << Contents(next) << "\"";
}

// Catches a drain held for good by a line that stays open, such as a
// prompt: it waits for the line's end a bounded time only.
TEST(SvcrunRelay, ADrainToALineEndEndsWhileALineStaysOpen) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  ASSERT_TRUE(WriteAll(writer, "name: "));
  ASSERT_TRUE(ContentsWithin(out, "name: ", std::chrono::seconds(20)));
  relay.RequestDrain(true);
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  relay.Resume();
  ASSERT_TRUE(WriteAll(writer, "given\n"));
  EXPECT_TRUE(ContentsWithin(out, "name: given\n", std::chrono::seconds(20)));
}

// Catches lines said that are not yet written when Flush returns (the
// process ends next, and they would be lost), whether the relay is held
// by a drain or carrying.
TEST(SvcrunRelay, FlushReturnsOnceEveryLineSaidIsWritten) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  Relay& relay = *relayed.relay;

  std::string said;
  for (int line = 0; line < 200; ++line) {
    said += "Restart in 1 s (restart " + std::to_string(line) + ")\n";
    relay.Say("Restart in 1 s (restart " + std::to_string(line) + ")\n");
  }
  ASSERT_TRUE(relay.Flush(std::chrono::seconds(20)));
  EXPECT_EQ(Contents(out), said);
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  relay.Say("Exit: status 0\n");
  ASSERT_TRUE(relay.Flush(std::chrono::seconds(20)));
  EXPECT_EQ(Contents(out), said + "Exit: status 0\n");
}

// Catches a byte lost, doubled or moved: short lines that the relay
// gathers, pieces larger than its buffer, and drains in between.
TEST(SvcrunRelay, EveryByteArrivesOnceAndInOrderAcrossDrains) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;

  std::string sent;
  for (int piece = 0; piece < 400; ++piece) {
    sent += piece % 50 == 0 ? std::string(300000, static_cast<char>('A' + piece % 26)) + "\n"
                            : "piece " + std::to_string(piece) + "\n";
  }
  std::thread write([&] {
    std::size_t at = 0;
    for (int piece = 0; piece < 400; ++piece) {
      const std::size_t end = sent.find('\n', at) + 1;
      EXPECT_TRUE(WriteAll(writer, sent.substr(at, end - at)));
      at = end;
      if (piece % 7 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    writer.Close();
  });
  bool ended = false;
  for (int drain = 0; drain < 2000 && !ended; ++drain) {
    relay.RequestDrain();
    const Relay::Taken taken = TakeWithin(relay, std::chrono::seconds(20));
    ASSERT_TRUE(taken.Drained || taken.Ended);
    ended = taken.Ended;
    relay.Resume();
    // Carrying as usual in between, short lines gathered.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  write.join();
  EXPECT_TRUE(ContentsWithin(out, sent, std::chrono::seconds(20)))
      << "got " << Contents(out).size() << " bytes of " << sent.size();
}

// ResidentWithin waits until at most kb of the relay's buffer is in memory.
bool ResidentWithin(const Relay& relay, std::size_t kb, std::chrono::seconds wait) {
  const auto deadline = Clock::now() + wait;
  while (relay.ResidentBytes() > kb * 1024) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

off_t SizeOf(const File& file) {
  struct stat status {};
  return ::fstat(file.Get(), &status) == 0 ? status.st_size : -1;
}

// Catches a relay that keeps the pages of a burst: read in one piece, 512
// KiB would stay private memory of the watcher's for as long as it runs.
TEST(SvcrunRelay, AfterABurstTheBufferGivesItsPagesBack) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;
  const std::string burst = Lines('b', 60000).substr(0, std::size_t{512} * 1024 - 1) + "\n";

  // Held by a drain, the relay reads the burst whole once it resumes. The
  // thread has made the pipe larger before it serves a request.
  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  ASSERT_GE(::fcntl(writer.Get(), F_GETPIPE_SZ), static_cast<int>(burst.size()))
      << "the relay's pipe holds less than the burst";
  ASSERT_TRUE(WriteAll(writer, burst));
  relay.Resume();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (SizeOf(out) < static_cast<off_t>(burst.size()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(SizeOf(out), static_cast<off_t>(burst.size()));
  EXPECT_TRUE(ResidentWithin(relay, 0, std::chrono::seconds(20)))
      << relay.ResidentBytes() << " bytes of the buffer in memory";
  EXPECT_EQ(Contents(out), burst);
}

// Catches pages given back under the start of a line that a drain held
// back: the line would reach the next log as zeros.
TEST(SvcrunRelay, PagesGivenBackKeepTheLineADrainHeld) {
  Relayed relayed;
  ASSERT_NO_FATAL_FAILURE(relayed.Start());
  const File& out = relayed.out;
  File& writer = relayed.writer;
  Relay& relay = *relayed.relay;
  const std::string whole = std::string(std::size_t{300} * 1024, 'w') + "\n";
  const std::string start = std::string(std::size_t{100} * 1024, 'p');

  relay.RequestDrain();
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  ASSERT_GE(::fcntl(writer.Get(), F_GETPIPE_SZ), static_cast<int>(whole.size() + start.size()))
      << "the relay's pipe holds less than the test writes";
  ASSERT_TRUE(WriteAll(writer, whole) && WriteAll(writer, start));
  relay.Resume();
  relay.RequestDrain(true);
  ASSERT_TRUE(TakeWithin(relay, std::chrono::seconds(20)).Drained);
  // The drain read all 400 KiB; once idle, all but the line's start go.
  EXPECT_TRUE(ResidentWithin(relay, 104, std::chrono::seconds(20)))
      << relay.ResidentBytes() << " bytes of the buffer in memory";
  ASSERT_TRUE(WriteAll(writer, "p end\n"));
  relay.Resume();
  EXPECT_TRUE(ContentsWithin(out, whole + start + "p end\n", std::chrono::seconds(20)))
      << "got " << Contents(out).size() << " bytes";
}

// Catches a timer run early, out of order or after Cancel, and a source
// served after Forget.
TEST(SvcrunLoop, TimersRunOnceInOrderAndForgottenSourcesRest) {
  struct Seen {
    std::vector<int> order;
    int reads = 0;
    File readEnd;
    entry::svcrun::Loop* loop = nullptr;
    void Timer(std::uint64_t value) { order.push_back(static_cast<int>(value)); }
    void Read() {
      char byte = 0;
      if (::read(readEnd.Get(), &byte, 1) == 1) {
        ++reads;
      }
      loop->Forget(readEnd.Get());
    }
  } seen;
  entry::svcrun::Loop loop;
  seen.loop = &loop;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  seen.readEnd = File(ends[0]);
  const File writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.Get(), "xy", 2), 2);
  loop.Watch(seen.readEnd.Get(), entry::svcrun::Serve<&Seen::Read>(&seen));
  const auto began = Clock::now();
  (void)loop.After(std::chrono::milliseconds(60), entry::svcrun::Serve<&Seen::Timer>(&seen, 2));
  (void)loop.After(std::chrono::milliseconds(20), entry::svcrun::Serve<&Seen::Timer>(&seen, 1));
  const auto dropped =
      loop.After(std::chrono::milliseconds(40), entry::svcrun::Serve<&Seen::Timer>(&seen, 9));
  loop.Cancel(dropped);
  while (seen.order.size() < 2 && Clock::now() - began < std::chrono::seconds(20)) {
    ASSERT_TRUE(loop.RunOnce().has_value());
  }
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(60));
  EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen.reads, 1) << "a forgotten source was served again";
}

// Catches a signal given the wrong role: each row's role differs from the
// next kind's.
TEST(SvcrunSignals, EachSignalHasItsRole) {
  using svcstart::platform::RoleOf;
  using svcstart::platform::SignalRole;
  const struct {
    int signal;
    int code;
    SignalRole role;
  } rows[] = {
      {SIGTERM, SI_USER, SignalRole::PassOn},
      {SIGQUIT, SI_USER, SignalRole::PassOn},
      {SIGPWR, SI_USER, SignalRole::PassOn},
      {SIGRTMIN, SI_QUEUE, SignalRole::PassOn},
      {SIGRTMAX, SI_USER, SignalRole::PassOn},
      {SIGSEGV, SI_USER, SignalRole::PassOn},
      {SIGSEGV, SI_TKILL, SignalRole::Ignore},
      {SIGBUS, SI_QUEUE, SignalRole::PassOn},
      {SIGFPE, 1 /* FPE_INTDIV: the kernel's own */, SignalRole::Ignore},
      {svcstart::platform::RotateSignal(), SI_USER, SignalRole::Rotate},
      {svcstart::platform::KillSignal(), SI_USER, SignalRole::Kill},
      {SIGCHLD, SI_KERNEL, SignalRole::Reap},
      {SIGTSTP, SI_KERNEL, SignalRole::Stop},
      {SIGTTOU, SI_USER, SignalRole::Stop},
      {SIGCONT, SI_USER, SignalRole::Continue},
      {SIGPIPE, SI_USER, SignalRole::Ignore},
      {SIGXFSZ, SI_KERNEL, SignalRole::Ignore},
      {SIGURG, SI_USER, SignalRole::Ignore},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RoleOf({.Number = row.signal, .Code = row.code}), row.role)
        << "signal " << row.signal << ", code " << row.code;
  }
}

}  // namespace
