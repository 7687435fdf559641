/*
 * Gives tests a private mount namespace with fixture account files, and starts, watches and cleans
 * up the processes they run there. EnterNamespace has to succeed first: it separates the mounts,
 * makes this process the parent of orphans and moves the launchers to a tmpfs. Sandbox::Prepare
 * then mounts the fixtures, and Release takes them away. LaunchWith forks, RunChild sets up the
 * child, and a report pipe between them tells whether that setup failed. Process::Wait collects
 * output and reaps every child of this process, whichever call started it, so launches share one
 * pool of children.
 */
#include "tests/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int errnum) { return std::strerror(errnum); }

// Makes text visible on one line of a failure message. A tab becomes \t and byte 0x01 becomes
// \x01, while bytes from 0x80 up, such as those of UTF-8 letters, pass unchanged.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        // The cast matters where char is signed: byte 0xC3 would be negative, count as below 0x20
        // and be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          quoted += hex;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

// Takes a raw wait status, not an exit code: 256 reads "exited 1" and 9 reads "killed by signal
// 9". The value -1 marks a process whose status was not collected, so it is tested before the wait
// macros see it.
std::string DescribeStatus(int status) {
  if (status == -1) {
    return "not reaped";
  }
  if (WIFEXITED(status)) {
    return "exited " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

// A pipe may accept only part of the data, so the rest is offered again until nothing is left.
// After a failed write errno is still set for the caller, and part of the data may already be out.
bool WriteEverything(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink adds no terminating zero, so the length comes from n. An error gives "".
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// On a pipe this returns only when every write end is closed, including copies held by other
// processes. The descriptor stays open for the caller, *error is set only on failure, and a read
// error discards what was read before it.
std::optional<std::string> ReadToEnd(int fd, int* error) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      if (error != nullptr) {
        *error = errno;
      }
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Records no test failure, so it suits files that may vanish, such as those in /proc. The reason
// for a nullopt goes to *error when the caller asks for it.
std::optional<std::string> ReadQuietly(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) {
      *error = errno;
    }
    return std::nullopt;
  }
  auto content = ReadToEnd(fd, error);
  ::close(fd);
  // ReadToEnd leaves *error alone on success, so it is zeroed here and callers need not do it.
  if (content.has_value() && error != nullptr) {
    *error = 0;
  }
  return content;
}

// The lines keep the order of the status file, not the order of names. A process that is gone
// gives "".
std::string StatusLines(pid_t pid, const std::vector<std::string>& names) {
  std::istringstream status(ReadQuietly("/proc/" + std::to_string(pid) + "/status").value_or(""));
  std::string lines;
  for (std::string line; std::getline(status, line);) {
    for (const std::string& name : names) {
      // The colon keeps a name from matching a longer field that merely begins with it.
      if (line.starts_with(name + ":")) {
        // The kernel may end a line with blanks; "Groups:\t0 " becomes "Groups:\t0". The colon is
        // never a blank, so the search finds something and the line is not emptied.
        line.erase(line.find_last_not_of(" \t") + 1);
        lines += line + "\n";
      }
    }
  }
  return lines;
}

namespace {

// Descendants lists every process below this one, found through /proc.
std::vector<pid_t> Descendants() {
  // Maps each parent to its children. The scan is not one snapshot, since processes may start or
  // end while /proc is read, which is why KillAndReap calls this repeatedly.
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Keeps the purely numeric entries: "self" parses as 0, and a name with anything after its
      // digits leaves end short of the terminator.
      if (pid <= 0 || *end != '\0') {
        continue;
      }
      int error = 0;
      const auto stat = ReadQuietly(std::string("/proc/") + entry->d_name + "/stat", &error);
      // The process may have ended since readdir returned its entry.
      if (!stat) {
        continue;
      }
      // "pid (comm) state ppid ...": comm may hold anything, so skip to the
      // last ")".
      const std::size_t close = stat->rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      // For "42 (a) b) S 7 ..." the text after the last ")" is " S 7 ...", which gives state S and
      // parent 7.
      std::istringstream rest(stat->substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) {
        children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  // Walks down from this process, which is itself not added to the result, so the caller does not
  // kill itself.
  std::vector<pid_t> pending = {::getpid()};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (const pid_t child : children[parent]) {
      found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

// KillAndReap kills every descendant, again and again as orphans come to us,
// and reaps until no child is left or a few seconds have passed.
void KillAndReap(std::vector<Reaped>* reaped) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    // The list is rebuilt each round because a process may fork between the scan and its kill.
    // Signalling a dead but unreaped process does no harm.
    for (const pid_t pid : Descendants()) {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (reaped != nullptr) {
        reaped->push_back({pid, status});
      }
      // Goes round at once: reaping may be followed by more dead children, and orphans of the dead
      // process may now be ours.
      continue;
    }
    if (pid < 0 && errno == EINTR) {
      continue;
    }
    // A negative pid here normally means no child is left. The deadline counts only when children
    // exist but none is ready to be reaped.
    if (pid < 0 || Clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives poll a timeout from 0 to 60001. The cast drops fractions, so one is added: 1.6 ms left
// becomes 2, and poll does not wake just before the deadline. Less than a whole millisecond counts
// as expired and gives 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

// Setting fd to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that had been given the same number.
void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The child's side of a launch: it never returns. A failing step is written
// to report and ends the child with status 127.
[[noreturn]] void RunChild(const LaunchOptions& options, const std::function<int()>* body,
                           char* const* argv, char* const* envp, const int outPipe[2],
                           const int errPipe[2], int report) {
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be flushed a second time in the child.
  auto fail = [report](const char* step) {
    const std::string message = std::string(step) + ": " + ErrnoText(errno);
    (void)WriteEverything(report, message);
    ::_exit(127);
  };

  // The set is empty, so no signal stays blocked. A signal mask and an ignored SIGPIPE both
  // survive exec, so they are reset here rather than passed on from the test process.
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  (void)::signal(SIGPIPE, SIG_DFL);
  ::umask(options.umask);

  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    fail("open /dev/null");
  }
  for (int target = 0; target <= 2; ++target) {
    const Stream& stream = options.fds[static_cast<std::size_t>(target)];
    int source = -1;
    switch (stream.kind) {
      case Stream::Kind::Closed:
        continue;
      case Stream::Kind::Null:
        source = null;
        break;
      case Stream::Kind::Given:
        source = stream.fd;
        break;
      case Stream::Kind::Capture:
        // Standard input has no capture pipe and would get /dev/null, but LaunchWith refuses that
        // request before forking.
        source = target == 1 ? outPipe[1] : target == 2 ? errPipe[1] : null;
        break;
    }
    // dup2 onto the same number changes nothing and would leave a close-on-exec flag in place, so
    // the stream would vanish at exec. A real dup2 copy starts without that flag.
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) {
        fail("fcntl");
      }
    } else if (::dup2(source, target) < 0) {
      fail("dup2");
    }
  }
  // Streams to be closed wait for this second pass, because another stream may still need them as
  // a source, for example when 0 is Closed and 1 is Given descriptor 0.
  for (int target = 0; target <= 2; ++target) {
    if (options.fds[static_cast<std::size_t>(target)].kind == Stream::Kind::Closed) {
      ::close(target);
    }
  }
  ::close(null);
  for (const int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    // Close-on-exec does not help a body that runs without exec, so the spare pipe ends are closed
    // by hand. The test spares 0 to 2, now the child's streams, and skips the -1 of pipes that
    // were not made.
    if (fd > 2) {
      ::close(fd);
    }
  }

  // Dropping from the bounding set needs a privilege that the later change of user may take away.
  // The chdir below also runs before that change, so it is checked with the ids the child
  // inherited.
  for (const int capability : options.dropCapabilities) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      fail("prctl(PR_CAPBSET_DROP)");
    }
  }
  if (::chdir(options.cwd.c_str()) != 0) {
    fail("chdir");
  }
  if (options.ids) {
    const Ids& ids = *options.ids;
    // Groups come first, then gid, then uid: once the user is no longer root, the two group calls
    // would be refused.
    if (::setgroups(ids.groups.size(), ids.groups.data()) != 0) {
      fail("setgroups");
    }
    if (::setresgid(ids.rgid, ids.egid, ids.sgid) != 0) {
      fail("setresgid");
    }
    if (::setresuid(ids.ruid, ids.euid, ids.suid) != 0) {
      fail("setresuid");
    }
  }

  // The body runs in the forked copy with exactly options.env as its environment. Closing report
  // just before it gives the parent its end of file, so the parent stops waiting for a setup
  // failure.
  if (body != nullptr) {
    ::clearenv();
    for (const auto& [name, value] : options.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::close(report);
    // A body that throws ends the child with 126. The exception must not unwind further, or the
    // child would go on running the test code it was copied from.
    int status = 126;
    try {
      status = (*body)();
    } catch (...) {
    }
    ::_exit(status);
  }
  ::execve(argv[0], argv, envp);
  // execve returns only on failure. It takes argv[0] as a path and does not search PATH.
  fail("execve");
  ::_exit(127);
}

// Both launch functions end here: a null body means exec the program, otherwise the child calls
// the body. The argument arrays are built before the fork, so the child only reads them.
Process LaunchWith(const LaunchOptions& options, const std::function<int()>* body) {
  const std::vector<std::string> args =
      options.argv.empty() ? std::vector<std::string>{Program()} : options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  envStrings.reserve(options.env.size());
  for (const auto& [name, value] : options.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    envStrings.push_back(std::move(entry));
  }
  // Pointers are taken only after envStrings has stopped growing, since moving its strings would
  // leave them dangling. It and args live until this function returns.
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (const std::string& entry : envStrings) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  if (options.fds[0].kind == Stream::Kind::Capture) {
    ADD_FAILURE() << "launch: only 1 and 2 can be captured";
    return {};
  }
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  // A pipe is made only for a captured stream and the others stay at -1. Every end is
  // close-on-exec, which is how a successful exec closes the report pipe.
  if (::pipe2(report, O_CLOEXEC) != 0 ||
      (options.fds[1].kind == Stream::Kind::Capture && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.fds[2].kind == Stream::Kind::Capture && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "launch: pipe2: " << ErrnoText(errno);
    // The -1 starting values make this cleanup right whichever pipe2 call failed.
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &report[0], &report[1]}) {
      CloseIfOpen(*fd);
    }
    return {};
  }
  (void)std::fflush(nullptr);
  // Stdio was flushed just above, so buffered output is not copied into the child and printed
  // twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    RunChild(options, body, argv.data(), envp.data(), outPipe, errPipe, report[1]);
  }
  // Saved because the closes below may overwrite errno.
  const int forkError = errno;
  // The parent must give up its write ends, or its reads from these pipes would never see end of
  // file.
  CloseIfOpen(outPipe[1]);
  CloseIfOpen(errPipe[1]);
  CloseIfOpen(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "launch: fork: " << ErrnoText(forkError);
    CloseIfOpen(outPipe[0]);
    CloseIfOpen(errPipe[0]);
    CloseIfOpen(report[0]);
    return {};
  }
  // From here process owns the child and the read ends, so it is returned even when a setup step
  // failed; the caller can still collect exit status 127.
  Process process(pid, outPipe[0], errPipe[0]);

  // The report pipe closes at exec (or before the body runs); anything read
  // from it first is the step that failed.
  std::string failure;
  const auto deadline = Clock::now() + kDefaultTimeout;
  for (;;) {
    pollfd poller{report[0], POLLIN, 0};
    const int ready = ::poll(&poller, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      failure = "the child neither ran the program nor failed in time";
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file with nothing read means setup succeeded. If chdir failed, its message arrives
    // first, and the end of file follows when the child exits.
    if (n <= 0) {
      break;
    }
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  if (!failure.empty()) {
    ADD_FAILURE() << "launch of " << args[0] << ": " << failure;
  }
  return process;
}

// Checks the shape only: "9999/99/99 99:99:99 Start\n" matches. IsStartLine compares the actual
// time.
const std::regex& StartLinePattern() {
  static const std::regex pattern(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Start\n)");
  return pattern;
}

}  // namespace

// ------------------------------------------------------------ tmpfs in /tmp

namespace {

// The directories TmpfsUnderTmp made, and the process that made them.
std::vector<std::string> tmpfsDirs;
// Lets a forked child be told from the maker: the child inherits the list and the exit handler,
// but must not unmount its parent's directories.
pid_t tmpfsMaker = 0;

void RemoveTmpfsDirs() {
  if (::getpid() != tmpfsMaker) {
    return;
  }
  for (const std::string& dir : tmpfsDirs) {
    (void)::umount2(dir.c_str(), MNT_DETACH);
    (void)::rmdir(dir.c_str());
  }
}

}  // namespace

// Returns "" and sets dir on success; otherwise returns the reason and leaves dir alone. The
// mounts last until the process that made them exits.
std::string TmpfsUnderTmp(std::string_view prefix, std::string& dir) {
  std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return "mkdtemp: " + ErrnoText(errno);
  }
  // mkdtemp makes the directory with mode 0700, but the tmpfs mounted over it has a root of mode
  // 0755, so other users can enter.
  if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    // The text is built first because rmdir may change errno.
    std::string why = "mount " + pattern + ": " + ErrnoText(errno);
    (void)::rmdir(pattern.c_str());
    return why;
  }
  // True at the first call in a process, including a forked child, which drops the inherited list
  // and then answers only for its own directories.
  if (tmpfsMaker != ::getpid()) {
    tmpfsMaker = ::getpid();
    tmpfsDirs.clear();
    (void)std::atexit(RemoveTmpfsDirs);
  }
  tmpfsDirs.push_back(pattern);
  dir = std::move(pattern);
  return "";
}

