// The sandbox for tests that run the real program as root. A test process
// enters a private mount namespace once (nothing it mounts reaches the host),
// becomes a child subreaper, and each test gets a fresh tmpfs on /home and
// its own user database bind-mounted over /etc/passwd, /etc/group and
// /etc/nsswitch.conf. Processes are launched with chosen credentials,
// descriptors, umask, environment and capability bounding set, and are
// waited for with a time bound together with every process that is
// reparented to the test process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// The zone every launched process gets by default, and its offset from UTC:
// "XYZ-3" is three hours east of Greenwich.
inline constexpr const char* kTestZone = "XYZ-3";
inline constexpr int kTestUtcOffset = 3 * 3600;

// The fixture user database (root 0:0, daemon 1:1, orvik 1000:1000) and an
// nsswitch.conf with only the files: other modules invent "root"
// and "nobody" even when the files lack them. Each Sandbox starts from the
// copies in tests/fixtures, the one set that the benchmark and the package
// check use too.
inline constexpr const char* kFixtureDir = SVCSTART_FIXTURE_DIR;

// The layout Program() is built with: /home/orvik, its run and log
// directories, the pid file and the log.
inline const std::string kOrvik = "/home/orvik";
inline const std::string kRunDir = kOrvik + "/rundir";
inline const std::string kLogDir = kOrvik + "/logdir";
inline const std::string kPidPath = kRunDir + "/service.pid";
inline const std::string kLogPath = kLogDir + "/service.log";

// EnterNamespace puts this process, once, into a private mount namespace
// whose mounts propagate nowhere, and makes it a child subreaper. It returns
// "" when that is done, otherwise why the namespace tests cannot run here
// ("needs root and mount namespaces: ...").
[[nodiscard]] const std::string& EnterNamespace();

// Program is the launcher under test, built with the settings these tests
// assume (user daemon, /home/orvik/rundir/service.pid,
// /home/orvik/logdir/service.log) whatever the product build was configured
// with; CustomProgram is one built with other settings. EnterNamespace
// copies both into a directory of the namespace that every fixture user can
// reach, since the build tree may lie below a home of mode 0700; before
// that, and where it failed, these are the built files.
[[nodiscard]] const std::string& Program();
[[nodiscard]] const std::string& CustomProgram();

// Sandbox is the per-test file system: Prepare mounts a fresh /home (tmpfs,
// 0755 root:root) and the user database files; Release undoes every mount
// and removes the temporary directory. Prepare refuses to mount anything
// unless EnterNamespace succeeded.
class Sandbox {
 public:
  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { Release(); }

  [[nodiscard]] testing::AssertionResult Prepare();
  void Release();

  // Replace the text of /etc/passwd or /etc/group for what runs next.
  void SetPasswd(std::string_view text);
  void SetGroup(std::string_view text);

  // Makes /home read-only.
  void RemountHomeReadOnly();

 private:
  void WriteFixture(const std::string& name, std::string_view text);

  std::string fixtureDir;
  std::vector<std::string> mounts;  // in mounting order
};

// SandboxTest is a fixture with a prepared Sandbox; it skips the test where
// the namespace cannot be had.
class SandboxTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Fresh gives the next row of a table its own /home and user database.
  void Fresh();

  Sandbox box;
};

// Ids are the credentials a launched process starts with.
struct Ids {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;

  // Of is uid and gid as real, effective and saved IDs, groups just {gid}.
  static Ids Of(uid_t uid, gid_t gid) { return Ids{uid, uid, uid, gid, gid, gid, {gid}}; }
};

// Stream says what a launched process finds on 0, 1 or 2.
struct Stream {
  enum class Kind { Capture, Null, Closed, Given };
  Kind kind = Kind::Null;
  int fd = -1;  // for Given: a descriptor of ours, 3 or above

