// Detaching end to end. The launched program starts its own executable again
// in a new session and exits; that second process runs the start sequence.
// The tests watch the second process while it lives: with a FIFO at the log
// path it blocks in opening the log right after writing the pid file, and
// /proc then shows its session, terminal, arguments, environment, working
// directory and descriptors. Opening the FIFO for reading lets it finish;
// its Start line comes through the FIFO.
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/server.h"
#include "tests/sandbox.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace {

using sandbox::LaunchOptions;
using sandbox::RunResult;
using sandbox::Stream;
using Clock = std::chrono::steady_clock;

using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kPidPath;
using sandbox::kRunDir;
const std::string kWork = "/home/work";
const std::string kBinDir = "/home/bin";
const std::string kCopy = kBinDir + "/svcstart";
const std::string kDecoy = kWork + "/svcstart";
const std::string kDecoyRan = "/home/decoy-ran";
const std::string kMarker = svcstart::service::keyEnv;
const std::string kMarkerEntry = kMarker + "=TRUE";

// ------------------------------------------------------------------ helpers

// CommandLine is argv as /proc/<pid>/cmdline shows it: each argument
// followed by a zero byte.
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    line += arg;
    line += '\0';
  }
  return line;
}

std::vector<std::string> SplitAtZeros(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) {
    parts.push_back(text.substr(start));
  }
  return parts;
}

// Printable shows zero bytes of a command line as "\0".
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// EncodedTty is a terminal's device number as the tty_nr field of
// /proc/<pid>/stat gives it.
long EncodedTty(dev_t device) {
  const unsigned long major = ::major(device);
  const unsigned long minor = ::minor(device);
  return static_cast<long>((minor & 0xffUL) | (major << 8) | ((minor & ~0xffUL) << 12));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// StatFields are fields 3 to 7 of /proc/<pid>/stat.
struct StatFields {
  bool read = false;
  std::string state;
  pid_t ppid = -1;
  pid_t pgrp = -1;
  pid_t session = -1;
  long ttyNr = -1;
};

StatFields ParseStat(const std::optional<std::string>& stat) {
  StatFields fields;
  if (!stat) {
    return fields;
  }
  // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold anything.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return fields;
  }
  std::istringstream rest(stat->substr(close + 1));
  fields.read = static_cast<bool>(rest >> fields.state >> fields.ppid >> fields.pgrp >>
                                  fields.session >> fields.ttyNr);
  return fields;
}

// View is what /proc shows of a live process.
struct View {
  StatFields stat;
  std::string comm;
  std::string cmdline;
  std::vector<std::string> environ;
  std::string cwd;
  std::string exe;
  std::array<std::optional<struct stat>, 3> fds;
};

View Observe(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  View view;
  view.stat = ParseStat(sandbox::ReadQuietly(proc + "/stat"));
  view.comm = sandbox::ReadQuietly(proc + "/comm").value_or("<unreadable>");
  view.cmdline = sandbox::ReadQuietly(proc + "/cmdline").value_or("<unreadable>");
  view.environ = SplitAtZeros(sandbox::ReadQuietly(proc + "/environ").value_or(""));
  view.cwd = sandbox::ReadLink(proc + "/cwd");
  view.exe = sandbox::ReadLink(proc + "/exe");
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    if (::stat((proc + "/fd/" + std::to_string(fd)).c_str(), &info) == 0) {
      view.fds[static_cast<std::size_t>(fd)] = info;
    }
  }
  return view;
}

bool IsNullDevice(const std::optional<struct stat>& info) {
  struct stat null {};
  return info && ::stat("/dev/null", &null) == 0 && S_ISCHR(info->st_mode) &&
         info->st_rdev == null.st_rdev;
}