// ---------------------------------------------------------------- namespace

namespace {

// These start as build paths, and CopyPrograms replaces each one as soon as its copy is complete.
// Program and CustomProgram therefore give different paths before and after EnterNamespace.
std::string program = SVCSTART_BUILT_PROGRAM;
std::string customProgram = SVCSTART_BUILT_CUSTOM_PROGRAM;
std::string programDir;

// CopyPrograms puts both launchers, mode 0755, on a tmpfs of this namespace
// (mode 0755) at a fresh directory under /tmp; "" when done, else why not.
std::string CopyPrograms() {
  if (std::string why = TmpfsUnderTmp("svcstart-programs", programDir); !why.empty()) {
    return why;
  }
  for (std::string* path : {&program, &customProgram}) {
    int error = 0;
    const std::optional<std::string> content = ReadQuietly(*path, &error);
    if (!content.has_value()) {
      return "read " + *path + ": " + ErrnoText(error);
    }
    // Both copies are called svcstart and differ only in directory; the second needs its
    // subdirectory made first.
    const std::string copy = programDir + (path == &program ? "/svcstart" : "/custom/svcstart");
    if (path == &customProgram && ::mkdir((programDir + "/custom").c_str(), 0755) != 0) {
      return "mkdir " + programDir + "/custom: " + ErrnoText(errno);
    }
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    // The mode passed to open is cut by the umask, so with 077 it would be 0700. fchmod sets the
    // full 0755.
    const bool written = fd >= 0 && WriteEverything(fd, *content) && ::fchmod(fd, 0755) == 0;
    // Kept for the message, since close may change errno.
    const int saved = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    if (!written) {
      return "copy to " + copy + ": " + ErrnoText(saved);
    }
    *path = copy;
  }
  return "";
}

}  // namespace

