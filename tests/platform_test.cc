// Unit tests of the platform layer's pure parts: path text, error text, the
// full-write loop, the EINTR retry, the growing lookup buffer and the umask
// read unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/notify.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/umask.h"
#include "platform/users.h"
#include "platform/write.h"

namespace {

struct PathCase {
  const char* input;
  const char* clean;
  const char* dir;
};

// Catches lexical cleaning that resolves ".." wrongly, keeps empty or "."
// elements, or loses the root, and a directory part that is not cleaned.
TEST(Path, CleanAndDirTable) {
  const PathCase cases[] = {
      {"", ".", "."},
      {"service.pid", "service.pid", "."},
      {".", ".", "."},
      {"..", "..", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"/service.pid", "/service.pid", "/"},
      {"/home/orvik/rundir/service.pid", "/home/orvik/rundir/service.pid", "/home/orvik/rundir"},
      {"/home//orvik///rundir/", "/home/orvik/rundir", "/home/orvik/rundir"},
      {"/home/./orvik/./rundir/.", "/home/orvik/rundir", "/home/orvik/rundir"},
      {"/home/orvik/../x/service.pid", "/home/x/service.pid", "/home/x"},
      {"/../../etc/passwd", "/etc/passwd", "/etc"},
      {"/..", "/", "/"},
      {"../../a/b", "../../a/b", "../../a"},
      {"a/../../b", "../b", ".."},
      {"a/b/../..", ".", "a"},
      {"a/b/../../..", "..", "."},
      {"./a/./b/", "a/b", "a/b"},
      {"a//b", "a/b", "a"},
      {"abc/def/..", "abc", "abc/def"},
      {"/a/b/c/../../d", "/a/d", "/a"},
      {"...", "...", "."},
      {"/.../..a/", "/.../..a", "/.../..a"},
      {"rundir/", "rundir", "rundir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\"");
    EXPECT_EQ(svcstart::platform::Clean(c.input), c.clean);
    EXPECT_EQ(svcstart::platform::Dir(c.input), c.dir);
  }
}

// Catches a join that doubles or drops the separator or does not clean.
TEST(Path, JoinTable) {
  struct JoinCase {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const JoinCase cases[] = {
      {"/home/orvik/rundir", "service.pid", "/home/orvik/rundir/service.pid"},
      {"/home/orvik/rundir/", "service.pid", "/home/orvik/rundir/service.pid"},
      {"/", "service.pid", "/service.pid"},
      {".", "service.pid", "service.pid"},
      {"..", "service.pid", "../service.pid"},
      {"a/b/..", "service.pid", "a/service.pid"},
      {"", "service.pid", "service.pid"},
      {"/run", "", "/run"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(svcstart::platform::Join(c.dir, c.name), c.joined);
  }
}

// Catches error texts that keep the C library's capital, lower a whole
// abbreviation (a capital second letter keeps the first one), change
// anything past the first letter, or give an unknown errno without its
// number. Each text is judged against the C library's own, whatever its
// words.
TEST(ErrorText, LowersOnlyTheFirstLetterOfAWord) {
  EXPECT_EQ(svcstart::platform::SystemText(EPERM), "operation not permitted");
  for (const int errnum : {EPERM, ENOENT, ENOTDIR, ELOOP, EDOTDOT}) {
    const std::string text = svcstart::platform::SystemText(errnum);
    const std::string own = ::strerrordesc_np(errnum);
    SCOPED_TRACE(own);
    ASSERT_GE(own.size(), 2U);
    ASSERT_EQ(text.size(), own.size());
    EXPECT_EQ(text.substr(1), own.substr(1));
    const bool word = std::isupper(static_cast<unsigned char>(own[0])) != 0 &&
                      std::islower(static_cast<unsigned char>(own[1])) != 0;
    EXPECT_EQ(text[0], word ? std::tolower(static_cast<unsigned char>(own[0])) : own[0]);
  }
  EXPECT_EQ(svcstart::platform::SystemText(-1), "errno -1");
  EXPECT_EQ(svcstart::platform::SystemText(100000), "errno 100000");
}

// Catches a forked child of the process that took the channel's end which
// sends on it (its Ready or error heard before the process's own) or closes
// it: the one message must come from the taker. The taker runs in a child
// of the test, since taking changes the process.
TEST(Channel, OnlyTheProcessThatTookItsEndSends) {
  auto channel = svcstart::platform::OpenChannel();
  ASSERT_TRUE(channel.has_value()) << channel.error().Message();
  const pid_t taker = ::fork();
  if (taker == 0) {
    channel->First.Close();
    (void)::setenv("CHANNEL_TEST_END", std::to_string(channel->Detached.Get()).c_str(), 1);
    svcstart::platform::TakeChannel("CHANNEL_TEST_END");
    (void)channel->Detached.Release();
    const pid_t worker = ::fork();
    if (worker == 0) {
      svcstart::platform::SendError(svcstart::platform::Error("worker"));
      svcstart::platform::SendReady();
      ::_exit(0);
    }
    int status = 0;
    (void)::waitpid(worker, &status, 0);
    svcstart::platform::SendError(svcstart::platform::Error("taker"));
    ::_exit(0);
  }
  channel->Detached.Close();
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  std::vector<std::string> heard;
  char buffer[256];
  for (ssize_t got = 0;
       (got = ::recv(channel->First.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    const auto decoded =
        svcstart::platform::DecodeMessage(std::string_view(buffer, static_cast<std::size_t>(got)));
    heard.push_back(!decoded.has_value() ? "?"
                    : decoded->Outcome == svcstart::platform::Heard::Kind::Ready
                        ? "ready"
                        : decoded->Failure.Message());
  }
  EXPECT_EQ(heard, std::vector<std::string>{"taker"});
}

// Catches a Ready without a Start before it that sends no datagram, leaves
// NOTIFY_SOCKET to the process's children, or sends twice. It runs in a
// child of the test, since it changes the environment.
TEST(Notify, ReadyWithoutStartTakesTheVariableAtItsCall) {
  const std::string name = "@svcstart-notify-test-" + std::to_string(::getpid());
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size() - 1, 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), length), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const bool first = svcstart::platform::NotifyReady().has_value();
    const bool gone = std::getenv("NOTIFY_SOCKET") == nullptr;
    const bool second = svcstart::platform::NotifyReady().has_value();
    ::_exit(first && gone && second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> heard;
  char buffer[256];
  for (ssize_t got = 0; (got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    heard.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  ::close(socket);
  EXPECT_EQ(heard, std::vector<std::string>{"READY=1\nMAINPID=" + std::to_string(child)});
}

// Catches the wrong shape of a file error: operation, space, path, colon.
// Catches a value taken from a line that does not begin with the key, from
// a line cut off at the end of what was read, or with its blanks kept.
TEST(StatusValue, IsTheValueOfTheWholeLineThatBeginsWithTheKey) {
  struct Case {
    std::string_view status;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"SigIgn:\t0000000000001000\nSigCgt:\t0\n", "0000000000001000"},
      {"Name:\tSigIgn: 1\nSigIgn:  \t 2\n", "2"},
      {"Name:\tx\nXSigIgn:\t1\nSigIgnd:\t3\nSigIgn:\t4\n", "4"},
      {"Name:\tx\nSigIgn:\t12", std::nullopt},
      {"Name:\tx\nSigCgt:\t1\n", std::nullopt},
      {"SigIgn:\n", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svcstart::platform::StatusValue(c.status, "SigIgn:"), c.value) << c.status;
  }
}

TEST(ErrorText, FileErrorShape) {
  EXPECT_EQ(svcstart::platform::FileError("chown", "/home/orvik/rundir", EPERM).error().Message(),
            "chown /home/orvik/rundir: operation not permitted");
  EXPECT_EQ(svcstart::platform::FileError("write", "/p", "unexpected EOF").error().Message(),
            "write /p: unexpected EOF");
}

// A scripted write: each step stores at most `store` bytes, or fails with
// `error`, or stores nothing.
struct ScriptedWriter {
  struct Step {
    long store;
    int error;
  };
  explicit ScriptedWriter(std::vector<Step> steps) : steps(std::move(steps)) {}

  std::vector<Step> steps;
  std::size_t next = 0;
  std::string stored;
  int calls = 0;

  long operator()(int /*fd*/, const char* data, std::size_t size) {
    ++calls;
    const Step step = next < steps.size() ? steps[next++] : Step{static_cast<long>(size), 0};
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    const std::size_t n = std::min(size, static_cast<std::size_t>(step.store));
    stored.append(data, n);
    return static_cast<long>(n);
  }
};

// Catches a write loop that stops after a short write or gives up on EINTR.
TEST(WriteAllWith, GoesOnAfterShortWritesAndInterrupts) {
  ScriptedWriter writer({{1, 0}, {0, EINTR}, {2, 0}, {0, EINTR}, {0, EINTR}, {100, 0}});
  auto result = svcstart::platform::WriteAllWith(std::ref(writer), 7, "1234567");
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(writer.stored, "1234567");
  EXPECT_EQ(writer.calls, 6);
}

// Catches a loop that spins forever, or reports success, on a write that
// stores nothing; and one that hides the system's error.
TEST(WriteAllWith, ReportsNothingStoredAndErrors) {
  ScriptedWriter zero({{3, 0}, {0, 0}});
  auto eof = svcstart::platform::WriteAllWith(std::ref(zero), 7, "12345");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Message(), "unexpected EOF");
  EXPECT_EQ(zero.stored, "123");

  ScriptedWriter full({{0, ENOSPC}});
  auto nospace = svcstart::platform::WriteAllWith(std::ref(full), 7, "12345");
  ASSERT_FALSE(nospace.has_value());
  EXPECT_EQ(nospace.error().Message(), "no space left on device");
}

// Catches a file write whose message lacks the path, on a real descriptor.
TEST(WriteAllToFile, NamesThePathOnFailure) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const svcstart::platform::File readOnly(fd);
  auto result = svcstart::platform::WriteAllToFile(readOnly, "/some/service.pid", "42");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write /some/service.pid: bad file descriptor");
}

// Catches a retry that gives up after one EINTR or retries other errors.
TEST(Retry, RepeatsOnlyInterruptedCalls) {
  int calls = 0;
  const int result = svcstart::platform::RetryOnInterrupt([&] {
    ++calls;
    errno = calls <= 2 ? EINTR : 0;
    return calls <= 2 ? -1 : 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_EQ(svcstart::platform::RetryOnInterrupt([&] {
              ++calls;
              errno = EACCES;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
}

// Catches a lookup that gives up on ERANGE instead of growing its buffer.
TEST(LookupWithGrowth, DoublesUntilTheEntryFits) {
  svcstart::platform::LookupBuffer buffer(16);
  std::vector<std::size_t> sizes;
  const int rc = svcstart::platform::LookupWithGrowth(buffer, [&](char*, std::size_t size) {
    sizes.push_back(size);
    return size < 100 ? ERANGE : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 32, 64, 128}));
}

// Catches a lookup that retries a real failure, or grows without bound.
TEST(LookupWithGrowth, StopsOnOtherErrorsAndAtTheLimit) {
  svcstart::platform::LookupBuffer buffer(16);
  int calls = 0;
  EXPECT_EQ(svcstart::platform::LookupWithGrowth(buffer,
                                                 [&](char*, std::size_t) {
                                                   ++calls;
                                                   return EIO;
                                                 }),
            EIO);
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_EQ(svcstart::platform::LookupWithGrowth(
                buffer,
                [&](char*, std::size_t) {
                  ++calls;
                  return ERANGE;
                },
                64),
            ERANGE);
  EXPECT_EQ(calls, 3);  // 16, 32, 64
  EXPECT_EQ(buffer.Size(), 64U);
}

// Catches a start line with unpadded fields, a 12-hour clock, or a doubled
// or missing line end.
TEST(LogLine, Format) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 15;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(svcstart::platform::FormatLogLine(t, "Start\n"), "2026/01/02 15:04:05 Start\n");
  EXPECT_EQ(svcstart::platform::FormatLogLine(t, "Start"), "2026/01/02 15:04:05 Start\n");
  t.tm_year = 999 - 1900;
  t.tm_hour = 0;
  EXPECT_EQ(svcstart::platform::FormatLogLine(t, ""), "0999/01/02 00:04:05 \n");
}

// Catches a File that leaks the descriptor it held when another is moved
// onto it, or that closes the one moved in.
TEST(File, MoveOntoAnotherClosesTheOneItHeld) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  svcstart::platform::File a(first);
  svcstart::platform::File b(second);
  a = std::move(b);
  EXPECT_EQ(::fcntl(first, F_GETFD), -1) << "the replaced descriptor is still open";
  EXPECT_EQ(a.Get(), second);
  EXPECT_GE(::fcntl(second, F_GETFD), 0);
  EXPECT_FALSE(b.IsOpen());  // NOLINT(bugprone-use-after-move): checking the moved-from state
}

// Catches a File that closes twice or leaks on move.
TEST(File, OwnsExactlyOnce) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  svcstart::platform::File a(fd);
  svcstart::platform::File b(std::move(a));
  EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): checking the moved-from state
  EXPECT_EQ(b.Get(), fd);
  b.Close();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace {

// Catches a file reopened without waiting that keeps O_NONBLOCK (the log's
// copies on 1 and 2 would carry it into the service), and a mode that loses
// O_APPEND or opens for reading: a file made by the open, and one it finds.
TEST(Open, DescriptorsWaitAsAnyOther) {
  char dir[] = "/tmp/svcstart-open.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/service.log";
  const svcstart::platform::Owner self{::getuid(), ::getgid(), "self"};
  for (const auto mode : {svcstart::platform::OpenMode::WriteRegular,
                          svcstart::platform::OpenMode::AppendRegularOrFifo}) {
    for (const bool existing : {false, true}) {
      const bool append = mode == svcstart::platform::OpenMode::AppendRegularOrFifo;
      SCOPED_TRACE(std::string(append ? "append" : "write") + (existing ? ", found" : ", made"));
      auto file = svcstart::platform::Open(path, mode, 0640, self);
      ASSERT_TRUE(file.has_value()) << file.error().Message();
      const int flags = ::fcntl(file->Get(), F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
      EXPECT_EQ(flags & O_NONBLOCK, 0);
      EXPECT_EQ((flags & O_APPEND) != 0, append);
      if (existing) {
        ::unlink(path.c_str());
      }
    }
  }
  ::rmdir(dir);
}

// Catches a pid file that mixes two writers' digits: B opens (emptying the
// file) before A writes its longer number; B's shorter number must not
// leave A's tail behind.
TEST(ReplaceContents, LeavesOnlyTheLastWritersData) {
  char dir[] = "/tmp/svcstart-replace.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/service.pid";
  const svcstart::platform::Owner self{::getuid(), ::getgid(), "self"};
  auto b = svcstart::platform::Open(path, svcstart::platform::OpenMode::WriteRegular, 0640, self);
  auto a = svcstart::platform::Open(path, svcstart::platform::OpenMode::WriteRegular, 0640, self);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(svcstart::platform::ReplaceContents(*a, path, "12345").has_value());
  a->Close();  // releases A's lock
  ASSERT_TRUE(svcstart::platform::ReplaceContents(*b, path, "67").has_value());
  b->Close();

  char content[16] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ssize_t n = ::read(fd, content, sizeof content);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  EXPECT_EQ(std::string(content, n > 0 ? static_cast<std::size_t>(n) : 0), "67");
}

// Catches a mask taken from a line that only looks like the "Umask:" line,
// from a line cut off, or read in another base than octal.
TEST(UmaskFromStatus, ReadsTheWholeUmaskLineOnly) {
  struct Case {
    const char* status;
    std::optional<unsigned> mask;
  };
  const Case cases[] = {
      {"Name:\tsvcstart\nUmask:\t0022\nState:\tR (running)\n", 0022},
      {"Name:\tsvcstart\nUmask:\t0277\n", 0277},
      {"Name:\tUmask:\t0000\nUmask:\t0027\n", 0027},             // a name made to look like it
      {"Name:\tsvcstart\nState:\tR (running)\n", std::nullopt},  // before Linux 4.7
      {"Name:\tsvcstart\nUmask:\t0022", std::nullopt},           // cut off
      {"Name:\tsvcstart\nUmask:\t0029\n", std::nullopt},
      {"Name:\tsvcstart\nUmask:\t\n", std::nullopt},
      {"Name:\tsvcstart\nUmask:\t17777\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(svcstart::platform::UmaskFromStatus(c.status), c.mask);
  }
}

// Catches a mask read wrongly, or changed by the reading, through /proc and
// through the child that reads it where /proc cannot.
TEST(CurrentUmask, GivesTheMaskAndLeavesItSet) {
  const mode_t old = ::umask(022);
  for (const mode_t mask : {0000, 0022, 0027, 0277, 0777}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    EXPECT_EQ(svcstart::platform::CurrentUmask().value_or(~0U), mask);
    EXPECT_EQ(svcstart::platform::UmaskFromChild().value_or(~0U), mask);
    EXPECT_EQ(::umask(mask), mask);
  }
  ::umask(old);
}

std::atomic<int> childSignals{0};

// Catches a mask read through a child where /proc gives it (the program's
// SIGCHLD handler would see a child it never made), and one read from the
// process's status, not the thread's: a thread with file system attributes
// of its own has a mask of its own.
TEST(CurrentUmask, IsTheThreadsOwnAndMakesNoChild) {
  struct sigaction counting {};
  counting.sa_handler = [](int) { ++childSignals; };
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &counting, &previous), 0);
  const mode_t old = ::umask(027);
  unsigned threadMask = ~0U;
  std::thread own([&] {
    if (::unshare(CLONE_FS) == 0) {
      ::umask(077);
      threadMask = svcstart::platform::CurrentUmask().value_or(~0U);
    }
  });
  own.join();
  EXPECT_EQ(threadMask, 077U);
  EXPECT_EQ(svcstart::platform::CurrentUmask().value_or(~0U), 027U);
  EXPECT_EQ(childSignals, 0);
  // The count works: the child that reads it is seen.
  EXPECT_EQ(svcstart::platform::UmaskFromChild().value_or(~0U), 027U);
  EXPECT_EQ(childSignals, 1);
  ::umask(old);
  ::sigaction(SIGCHLD, &previous, nullptr);
}

// One start reads the umask once for its directories: the first that is
// made reads it into the known mask, a later one takes it from there, and
// a directory that exists needs none.
TEST(MakeDirectoryAll, ReadsTheUmaskOnceIntoTheKnownMask) {
  char dir[] = "/tmp/svcstart-known.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const mode_t old = ::umask(022);
  std::optional<unsigned> known;
  EXPECT_TRUE(svcstart::platform::MakeDirectoryAll(dir, 0755, &known).has_value());
  EXPECT_FALSE(known.has_value());
  const std::string first = std::string(dir) + "/first";
  EXPECT_TRUE(svcstart::platform::MakeDirectoryAll(first, 0755, &known).has_value());
  EXPECT_EQ(known, std::optional<unsigned>(022));
  known = 0700;  // not the umask: only a mask taken from known refuses
  const std::string second = std::string(dir) + "/second";
  const auto refused = svcstart::platform::MakeDirectoryAll(second, 0755, &known);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "mkdir " + second + ": umask 0700 leaves its owner no write or search permission");
  ::umask(old);
  ::rmdir(first.c_str());
  ::rmdir(dir);
}

// Catches a directory step that reads the umask by setting it: a file that
// another thread makes meanwhile gets mode 0666 in place of 0640.
TEST(MakeDirectoryAll, LeavesTheUmaskOfOtherThreadsAlone) {
  char dir[] = "/tmp/svcstart-umask.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  const std::string made = std::string(dir) + "/made";
  const mode_t old = ::umask(027);
  std::atomic<bool> done{false};
  std::atomic<bool> found{false};
  std::atomic<int> files{0};
  std::string wrong;  // the maker's finding, read once it has ended
  std::thread maker([&] {
    while (!done) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      struct stat info {};
      if (fd < 0 || ::fstat(fd, &info) != 0) {
        wrong = "open or fstat failed: " + std::to_string(errno);
      } else if ((info.st_mode & 07777) != 0640) {
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        wrong = std::string("a file made with mode ") + mode;
      }
      if (fd >= 0) {
        ::close(fd);
      }
      ::unlink(file.c_str());
      ++files;
      if (!wrong.empty()) {
        found = true;
        return;
      }
    }
  });
  int directories = 0;
  // The counts bound the test; the deadline only ends a run that hangs, far
  // past what a loaded machine needs for them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while ((directories < 5000 || files < 5000) && !found &&
         std::chrono::steady_clock::now() < deadline) {
    const auto result = svcstart::platform::MakeDirectoryAll(made, 0755);
    if (!result.has_value() || ::rmdir(made.c_str()) != 0) {
      ADD_FAILURE() << (result.has_value() ? "rmdir failed" : result.error().Message());
      break;
    }
    ++directories;
  }
  done = true;
  maker.join();
  ::umask(old);
  ::rmdir(dir);
  EXPECT_EQ(wrong, "");
  if (wrong.empty()) {
    EXPECT_GE(files, 5000);
    EXPECT_GE(directories, 5000);
  }
}

}  // namespace