// PrepareFifoLog makes the directories as a start would leave them and a
// FIFO at the log path: a start then blocks opening the log until someone
// opens the FIFO for reading.
testing::AssertionResult PrepareFifoLog() {
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 1, 1);
  sandbox::MakeDir(kLogDir, 0755, 1, 1);
  // daemon's, as a logger running as daemon would make it.
  if (::mkfifo(kLogPath.c_str(), 0640) != 0 || ::chown(kLogPath.c_str(), 1, 1) != 0) {
    return testing::AssertionFailure() << "mkfifo " << kLogPath << ": " << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

// WaitForPidFile polls the pid file until it holds a pid.
std::optional<pid_t> WaitForPidFile(std::chrono::milliseconds timeout = sandbox::kDefaultTimeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    if (const auto content = sandbox::ReadQuietly(kPidPath); content && !content->empty()) {
      pid_t pid = 0;
      if (sandbox::IsDecimalPid(*content, &pid)) {
        return pid;
      }
      last = *content;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "no pid in " << kPidPath << " after " << timeout.count()
                    << " ms; it holds \"" << last << "\"";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// WaitUntilInOpen polls until pid sits in the openat system call.
testing::AssertionResult WaitUntilInOpen(
    pid_t pid, std::chrono::milliseconds timeout = sandbox::kDefaultTimeout) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string openat = std::to_string(SYS_openat) + " ";
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string last = sandbox::ReadQuietly(path).value_or("<unreadable>");
    if (last.starts_with(openat)) {
      return testing::AssertionSuccess();
    }
    if (Clock::now() >= deadline) {
      return testing::AssertionFailure()
             << "process " << pid << " is not blocked in openat (" << SYS_openat << ") after "
             << timeout.count() << " ms; " << path << " holds " << last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// DrainFifo opens the log FIFO for reading, which lets a writer blocked in
// opening it go on, and reads until every writer has closed it.
std::optional<std::string> DrainFifo(std::chrono::milliseconds timeout = sandbox::kDefaultTimeout) {
  const int fd = ::open(kLogPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << kLogPath << " for reading: " << std::strerror(errno);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  std::string content;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd poller{fd, POLLIN, 0};
    const int ready = left <= 0 ? 0 : ::poll(&poller, 1, static_cast<int>(left) + 1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      ADD_FAILURE() << "the FIFO writer did not finish within " << timeout.count()
                    << " ms; read so far: \"" << content << "\"";
      ::close(fd);
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      ADD_FAILURE() << "read " << kLogPath << ": " << std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return content;
}

// Exec runs path with argv and envp in place of this (launched) process; it
// returns only when that fails.
int Exec(const std::string& path, const std::vector<std::string>& argv, char** envp) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  ::execve(path.c_str(), args.data(), envp);
  return 125;
}

// ExecWithEnvironment is Exec with the environment given entry by entry,
// duplicates and all.
int ExecWithEnvironment(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::vector<char*> entries;
  entries.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    entries.push_back(const_cast<char*>(entry.c_str()));
  }
  entries.push_back(nullptr);
  return Exec(path, argv, entries.data());
}

// Interpreter is the dynamic loader the ELF file at path names (its
// PT_INTERP), or "" when it names none. The file is of this test's own
// class and byte order.
using ElfHeader = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

std::string Interpreter(const std::string& path) {
  const std::optional<std::string> image = sandbox::ReadFile(path);
  ElfHeader header{};
  if (!image || image->size() < sizeof header) {
    ADD_FAILURE() << path << " is no ELF file";
    return "";
  }
  std::memcpy(&header, image->data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ProgramHeader program{};
    const std::size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof program > image->size()) {
      break;
    }
    std::memcpy(&program, image->data() + at, sizeof program);
    if (program.p_type == PT_INTERP && program.p_offset + program.p_filesz <= image->size()) {
      const char* name = image->data() + program.p_offset;
      return std::string(name, ::strnlen(name, program.p_filesz));
    }
  }
  return "";
}

// ------------------------------------------------------------------ watching

// Watched is one start followed through its detached child.
struct Watched {
  pid_t launched = -1;
  int launchedStatus = -1;  // reaped while the runner was still blocked
  pid_t runner = -1;        // the pid in the pid file
  View view;                // of the runner, blocked opening the log
  std::string fifoSummary;  // the log FIFO after the start
  std::string log;          // every byte read from the FIFO
  RunResult run;            // after the runner was let go
  std::time_t before = 0;
  std::time_t after = 0;
};

// WatchStart launches, waits for the launched process to exit (when it
// detaches), waits until the runner has written the pid file and sits in
// opening the log, looks at it through /proc, then lets it finish and reaps
// everything. The log must be a FIFO (PrepareFifoLog).
void WatchStart(const std::function<sandbox::Process()>& launch, bool detaches, Watched* watched) {
  watched->before = std::time(nullptr);
  sandbox::Process process = launch();
  watched->launched = process.Pid();
  ASSERT_GT(watched->launched, 0);
  if (detaches) {
    watched->launchedStatus = process.WaitForExit();
  }
  const std::optional<pid_t> runner = WaitForPidFile();
  if (!runner) {
    watched->run = process.Wait();
    FAIL() << "the start never blocked at the log; " << watched->run.Describe();
  }
  watched->runner = *runner;
  ASSERT_TRUE(WaitUntilInOpen(watched->runner));
  watched->view = Observe(watched->runner);
  watched->log = DrainFifo().value_or("<not drained>");
  watched->run = process.Wait();
  watched->after = std::time(nullptr);
  watched->fifoSummary = sandbox::Summary(kLogPath);
}

// ExpectDetachedStart: the launched process exited 0 while the runner, a
// different process, was still blocked; the runner leads a session and a
// process group of its own with no controlling terminal, was reparented to
// us, had 0 on the null device already, and finished with exit 0 after
// logging one Start line.
void ExpectDetachedStart(const Watched& w) {
  EXPECT_TRUE(WIFEXITED(w.launchedStatus) && WEXITSTATUS(w.launchedStatus) == 0)
      << "launched process: wait status " << w.launchedStatus;
  EXPECT_NE(w.runner, w.launched);
  const StatFields& stat = w.view.stat;
  ASSERT_TRUE(stat.read) << "no /proc/" << w.runner << "/stat";
  EXPECT_EQ(stat.state, "S") << "the runner should sleep in open";
  EXPECT_EQ(stat.session, w.runner);
  EXPECT_EQ(stat.pgrp, w.runner);
  EXPECT_EQ(stat.ttyNr, 0) << "the runner has a controlling terminal";
  EXPECT_EQ(stat.ppid, ::getpid()) << "the runner was not reparented to the test";
  // Started as /proc/self/exe, it would be named "exe": ps -C and pgrep
  // would not find it.
  EXPECT_EQ(w.view.comm, "svcstart\n") << "the runner's process name";
  EXPECT_TRUE(IsNullDevice(w.view.fds[0])) << "descriptor 0 of the runner is not /dev/null";
  EXPECT_EQ(std::count(w.view.environ.begin(), w.view.environ.end(), kMarkerEntry), 1)
      << "the runner's initial environment";
  EXPECT_EQ(w.run.ExitCode(), 0) << w.run.Describe();
  ASSERT_EQ(w.run.others.size(), 1U) << w.run.Describe();
  EXPECT_EQ(w.run.others[0].pid, w.runner) << w.run.Describe();
  EXPECT_TRUE(WIFEXITED(w.run.others[0].status) && WEXITSTATUS(w.run.others[0].status) == 0)
      << w.run.Describe();
  EXPECT_EQ(w.fifoSummary, "fifo 0640 1:1");
  EXPECT_TRUE(sandbox::IsStartLine(w.log, w.before, w.after));
}

// WithoutMarker is env with every marker entry taken out.
std::vector<std::string> WithoutMarker(const std::vector<std::string>& env) {
  std::vector<std::string> rest;
  for (const std::string& entry : env) {
    if (!entry.starts_with(kMarker + "=")) {
      rest.push_back(entry);
    }
  }
  return rest;
}

class DetachTest : public sandbox::SandboxTest {};

// ------------------------------------------------------------------ tests

// Catches a start that does not detach (the launched process runs the
// sequence itself), that leaves more than one process behind or none, whose
// child fails, writes anything to the starter's stdout or stderr, or puts
// the wrong pid in the pid file; also with no argument zero at all.
TEST_F(DetachTest, EachStartLeavesExactlyOneChildThatRunsTheSequence) {
  struct Case {
    const char* name;
    std::function<sandbox::Process(const LaunchOptions&)> launch;
  };
  const Case cases[] = {
      {"plain", [](const LaunchOptions& options) { return sandbox::Launch(options); }},
      {"empty argument list",
       [](const LaunchOptions& options) {
         return sandbox::LaunchFunction(options,
                                        [] { return Exec(sandbox::Program(), {}, environ); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    const std::time_t before = std::time(nullptr);
    sandbox::Process process = c.launch(LaunchOptions{});
    const RunResult run = process.Wait();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.others.size(), 1U) << run.Describe();
    const sandbox::Reaped& child = run.others[0];
    EXPECT_NE(child.pid, run.pid);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << run.Describe();
    pid_t written = 0;
    ASSERT_TRUE(sandbox::IsDecimalPid(sandbox::ReadFile(kPidPath).value_or(""), &written));
    EXPECT_EQ(written, child.pid);
    EXPECT_TRUE(
        sandbox::IsStartLine(sandbox::ReadFile(kLogPath).value_or("<missing>"), before, after));
    EXPECT_EQ(sandbox::Tree("/home"),
              (std::vector<std::string>{"orvik dir 0755 0:0", "orvik/logdir dir 0755 1:1",
                                        "orvik/logdir/service.log file 0640 1:1",
                                        "orvik/rundir dir 0755 1:1",
                                        "orvik/rundir/service.pid file 0640 1:1"}));
  }
}

// Catches a child that keeps (or regains) the controlling terminal it was
// started from, stays in the starter's session, gets other arguments, loses
// or doubles environment entries or keeps a duplicated one twice, starts in
// another directory, gets other descriptors 1 and 2 than the starter had,
// writes to the terminal, or is killed by the hangup when the starter, the
// terminal's controlling process, exits.
TEST_F(DetachTest, ChildStartedFromControllingTerminalHasNone) {
  ASSERT_TRUE(PrepareFifoLog());
  sandbox::MakeDir(kWork);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << "posix_openpt: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* name = ::ptsname(master);
  ASSERT_NE(name, nullptr);
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << "open " << name << ": " << std::strerror(errno);
  struct stat terminal {};
  ASSERT_EQ(::fstat(slave, &terminal), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  const std::vector<std::string> argv = {sandbox::Program(), "first", "", "with space"};
  // Entries without "=" name no variable and hide none: not the marker the
  // parent adds (the child would start again, and again), nor DUP=first.
  const std::vector<std::string> env = {
      kMarker, "DUP", "PATH=/usr/bin:/bin", "TZ=XYZ-3", "DUP=first", "DUP=second", "OTHER=x"};
  LaunchOptions options;
  options.cwd = kWork;
  options.fds = {Stream::Given(slave), Stream::Given(slave), Stream::Given(slave)};
  Watched w;
  WatchStart(
      [&] {
        return sandbox::LaunchFunction(options, [&] {
          ::close(report[0]);
          // The starter: a session leader whose controlling terminal is the pty.
          if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) {
            return 120;
          }
          const StatFields own = ParseStat(sandbox::ReadQuietly("/proc/self/stat"));
          const std::string facts = std::to_string(own.session) + " " + std::to_string(own.ttyNr) +
                                    " " + std::to_string(::tcgetsid(0));
          if (::write(report[1], facts.data(), facts.size()) !=
              static_cast<ssize_t>(facts.size())) {
            return 121;
          }
          return ExecWithEnvironment(sandbox::Program(), argv, env);
        });
      },
      true, &w);
  ::close(report[1]);
  char facts[128] = {};
  const ssize_t n = ::read(report[0], facts, sizeof facts - 1);
  ::close(report[0]);
  ASSERT_FALSE(HasFatalFailure());

  // The starter did have the pty as its controlling terminal.
  const std::string starter = "session " + std::to_string(w.launched) + " tty " +
                              std::to_string(EncodedTty(terminal.st_rdev)) + " tcgetsid " +
                              std::to_string(w.launched);
  std::istringstream reported(std::string(facts, n > 0 ? static_cast<std::size_t>(n) : 0U));
  std::string session, tty, sid;
  reported >> session >> tty >> sid;
  EXPECT_EQ("session " + session + " tty " + tty + " tcgetsid " + sid, starter);

  ExpectDetachedStart(w);
  EXPECT_NE(w.view.stat.session, w.launched);
  EXPECT_EQ(Printable(w.view.cmdline), Printable(CommandLine(argv)));
  EXPECT_EQ(WithoutMarker(w.view.environ),
            (std::vector<std::string>{kMarker, "DUP", "PATH=/usr/bin:/bin", "TZ=XYZ-3", "DUP=first",
                                      "OTHER=x"}));
  EXPECT_EQ(w.view.cwd, kWork);
  for (const std::size_t fd : {1U, 2U}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    ASSERT_TRUE(w.view.fds[fd].has_value());
    EXPECT_TRUE(SameFile(*w.view.fds[fd], terminal)) << "not the starter's terminal";
  }
  // Nothing reached the terminal.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  const ssize_t got = ::read(master, &byte, 1);
  const int readError = errno;
  EXPECT_EQ(got, -1);
  EXPECT_EQ(readError, EAGAIN) << std::strerror(readError);
  ::close(slave);
  ::close(master);
}

// Catches a child whose stdout and stderr are not the very pipes the
// starter got, which stays in the starter's session, writes to them, or
// starts with other arguments or another working directory.
TEST_F(DetachTest, ChildInheritsTheStartersPipesArgumentsAndDirectory) {
  ASSERT_TRUE(PrepareFifoLog());
  sandbox::MakeDir(kWork);
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::array<struct stat, 3> pipes{};
  ASSERT_EQ(::fstat(out[1], &pipes[1]), 0);
  ASSERT_EQ(::fstat(err[1], &pipes[2]), 0);

  LaunchOptions options;
  options.argv = {sandbox::Program(), "-x", "", "two words"};
  options.env["OTHER"] = "value";
  options.cwd = kWork;
  options.fds = {Stream::Null(), Stream::Given(out[1]), Stream::Given(err[1])};
  Watched w;
  WatchStart(
      [&] {
        sandbox::Process process = sandbox::Launch(options);
        ::close(out[1]);
        ::close(err[1]);
        return process;
      },
      true, &w);
  ASSERT_FALSE(HasFatalFailure());

  ExpectDetachedStart(w);
  EXPECT_NE(w.view.stat.session, ::getsid(0));
  EXPECT_EQ(Printable(w.view.cmdline), Printable(CommandLine(options.argv)));
  EXPECT_EQ(WithoutMarker(w.view.environ),
            (std::vector<std::string>{"OTHER=value", "PATH=/usr/bin:/bin", "TZ=XYZ-3"}));
  EXPECT_EQ(w.view.cwd, kWork);
  EXPECT_EQ(w.view.exe, sandbox::Program());
  for (const std::size_t fd : {1U, 2U}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    ASSERT_TRUE(w.view.fds[fd].has_value());
    EXPECT_TRUE(SameFile(*w.view.fds[fd], pipes[fd])) << "not the starter's pipe";
  }
  for (const int fd : {out[0], err[0]}) {
    std::string written;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      written.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(written, "");
    ::close(fd);
  }
}

// MarkerCase is one way a start finds itself with the marker present, and
// what it must then do: as a whole program (exit, out), and in Fork called
// in process (facts).
struct MarkerCase {
  enum class Setup { None, OwnSession, OwnGroup };
  const char* name;
  const char* marker;
  Setup setup;
  int exit;
  std::string out;
  std::string facts;
};

const MarkerCase kMarkerCases[] = {
    {"marker TRUE, in the test's session", "TRUE", MarkerCase::Setup::None, 0, "",
     "fork=ok\nmarker=absent\nother=kept\nleader=yes\nsession=new\n"},
    {"marker empty, in the test's session", "", MarkerCase::Setup::None, 0, "",
     "fork=ok\nmarker=absent\nother=kept\nleader=yes\nsession=new\n"},
    {"marker TRUE, already leading its session", "TRUE", MarkerCase::Setup::OwnSession, 0, "",
     "fork=ok\nmarker=absent\nother=kept\nleader=yes\nsession=same\n"},
    {"marker TRUE, leading its process group only", "TRUE", MarkerCase::Setup::OwnGroup, 1,
     "Err: operation not permitted\n",
     "fork=Err: operation not permitted\nmarker=TRUE\nother=kept\nleader=no\nsession=same\n"},
};

// ApplySetup puts the (launched) process where setup says; not 0 when it
// cannot.
int ApplySetup(MarkerCase::Setup setup) {
  if (setup == MarkerCase::Setup::OwnSession && ::setsid() < 0) {
    return 120;
  }
  if (setup == MarkerCase::Setup::OwnGroup && ::setpgid(0, 0) != 0) {
    return 121;
  }
  return 0;
}

// Catches a start with the marker present (set or empty) that detaches
// again, a marker taken to need a particular value, and a child that cannot
// go on when it already leads its session or that hides the refusal of a
// new session.
TEST_F(DetachTest, MarkerPresentMeansThisIsTheChild) {
  for (const MarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    LaunchOptions options;
    options.env[kMarker] = c.marker;
    const MarkerCase::Setup setup = c.setup;
    const std::time_t before = std::time(nullptr);
    sandbox::Process process = sandbox::LaunchFunction(options, [setup] {
      if (const int failed = ApplySetup(setup); failed != 0) {
        return failed;
      }
      return Exec(sandbox::Program(), {sandbox::Program()}, environ);
    });
    const RunResult run = process.Wait();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.ExitCode(), c.exit) << run.Describe();
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    if (c.exit != 0) {
      EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
      continue;
    }
    pid_t written = 0;
    ASSERT_TRUE(sandbox::IsDecimalPid(sandbox::ReadFile(kPidPath).value_or(""), &written));
    EXPECT_EQ(written, run.pid);
    EXPECT_TRUE(
        sandbox::IsStartLine(sandbox::ReadFile(kLogPath).value_or("<missing>"), before, after));
  }
}

// Catches a child that keeps the marker (a program it later starts would
// take itself for a detached child), loses other variables, starts another
// process, ends the process, does not end up leading its own session, or
// reports success when the new session is refused.
TEST_F(DetachTest, ForkInTheChildRemovesTheMarkerAndSettlesTheSession) {
  for (const MarkerCase& c : kMarkerCases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    options.env[kMarker] = c.marker;
    options.env["OTHER"] = "x";
    const MarkerCase::Setup setup = c.setup;
    const sandbox::Reported reported = sandbox::RunReporting(options, [setup] {
      if (const int failed = ApplySetup(setup); failed != 0) {
        return "setup failed: " + std::to_string(failed) + "\n";
      }
      const pid_t sessionBefore = ::getsid(0);
      const auto forked = svcstart::service::Server{}.Fork();
      std::string facts = "fork=";
      facts += forked.has_value() ? "ok" : "Err: " + forked.error().Message();
      const char* marker = ::getenv(svcstart::service::keyEnv);
      facts += "\nmarker=";
      facts += marker == nullptr ? "absent" : marker;
      const char* other = ::getenv("OTHER");
      facts += "\nother=";
      facts += other != nullptr && std::string(other) == "x" ? "kept" : "lost";
      facts += "\nleader=";
      facts += ::getsid(0) == ::getpid() ? "yes" : "no";
      facts += "\nsession=";
      facts += ::getsid(0) == sessionBefore ? "same" : "new";
      facts += "\n";
      return facts;
    });
    const RunResult& run = reported.run;
    EXPECT_EQ(reported.facts, c.facts);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
}

// Catches a child started by argument zero, found through PATH or relative
// to the working directory (a file planted there would run as root), and
// argument zero changed on the way.
TEST_F(DetachTest, ChildIsTheRunningExecutableWhateverArgumentZeroSays) {
  struct Case {
    const char* name;
    std::string file;  // "": found through PATH by execvp
    std::string argv0;
    std::string path;
    std::string cwd;
  };
  const Case cases[] = {
      {"bare name found through PATH, decoy in the working directory", "", "svcstart",
       kBinDir + ":/usr/bin:/bin", kWork},
      {"bare name, decoy first on PATH", kCopy, "svcstart", kWork + ":/usr/bin:/bin", "/"},
      {"relative name of the decoy", kCopy, "./svcstart", "/usr/bin:/bin", kWork},
      {"absolute name of the decoy", kCopy, kDecoy, "/usr/bin:/bin", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (HasFatalFailure()) {
      return;
    }
    sandbox::MakeDir(kBinDir);
    sandbox::WriteFile(kCopy, sandbox::ReadFile(sandbox::Program()).value_or(""), 0755);
    sandbox::MakeDir(kWork);
    sandbox::WriteFile(kDecoy, "#!/bin/sh\n: > " + kDecoyRan + "\n", 0755);
    ASSERT_TRUE(PrepareFifoLog());

    LaunchOptions options;
    options.env["PATH"] = c.path;
    options.cwd = c.cwd;
    Watched w;
    WatchStart(
        [&] {
          return sandbox::LaunchFunction(options, [&c] {
            if (c.file.empty()) {
              char* const argv[] = {const_cast<char*>(c.argv0.c_str()), nullptr};
              ::execvp(c.argv0.c_str(), argv);
              return 125;
            }
            return Exec(c.file, {c.argv0}, environ);
          });
        },
        true, &w);
    ExpectDetachedStart(w);
    EXPECT_EQ(w.run.out, "");
    EXPECT_EQ(w.run.err, "");
    EXPECT_EQ(w.view.exe, kCopy);
    EXPECT_EQ(Printable(w.view.cmdline), Printable(CommandLine({c.argv0})));
    EXPECT_EQ(w.view.cwd, c.cwd);
    EXPECT_EQ(sandbox::Summary(kDecoyRan), "missing") << "the decoy ran";
  }
}

// Catches a start from a working directory that is gone which detaches
// anyway (the child would start nowhere) or reports it other than on stdout
// with the exact line and exit status 1.
TEST_F(DetachTest, RemovedWorkingDirectoryFailsBeforeDetaching) {
  const std::string gone = "/home/gone";
  sandbox::MakeDir(gone);
  LaunchOptions options;
  options.cwd = gone;
  sandbox::Process process = sandbox::LaunchFunction(options, [&gone] {
    if (::rmdir(gone.c_str()) != 0) {
      return 120;
    }
    return Exec(sandbox::Program(), {sandbox::Program()}, environ);
  });
  const RunResult run = process.Wait();
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.out, "Err: getwd: no such file or directory\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.others.empty()) << run.Describe();
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
}

// Catches an empty argument list replaced by something (the executable's
// path, a made-up name) or a start that fails without argument zero.
TEST_F(DetachTest, EmptyArgumentListIsHandedOnUnchanged) {
  // What the kernel gives a program started with an empty list: the runner,
  // marker preset, is the launched process itself.
  ASSERT_TRUE(PrepareFifoLog());
  LaunchOptions probeOptions;
  probeOptions.env[kMarker] = "TRUE";
  Watched probe;
  WatchStart(
      [&] {
        return sandbox::LaunchFunction(probeOptions,
                                       [] { return Exec(sandbox::Program(), {}, environ); });
      },
      false, &probe);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(probe.runner, probe.launched);
  EXPECT_EQ(probe.run.ExitCode(), 0) << probe.run.Describe();
  const std::string given = probe.view.cmdline;
  ASSERT_TRUE(given.empty() || given == std::string(1, '\0'))
      << "an empty list became \"" << Printable(given) << "\"";

  Fresh();
  ASSERT_TRUE(PrepareFifoLog());
  Watched w;
  WatchStart(
      [] {
        return sandbox::LaunchFunction(LaunchOptions{},
                                       [] { return Exec(sandbox::Program(), {}, environ); });
      },
      true, &w);
  ExpectDetachedStart(w);
  EXPECT_EQ(w.run.out, "");
  EXPECT_EQ(w.run.err, "");
  EXPECT_EQ(Printable(w.view.cmdline), Printable(given));
  EXPECT_EQ(w.view.exe, sandbox::Program());
}

// Catches a spawn failure that is hidden (exit 0 with no child), reported
// with a prefix, on stderr or with another status, or a fallback to
// another way of finding the executable.
TEST_F(DetachTest, SpawnFailureWithoutProcIsReported) {
  sandbox::Process process = sandbox::LaunchFunction(LaunchOptions{}, [] {
    // A namespace of the launched process alone: the test's /proc stays.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0) {
      return 120;
    }
    return Exec(sandbox::Program(), {sandbox::Program()}, environ);
  });
  const RunResult run = process.Wait();
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.out, "Err: no such file or directory\n");
#ifndef SVCSTART_SANITIZE
  // Without /proc the sanitizers' runtime warns on stderr; the program not.
  EXPECT_EQ(run.err, "");
#endif
  EXPECT_TRUE(run.others.empty()) << run.Describe();
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  EXPECT_TRUE(sandbox::Stat("/proc/self/exe").exists) << "the test's /proc was covered";
}

// Catches an environment copy that takes time quadratic in its size (100,000
// variables then take about a minute, past the test's time limit), and one
// that loses an entry, keeps a later duplicate, or reorders.
TEST_F(DetachTest, HundredThousandVariablesReachTheChildInOrder) {
  ASSERT_TRUE(PrepareFifoLog());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=XYZ-3"};
  std::vector<std::string> expected = env;
  for (int i = 0; i < 100'000; ++i) {
    env.push_back("VAR_NUMBER_" + std::to_string(i) + "=value_" + std::to_string(i));
    expected.push_back(env.back());
    if (i % 1000 == 0) {
      env.push_back("VAR_NUMBER_" + std::to_string(i / 2) + "=later");  // kept out
    }
  }
  expected.push_back(kMarkerEntry);
  Watched w;
  WatchStart(
      [&] {
        return sandbox::LaunchFunction(LaunchOptions{}, [&] {
          // The kernel takes arguments and environment up to a quarter of
          // the stack limit.
          const rlimit stack{RLIM_INFINITY, RLIM_INFINITY};
          if (::setrlimit(RLIMIT_STACK, &stack) != 0) {
            return 120;
          }
          return ExecWithEnvironment(sandbox::Program(), {sandbox::Program()}, env);
        });
      },
      true, &w);
  ASSERT_FALSE(HasFatalFailure());
  ExpectDetachedStart(w);
  EXPECT_EQ(w.view.environ.size(), expected.size());
  EXPECT_TRUE(w.view.environ == expected) << "the child's environment differs";
}

// Catches a start through the dynamic loader ("ld.so svcstart PROGRAM ...")
// that starts /proc/self/exe, which is then the loader: the child would run
// PROGRAM as root.
TEST_F(DetachTest, StartThroughTheDynamicLoaderIsRefused) {
  const std::string loader = Interpreter(sandbox::Program());
  if (loader.empty()) {
    GTEST_SKIP() << sandbox::Program() << " names no dynamic loader: it is linked statically";
  }
  LaunchOptions options;
  options.argv = {loader, sandbox::Program(), "/bin/mkdir", "/home/ran"};
  const RunResult run = sandbox::Run(options);
  EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
  EXPECT_EQ(run.out, "Err: started through the dynamic loader: start svcstart by its own path\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.others.empty()) << run.Describe();
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
}

}  // namespace