const std::string& Program() { return program; }
const std::string& CustomProgram() { return customProgram; }

// The work runs once and its result is kept, so later calls return the same text, even after a
// failure. "" means the namespace is ready.
const std::string& EnterNamespace() {
  static const std::string reason = []() -> std::string {
    const std::string prefix = "needs root and mount namespaces: ";
    if (::geteuid() != 0) {
      return prefix + "not running as root (effective uid " + std::to_string(::geteuid()) + ")";
    }
    const std::string before = ReadLink("/proc/self/ns/mnt");
    // unshare moves the calling thread, and threads started later follow it; one already running
    // would keep the old mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
      return prefix + "unshare(CLONE_NEWNS): " + ErrnoText(errno);
    }
    // Before any other mount: from here on nothing propagates to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return prefix + "making / private: " + ErrnoText(errno);
    }
    const std::string after = ReadLink("/proc/self/ns/mnt");
    // Confirms the move by comparing the namespace links, so that no fixture is mounted over the
    // host's files if nothing changed.
    if (after.empty() || after == before) {
      return prefix + "the mount namespace did not change (" + before + ")";
    }
    // Orphaned descendants now become children of this process instead of init's. Wait relies on
    // this to see background processes, and Descendants to find them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      return prefix + "PR_SET_CHILD_SUBREAPER: " + ErrnoText(errno);
    }
    // Comes last because the copies need a tmpfs that stays inside this namespace.
    if (const std::string copied = CopyPrograms(); !copied.empty()) {
      return "cannot copy the launchers where every user can run them: " + copied;
    }
    return "";
  }();
  return reason;
}