  static Stream Capture() { return {Kind::Capture, -1}; }  // 1 and 2 only
  static Stream Null() { return {Kind::Null, -1}; }
  static Stream Closed() { return {Kind::Closed, -1}; }
  static Stream Given(int fd) { return {Kind::Given, fd}; }
};

struct LaunchOptions {
  // Empty: the program alone. argv[0] is also the file executed.
  std::vector<std::string> argv;
  // The whole environment; add or erase names as the test wants.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TZ", kTestZone}};
  std::string cwd = "/";
  mode_t umask = 022;
  // Unset: the test's own (root).
  std::optional<Ids> ids;
  std::array<Stream, 3> fds = {Stream::Null(), Stream::Capture(), Stream::Capture()};
  // Capabilities removed from the bounding set before exec (CAP_SETGID...).
  std::vector<int> dropCapabilities;
};

struct Reaped {
  pid_t pid = -1;
  int status = 0;  // as waitpid gives it
};

struct RunResult {
  pid_t pid = -1;
  int status = -1;             // wait status of the launched process; -1 if never reaped
  std::string out;             // every byte read from a captured 1
  std::string err;             // every byte read from a captured 2
  std::vector<Reaped> others;  // every other process reaped, in order
  bool timedOut = false;

  // ExitCode is the launched process's exit status, or -1 when it was killed
  // by a signal or never reaped.
  [[nodiscard]] int ExitCode() const;
  // HasReaped says whether pid is the launched process or one of the others.
  [[nodiscard]] bool HasReaped(pid_t pid) const;
  // Describe is every status and both outputs, for failure messages.
  [[nodiscard]] std::string Describe() const;
};

// Process is a launched process not yet waited for; dropping it unwaited
// kills it and everything reparented to us.
class Process {
 public:
  Process() = default;
  // Takes over pid and the read ends of the captured 1 and 2 (-1: none).
  Process(pid_t pid, int out, int err) : pid(pid), out(out), err(err) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] pid_t Pid() const { return pid; }

  // Wait reads captured 1 and 2 until end of file, then reaps the launched
  // process and every other child until none is left. Past timeout it kills
  // them all, reaps them, and fails the test.
  RunResult Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

  // WaitForExit reaps the launched process alone and returns its wait
  // status, leaving the outputs and every other process to Wait, which
  // reports the status kept here. Past timeout it fails the test and returns
  // -1, killing nothing.
  int WaitForExit(std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  void CloseOutputs();

  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int exitStatus = -1;  // the launched process's, once WaitForExit reaped it
};

// Launch starts the program as options say. A launch that fails (fork, or a
// step in the child before exec) fails the test and returns a handle with
// pid -1 or a child that has exited 127.
[[nodiscard]] Process Launch(const LaunchOptions& options);
// LaunchFunction forks with the same preparation, then runs body in the
// child (environment replaced by options.env) and exits with its result.
[[nodiscard]] Process LaunchFunction(const LaunchOptions& options,
                                     const std::function<int()>& body);
// Reported is how a child of RunReporting ran and the facts it sent back.
struct Reported {
  RunResult run;
  std::string facts;
};
// RunReporting runs describe in a child launched as LaunchFunction does and
// waits for it; the facts that describe returns come back through a pipe,
// and the child exits 0 once it has written them all.
Reported RunReporting(const LaunchOptions& options, const std::function<std::string()>& describe);
// Run is Launch then Wait.
RunResult Run(const LaunchOptions& options, std::chrono::milliseconds timeout = kDefaultTimeout);

// KillAll kills and reaps every child and descendant of this process.
void KillAll();

// ReadLink is the target of the symbolic link path, or "" when it cannot be
// read.
std::string ReadLink(const std::string& path);

// ReadToEnd reads fd until end of file; nothing (and *error, when given,
// set to errno) when a read fails.
[[nodiscard]] std::optional<std::string> ReadToEnd(int fd, int* error = nullptr);
// ReadQuietly is the content of path, or nothing when it cannot be read (a
// process that is gone, a file not there yet); it never fails the test.
[[nodiscard]] std::optional<std::string> ReadQuietly(const std::string& path, int* error = nullptr);