// ------------------------------------------------------------------ Sandbox

testing::AssertionResult Sandbox::Prepare() {
  if (!EnterNamespace().empty()) {
    return testing::AssertionFailure() << EnterNamespace();
  }
  // A non-empty fixtureDir marks a prepared sandbox; Release clears it, after which Prepare may
  // run again.
  if (!fixtureDir.empty()) {
    return testing::AssertionFailure() << "sandbox prepared twice";
  }
  char pattern[] = "/tmp/svcstart-sandbox.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return testing::AssertionFailure() << "mkdtemp: " << ErrnoText(errno);
  }
  fixtureDir = pattern;

  // The first failure turns the remaining mountOne calls into no-ops. Only mounts that succeeded
  // are recorded, so Release undoes exactly those.
  std::string failure;
  auto mountOne = [&](const char* source, const std::string& target, const char* type,
                      unsigned long flags, const char* data) {
    if (!failure.empty()) {
      return;
    }
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
      failure = "mount " + target + ": " + ErrnoText(errno);
      return;
    }
    mounts.push_back(target);
  };
  // The fixture files live in memory of this namespace only.
  mountOne("tmpfs", fixtureDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700");
  for (const char* name : {"passwd", "group", "nsswitch.conf"}) {
    if (!failure.empty()) {
      break;
    }
    const std::string source = std::string(kFixtureDir) + "/" + name;
    int error = 0;
    const std::optional<std::string> text = ReadQuietly(source, &error);
    if (!text.has_value()) {
      failure = "read " + source + ": " + ErrnoText(error);
      break;
    }
    // Has to follow the tmpfs mount, which would hide files written earlier, and precede the bind
    // mounts, whose sources must exist.
    WriteFixture(name, *text);
  }
  mountOne("tmpfs", "/home", "tmpfs", 0, "mode=0755,uid=0,gid=0");
  for (const char* name : {"passwd", "group", "nsswitch.conf"}) {
    mountOne((fixtureDir + "/" + name).c_str(), std::string("/etc/") + name, nullptr, MS_BIND,
             nullptr);
  }
  if (!failure.empty()) {
    Release();
    return testing::AssertionFailure() << failure;
  }
  return testing::AssertionSuccess();
}

void Sandbox::Release() {
  // Undone in reverse, so the binds over /etc go before the tmpfs that holds their source files.
  // MNT_DETACH works even when something still has a file open.
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    if (::umount2(mount->c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << *mount << ": " << ErrnoText(errno);
    }
  }
  mounts.clear();
  if (!fixtureDir.empty()) {
    // The files normally went away with the tmpfs, so these unlinks usually find nothing and their
    // results are ignored. rmdir needs the directory empty.
    for (const char* name : {"passwd", "group", "nsswitch.conf"}) {
      ::unlink((fixtureDir + "/" + name).c_str());
    }
    if (::rmdir(fixtureDir.c_str()) != 0) {
      ADD_FAILURE() << "rmdir " << fixtureDir << ": " << ErrnoText(errno);
    }
    fixtureDir.clear();
  }
}

void Sandbox::WriteFixture(const std::string& name, std::string_view text) {
  if (fixtureDir.empty()) {
    ADD_FAILURE() << "sandbox not prepared";
    return;
  }
  // Rewritten in place: the bind mount shows this very inode.
  WriteFile(fixtureDir + "/" + name, text, 0644);
}

void Sandbox::SetPasswd(std::string_view text) { WriteFixture("passwd", text); }
void Sandbox::SetGroup(std::string_view text) { WriteFixture("group", text); }