// TmpfsUnderTmp mounts a tmpfs of this namespace (mode 0755) at a fresh
// directory /tmp/PREFIX.XXXXXX and puts its path in dir: "" when done, else
// why not. The process that made it unmounts and removes it at its exit (a
// forked child that calls exit leaves both), so nothing stays in the
// host's /tmp.
[[nodiscard]] std::string TmpfsUnderTmp(std::string_view prefix, std::string& dir);

// StatusLines are the lines of /proc/PID/status that name (as "Uid",
// "CapEff"), in the file's order, with trailing blanks removed; nothing
// when pid is gone.
[[nodiscard]] std::string StatusLines(pid_t pid, const std::vector<std::string>& names);

// Files. These fail the test on an error they do not expect.
[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
void MakeDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
void MakeSymlink(const std::string& target, const std::string& path, uid_t uid = 0, gid_t gid = 0);

struct FileStat {
  bool exists = false;
  mode_t type = 0;    // S_IFREG, S_IFDIR, S_IFLNK ...
  unsigned perm = 0;  // the 07777 bits
  uid_t uid = 0;
  gid_t gid = 0;
};
// Stat does not follow a final symbolic link.
[[nodiscard]] FileStat Stat(const std::string& path);
// Summary is "dir 0755 1:1", "file 0640 0:0", "link -> TARGET 0:0" or "missing".
[[nodiscard]] std::string Summary(const std::string& path);
// Tree is "RELATIVE-PATH SUMMARY" for everything below dir, sorted.
[[nodiscard]] std::vector<std::string> Tree(const std::string& dir);

// IsStartLine holds when text is exactly one "YYYY/MM/DD HH:MM:SS Start\n"
// whose time is the local time (UTC plus utcOffset seconds) of a second
// from earliest to latest.
[[nodiscard]] testing::AssertionResult IsStartLine(std::string_view text, std::time_t earliest,
                                                   std::time_t latest,
                                                   int utcOffset = kTestUtcOffset);
// IsDecimalPid holds when text is the decimal digits of a positive pid, no
// sign, no zero in front, nothing else; the pid is stored in *pid.
[[nodiscard]] testing::AssertionResult IsDecimalPid(std::string_view text, pid_t* pid);

// EndedWith holds when the start sequence ended with exit status code: run
// by the launched process itself, or, where that one detached and exited 0,
// by the one child reparented to us.
[[nodiscard]] testing::AssertionResult EndedWith(const RunResult& run, int code);

// Sorted is entries in order, for comparing with Tree.
[[nodiscard]] std::vector<std::string> Sorted(std::vector<std::string> entries);

// WaitForLogLine polls path until it holds a whole Start line or a whole
// "Err: " line and returns its content; past timeout it fails the test and
// returns nothing.
std::optional<std::string> WaitForLogLine(const std::string& path,
                                          std::chrono::milliseconds timeout = kDefaultTimeout);

// LockRequest is a lock for HoldLock to take on path: type (F_WRLCK or
// F_RDLCK) over length bytes from start (0: to the end), by command
// (F_SETLK or F_OFD_SETLK), as user uid:uid with no groups where uid is
// set, with a descriptor of holdDirectory (O_PATH) as well where it is not
// empty.
struct LockRequest {
  std::string path{};
  short type = F_WRLCK;
  off_t start = 0;
  off_t length = 0;
  int command = F_SETLK;
  std::optional<uid_t> uid{};
  std::string holdDirectory{};
};

// HoldLock forks a process that takes the lock and then waits for a signal
// to end it, and gives its pid once it holds the lock; -1 (the process
// reaped) when it could not take it within kDefaultTimeout.
pid_t HoldLock(const LockRequest& request);

}  // namespace sandbox