// With MS_BIND the remount changes the flags of this mount only and keeps the files already there.
// It lasts until Release; the next Prepare mounts an empty, writable /home.
void Sandbox::RemountHomeReadOnly() {
  if (::mount(nullptr, "/home", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << "remount /home read-only: " << ErrnoText(errno);
  }
}

// A skip or a fatal failure here keeps the test body from running, but TearDown still runs. That
// is fine, as Release does nothing on an unprepared sandbox.
void SandboxTest::SetUp() {
  if (const std::string& unavailable = EnterNamespace(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  ASSERT_TRUE(box.Prepare());
}

// Discards changes to the fixtures and everything under /home, but leaves running processes alone.
void SandboxTest::Fresh() {
  box.Release();
  ASSERT_TRUE(box.Prepare());
}

void SandboxTest::TearDown() {
  // Processes go first, so none is still using the mounts when they are removed.
  KillAll();
  box.Release();
}

// ------------------------------------------------------------------ processes

int RunResult::ExitCode() const {
  // Real exit codes are 0 to 255, so -1 is free to mean killed by a signal or not reaped.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launched process has its status in its own field and is not listed in others, so it is
// checked separately.
bool RunResult::HasReaped(pid_t wanted) const {
  if (wanted == pid && status != -1) {
    return true;
  }
  return std::any_of(others.begin(), others.end(),
                     [&](const Reaped& other) { return other.pid == wanted; });
}

std::string RunResult::Describe() const {
  std::string text = "launched pid " + std::to_string(pid) + ": " + DescribeStatus(status);
  for (const Reaped& other : others) {
    text += "; reaped pid " + std::to_string(other.pid) + ": " + DescribeStatus(other.status);
  }
  if (timedOut) {
    text += "; timed out";
  }
  text += "; stdout " + Quote(out) + "; stderr " + Quote(err);
  return text;
}

// The source is left with -1 everywhere, so its destructor neither kills nor closes what now
// belongs here.
Process::Process(Process&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      exitStatus(std::exchange(other.exitStatus, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid > 0) {
      KillAll();
    }
    CloseOutputs();
    pid = std::exchange(other.pid, -1);
    out = std::exchange(other.out, -1);
    err = std::exchange(other.err, -1);
    exitStatus = std::exchange(other.exitStatus, -1);
  }
  return *this;
}

// A Process that was never waited for ends all descendants of the test process, not just its own
// child.
Process::~Process() {
  CloseOutputs();
  if (pid > 0) {
    KillAll();
  }
}

void Process::CloseOutputs() {
  CloseIfOpen(out);
  CloseIfOpen(err);
}

// Works in two phases under one deadline: read the captured streams to their end, then reap until
// no child is left. Reading comes first because a child that fills its pipe would block and never
// exit.
RunResult Process::Wait(std::chrono::milliseconds timeout) {
  RunResult result;
  result.pid = pid;
  // If WaitForExit already reaped the process, waitpid will not report it again, so the saved
  // status is used.
  result.status = exitStatus;
  if (pid <= 0) {
    CloseOutputs();
    ADD_FAILURE() << "wait: nothing was launched";
    return result;
  }
  const auto deadline = Clock::now() + timeout;

  // End of file needs every copy of the write end closed, so a background process that keeps
  // stdout open holds this loop until the deadline.
  while (!result.timedOut && (out >= 0 || err >= 0)) {
    pollfd pollers[2];
    // The three arrays run in step and hold only open streams: once out is closed, err sits at
    // index 0. Owners point at the members, so closing a stream sets it to -1 and ends the loop.
    int* owners[2];
    std::string* sinks[2];
    nfds_t count = 0;
    if (out >= 0) {
      pollers[count] = {out, POLLIN, 0};
      owners[count] = &out;
      sinks[count++] = &result.out;
    }
    if (err >= 0) {
      pollers[count] = {err, POLLIN, 0};
      owners[count] = &err;
      sinks[count++] = &result.err;
    }
    const int left = MillisecondsLeft(deadline);
    // Once the time is used up poll is skipped, so a child that writes without pause still times
    // out.
    const int ready = left == 0 ? 0 : ::poll(pollers, count, left);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      ADD_FAILURE() << "wait: poll: " << ErrnoText(errno);
      CloseOutputs();
      break;
    }
    if (ready == 0) {
      result.timedOut = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hangup without data also sets revents, and the read then returns 0.
      if (pollers[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a read error finishes this stream; an interrupted read is tried again in
        // the next round.
        CloseIfOpen(*owners[i]);
      }
    }
  }

  // Takes any child, including orphans passed to us. If a launcher exits after starting a
  // background process, its status goes to result.status and the other's to others.
  while (!result.timedOut) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped > 0) {
      if (reaped == pid) {
        result.status = status;
      } else {
        result.others.push_back({reaped, status});
      }
      continue;
    }
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    if (reaped < 0) {
      // ECHILD is the normal way out: nothing is left to wait for.
      if (errno != ECHILD) {
        ADD_FAILURE() << "wait: waitpid: " << ErrnoText(errno);
      }
      break;
    }
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  if (result.timedOut) {
    // What is killed now is sorted into the result like the rest, so the message shows how each
    // process ended.
    std::vector<Reaped> killed;
    KillAndReap(&killed);
    for (const Reaped& one : killed) {
      if (one.pid == pid) {
        result.status = one.status;
      } else {
        result.others.push_back(one);
      }
    }
    ADD_FAILURE() << "timed out after " << timeout.count()
                  << " ms waiting for the launched process, its output and every process "
                     "reparented to us; all were killed. "
                  << result.Describe();
  }
  // Leaves the Process empty: the destructor has nothing to do, and a second Wait reports that
  // nothing was launched.
  CloseOutputs();
  pid = -1;
  exitStatus = -1;
  return result;
}

// Reaps only the launched process and leaves its orphans and output for Wait. It does not read the
// pipes, so a child with more output than they hold cannot exit. The result is a raw wait status,
// 256 for exit code 1, or -1 on failure.
int Process::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid <= 0) {
    ADD_FAILURE() << "wait for exit: nothing was launched";
    return -1;
  }
  // A process can be reaped only once, so repeated calls answer from the saved status.
  if (exitStatus != -1) {
    return exitStatus;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      exitStatus = status;
      return status;
    }
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "wait for exit: waitpid " << pid << ": " << ErrnoText(errno);
      return -1;
    }
    if (Clock::now() >= deadline) {
      // The process is left running, so the caller can still call Wait.
      ADD_FAILURE() << "launched process " << pid << " did not exit within " << timeout.count()
                    << " ms";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Process Launch(const LaunchOptions& options) { return LaunchWith(options, nullptr); }

Process LaunchFunction(const LaunchOptions& options, const std::function<int()>& body) {
  return LaunchWith(options, &body);
}

Reported RunReporting(const LaunchOptions& options, const std::function<std::string()>& describe) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << ErrnoText(errno);
    return {};
  }
  // The child is a fork without exec, so it still has the report pipe. describe runs after the
  // directory, ids and environment were set, and sees them as a launched program would.
  Process child = LaunchFunction(options, [&]() {
    ::close(report[0]);
    return WriteEverything(report[1], describe()) ? 0 : 1;
  });
  ::close(report[1]);
  // The pipe is read only after the child has ended, so the facts have to fit in the pipe's
  // buffer. The write end was closed above, or ReadToEnd would never finish.
  Reported reported{.run = child.Wait(), .facts = ""};
  reported.facts = ReadToEnd(report[0]).value_or("<unreadable>");
  ::close(report[0]);
  return reported;
}

RunResult Run(const LaunchOptions& options, std::chrono::milliseconds timeout) {
  Process process = Launch(options);
  // The failed launch is already recorded; calling Wait would only add a second failure.
  if (process.Pid() <= 0) {
    return {};
  }
  return process.Wait(timeout);
}

void KillAll() { KillAndReap(nullptr); }

// ------------------------------------------------------------------ files

std::optional<std::string> ReadFile(const std::string& path) {
  int error = 0;
  auto content = ReadQuietly(path, &error);
  // A missing file is an ordinary answer and gives nullopt; any other error also fails the test.
  if (!content && error != ENOENT) {
    ADD_FAILURE() << "read " << path << ": " << ErrnoText(error);
  }
  return content;
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode, uid_t uid,
               gid_t gid) {
  // Starts with mode 0600 so others cannot open a new file before its owner and mode are set. An
  // existing file keeps its inode, which WriteFixture needs, and a symlink as the last component
  // is refused.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << ErrnoText(errno);
    return;
  }
  // fchown precedes fchmod because changing the owner can clear the set-user-ID and set-group-ID
  // bits. fchmod also ignores the umask.
  if (!WriteEverything(fd, content) || ::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode) != 0) {
    ADD_FAILURE() << "write " << path << ": " << ErrnoText(errno);
  }
  ::close(fd);
}

void MakeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  // The steps stop at the first error, so after a failure the directory may exist with mode 0700
  // or the wrong owner.
  if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), uid, gid) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "mkdir " << path << ": " << ErrnoText(errno);
  }
}

void MakeSymlink(const std::string& target, const std::string& path, uid_t uid, gid_t gid) {
  // lchown changes the link itself; chown would follow it to the target.
  if (::symlink(target.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), uid, gid) != 0) {
    ADD_FAILURE() << "symlink " << path << ": " << ErrnoText(errno);
  }
}

// Uses lstat, so a symlink is described as itself. A missing path is not a failure and gives an
// empty FileStat.
FileStat Stat(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      ADD_FAILURE() << "lstat " << path << ": " << ErrnoText(errno);
    }
    return {};
  }
  // Splits the mode: 040755 gives type 040000 and permissions 0755.
  return FileStat{true, info.st_mode & S_IFMT, static_cast<unsigned>(info.st_mode & 07777),
                  info.st_uid, info.st_gid};
}

// Gives texts such as "file 0644 0:0" or "link -> target 0:0". Links show no permissions, since
// Linux does not use them.
std::string Summary(const std::string& path) {
  const FileStat info = Stat(path);
  if (!info.exists) {
    return "missing";
  }
  const std::string owner = std::to_string(info.uid) + ":" + std::to_string(info.gid);
  if (info.type == S_IFLNK) {
    return "link -> " + ReadLink(path) + " " + owner;
  }
  const char* kind = info.type == S_IFDIR   ? "dir"
                     : info.type == S_IFREG ? "file"
                     : info.type == S_IFIFO ? "fifo"
                                            : "other";
  char perm[8];
  (void)std::snprintf(perm, sizeof perm, "%04o", info.perm);
  return std::string(kind) + " " + perm + " " + owner;
}

// Lists everything below dir, but not dir itself, as lines like "a/b file 0644 0:0". The final
// sort makes the result independent of readdir's order.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> entries;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    // Copied, because pop_back destroys the original.
    const std::string relative = pending.back();
    pending.pop_back();
    std::string path = dir;
    path += '/';
    path += relative;
    DIR* handle = ::opendir(path.c_str());
    if (handle == nullptr) {
      ADD_FAILURE() << "opendir " << dir << "/" << relative << ": " << ErrnoText(errno);
      continue;
    }
    while (const dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      std::string child = relative;
      if (!child.empty()) {
        child += '/';
      }
      child += name;
      std::string full = dir;
      full += '/';
      full += child;
      const std::string summary = Summary(full);
      std::string line = child;
      line += ' ';
      line += summary;
      entries.push_back(std::move(line));
      // Links are summarised as "link ->", so they are not followed and a loop of links cannot
      // trap the walk.
      if (summary.starts_with("dir ")) {
        pending.push_back(child);
      }
    }
    ::closedir(handle);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

testing::AssertionResult IsStartLine(std::string_view text, std::time_t earliest,
                                     std::time_t latest, int utcOffset) {
  if (!std::regex_match(text.begin(), text.end(), StartLinePattern())) {
    return testing::AssertionFailure() << Quote(text) << " is not one Start line";
  }
  // Both ends count. The exact second of the log line is unknown, so each one is rendered and
  // compared; if earliest is after latest, nothing matches.
  for (std::time_t second = earliest; second <= latest; ++second) {
    // Adding the offset and formatting as UTC keeps this process's own time zone out of it: second
    // 0 with offset 3600 is rendered as 01:00:00.
    const std::time_t shifted = second + utcOffset;
    std::tm local{};
    ::gmtime_r(&shifted, &local);
    char expected[64];
    (void)std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S Start\n", &local);
    if (text == expected) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure()
         << Quote(text) << " is not the local time (UTC" << (utcOffset >= 0 ? "+" : "") << utcOffset
         << " s) of a second from " << earliest << " to " << latest;
}

testing::AssertionResult IsDecimalPid(std::string_view text, pid_t* pid) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Refuses signs, blanks, leading zeros and "0". Ten digits are enough for 2147483647 and always
  // fit in a long long, so stoll cannot overflow.
  const bool digits = !text.empty() && text.size() <= 10 && text.front() != '0' &&
                      std::all_of(text.begin(), text.end(), isDigit);
  if (!digits) {
    return testing::AssertionFailure() << Quote(text) << " is not the decimal digits of a pid";
  }
  const long long value = std::stoll(std::string(text));
  // Ten digits can still be too many: 9999999999 gets this far and is refused. *pid is written
  // only on success.
  if (value > 0x7fffffff) {
    return testing::AssertionFailure() << Quote(text) << " is too large for a pid";
  }
  *pid = static_cast<pid_t>(value);
  return testing::AssertionSuccess();
}

std::optional<std::string> WaitForLogLine(const std::string& path,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    int error = 0;
    if (auto content = ReadQuietly(path, &error)) {
      std::size_t start = 0;
      // Only lines that already end in a newline are examined, so a half-written one waits for the
      // next round. The newline is part of the view because the pattern requires it.
      for (std::size_t end; (end = content->find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string_view line(content->data() + start, end + 1 - start);
        if (line.starts_with("Err: ") ||
            std::regex_match(line.begin(), line.end(), StartLinePattern())) {
          return content;
        }
      }
      // Kept for the timeout message. A file that cannot be read yet simply counts as not ready.
      last = *content;
    }
    // Tested after reading, so even a zero timeout looks at the file once.
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "no Start or Err line in " << path << " after " << timeout.count()
                    << " ms; it holds " << Quote(last);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

testing::AssertionResult EndedWith(const RunResult& run, int code) {
  if (run.timedOut) {
    return testing::AssertionFailure() << run.Describe();
  }
  // The launched process ended with the code itself and left nothing behind.
  if (run.others.empty() && run.ExitCode() == code) {
    return testing::AssertionSuccess();
  }
  // Otherwise the launched process exited 0 and exactly one process passed to us ended with the
  // code, as when a launcher starts its work in the background.
  if (run.others.size() == 1 && run.ExitCode() == 0 && WIFEXITED(run.others[0].status) &&
      WEXITSTATUS(run.others[0].status) == code) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "wanted the start to end with exit " << code << "; " << run.Describe();
}

std::vector<std::string> Sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Returns the pid of a child that keeps the lock until it is killed, or -1. A separate process is
// used because traditional fcntl locks do not conflict within one process. Process::Wait waits for
// every child, so it cannot finish while the holder lives.
pid_t HoldLock(const LockRequest& request) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    struct flock lock {};
    lock.l_type = request.type;
    lock.l_whence = SEEK_SET;
    lock.l_start = request.start;
    lock.l_len = request.length;
    // The ids change before the file is opened, so the open is checked against that user. Groups
    // go first, while the child may still change them.
    if (request.uid.has_value() && (::setgroups(0, nullptr) != 0 ||
                                    ::setresgid(*request.uid, *request.uid, *request.uid) != 0 ||
                                    ::setresuid(*request.uid, *request.uid, *request.uid) != 0)) {
      ::_exit(1);
    }
    const int file =
        ::open(request.path.c_str(), (request.type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // The descriptors are kept on purpose: closing the file would release the lock.
    if (file < 0 || ::fcntl(file, request.command, &lock) != 0 ||
        (!request.holdDirectory.empty() &&
         ::open(request.holdDirectory.c_str(), O_PATH | O_CLOEXEC) < 0)) {
      ::_exit(1);
    }
    (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    // pause returns after a handled signal, so it is repeated; the holder must not fall through
    // into the test code.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  if (holder < 0) {
    ::close(ready[0]);
    return -1;
  }
  pollfd polled{ready[0], POLLIN, 0};
  char byte = 0;
  // A byte means the lock is held. If the child failed, its exit closes the last write end, poll
  // wakes and the read returns 0.
  const bool held = ::poll(&polled, 1, static_cast<int>(kDefaultTimeout.count())) == 1 &&
                    ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Killed and reaped here, so a failed holder does not turn up among the processes of a later
  // Wait.
  if (!held) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return -1;
  }
  return holder;
}

}  // namespace sandbox
