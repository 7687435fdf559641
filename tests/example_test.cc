// The example service's whole life in the sandbox: started as root, it
// detaches, reads its greeting as root, gives up root for good and serves
// on its socket until it is stopped; one instance at a time; it reopens its
// log on reload, also from the real logrotate with the stanza it ships; and
// it runs in the foreground under a supervisor through the run script it
// ships. It is stopped, asked for its status and reloaded through its own
// commands, as its users are told to.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"

namespace {

using sandbox::Ids;
using sandbox::LaunchOptions;
using sandbox::RunResult;
using Clock = std::chrono::steady_clock;

const std::string kExample = "/home/orvik/example";
const std::string kPidPath = kExample + "/run/service.pid";
const std::string kSocketPath = kExample + "/run/service.sock";
const std::string kLogPath = kExample + "/log/service.log";
const std::string kGreetingPath = kExample + "/greeting";
// The example, copied where daemon can run it: the build tree may lie below
// a home of mode 0700.
const std::string kProgram = "/home/bin/svcstart_example";
// Where the shipped stanza and run script name the installed example.
const std::string kInstalledProgram = "/usr/local/sbin/svcstart_example";

// WaitUntil polls done for up to ten seconds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Connect is a connection to the service's socket, or -1.
int Connect() {
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  kSocketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// Ask connects to the service's socket and reads its answer to the end;
// nothing when no connection can be made.
std::optional<std::string> Ask() {
  const int client = Connect();
  if (client < 0) {
    return std::nullopt;
  }
  std::optional<std::string> answer = sandbox::ReadToEnd(client);
  ::close(client);
  return answer;
}

// Hello is the answer of the service at pid with the default greeting.
std::string Hello(pid_t pid) { return "hello from pid " + std::to_string(pid) + "\n"; }

// Messages are the log's lines with their time stamps taken off; a line
// without one is kept whole, marked "unstamped: ".
std::vector<std::string> Messages(const std::string& log) {
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    messages.push_back(std::regex_match(line, match, stamped) ? match[1].str()
                                                              : "unstamped: " + line);
  }
  return messages;
}

// LogMessages are the messages of the log at path; none when it is missing.
std::vector<std::string> LogMessages(const std::string& path = kLogPath) {
  return Messages(sandbox::ReadQuietly(path).value_or(""));
}

// Said is how a command of the example ended: its exit status (-1 for a
// signal or a timeout) and what it wrote to 1 and to 2.
struct Said {
  int code = -1;
  std::string out;
  std::string err;

  bool operator==(const Said&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const Said& said) {
  return stream << "exit " << said.code << ", out \"" << said.out << "\", err \"" << said.err
                << "\"";
}

// A command that succeeded and said nothing.
const Said kSilent{0, "", ""};

// ReadAvailable reads what fd holds without waiting, up to end of file.
std::string ReadAvailable(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Command runs argv as uid (with its own group alone), in a plain fork that
// is waited for alone: the running service stays our child meanwhile, which
// a sandbox process's wait for every child would wait for. Past ten seconds
// the command is killed and the test fails.
Said Command(const std::vector<std::string>& argv, uid_t uid = 0) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t gid = uid;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) != 0 || ::dup2(out[1], 1) != 1 || ::dup2(err[1], 2) != 2 ||
        (uid != 0 && (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                      ::setresuid(uid, uid, uid) != 0))) {
      ::_exit(126);
    }
    char path[] = "PATH=/usr/bin:/bin";
    char zone[] = "TZ=XYZ-3";
    char* env[] = {path, zone, nullptr};
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Said said;
  const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      ADD_FAILURE() << argv[0] << " " << argv.back() << " did not end within ten seconds";
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  said.code = child > 0 && status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  said.out = ReadAvailable(out[0]);
  said.err = ReadAvailable(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  return said;
}

// Example runs the example's command as uid.
Said Example(const std::string& command, uid_t uid = 0) {
  return Command({kProgram, command}, uid);
}

// ExitedWith says whether pid was reaped in run with exit status code.
testing::AssertionResult ExitedWith(const RunResult& run, pid_t pid, int code) {
  for (const sandbox::Reaped& other : run.others) {
    if (other.pid == pid && WIFEXITED(other.status) && WEXITSTATUS(other.status) == code) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure()
         << "wanted " << pid << " reaped with exit " << code << "; " << run.Describe();
}

// Serving holds once the first run has ended with status 0, and at once, with
// no wait: the log's last Start line is followed by the Listening line, the
// pid file names the detached run in *pid, and it answers on its socket.
testing::AssertionResult Serving(pid_t* pid, const std::string& greeting = "hello") {
  const std::vector<std::string> messages = LogMessages();
  const auto start = std::find(messages.rbegin(), messages.rend(), "Start");
  if (start == messages.rend() || start == messages.rbegin() ||
      *(start - 1) != "Listening on " + kSocketPath) {
    return testing::AssertionFailure()
           << "not listening; log: " << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  }
  if (auto named = sandbox::IsDecimalPid(sandbox::ReadQuietly(kPidPath).value_or(""), pid);
      !named) {
    return named;
  }
  const std::string wanted = greeting + " from pid " + std::to_string(*pid) + "\n";
  if (const std::optional<std::string> answer = Ask(); answer != wanted) {
    return testing::AssertionFailure()
           << "answer: " << answer.value_or("<no connection>") << ", wanted " << wanted;
  }
  return testing::AssertionSuccess();
}

// LaunchListening launches the example into *first; once its first run has
// ended with status 0 the detached run, *pid, serves.
testing::AssertionResult LaunchListening(sandbox::Process* first, pid_t* pid,
                                         const std::string& greeting = "hello") {
  LaunchOptions options;
  options.argv = {kProgram};
  *first = sandbox::Launch(options);
  if (const int status = first->WaitForExit(); status != 0) {
    return testing::AssertionFailure()
           << "first run: wait status " << status << "; " << first->Wait().Describe();
  }
  return Serving(pid, greeting);
}

// HasLine waits until the file at path holds line, a whole line.
bool HasLine(const std::string& path, const std::string& line) {
  return WaitUntil([&] {
    std::istringstream lines(sandbox::ReadQuietly(path).value_or(""));
    for (std::string got; std::getline(lines, got);) {
      if (got == line) {
        return true;
      }
    }
    return false;
  });
}

// Installed is a file the example ships, with the installed example's path
// replaced throughout by the copy these tests run; "" when it names none.
std::string Installed(const std::string& name) {
  std::string text = sandbox::ReadFile(std::string(SVCSTART_EXAMPLE_DIR) + "/" + name).value_or("");
  if (text.find(kInstalledProgram) == std::string::npos) {
    return "";
  }
  for (std::size_t at = 0; (at = text.find(kInstalledProgram, at)) != std::string::npos;
       at += kProgram.size()) {
    text.replace(at, kInstalledProgram.size(), kProgram);
  }
  return text;
}

class ExampleTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!IsSkipped()) {
      Install();
    }
  }

  // Renew gives the next row a fresh /home, with the example in it.
  void Renew() {
    Fresh();
    Install();
  }

 private:
  static void Install() {
    sandbox::MakeDir("/home/bin");
    const std::optional<std::string> program = sandbox::ReadFile(SVCSTART_EXAMPLE_PROGRAM);
    sandbox::WriteFile(kProgram, program.value_or(""), 0755);
  }
};

// Catches a first run that ends before the service serves, a service that
// does not detach or ends after Start, a pid file naming another process, a
// socket that does not answer or answers for another process, a greeting
// only root may read that is not read as root, root left in any ID, group
// or capability, a reload that leaves the service writing to the moved log,
// a new log not daemon's, a stop that returns before the service has
// stopped, one that is not logged, leaves the socket behind, empties no pid
// file or does not exit 0; by stop as root, by stop as daemon and by SIGINT.
TEST_F(ExampleTest, StartsServesReopensItsLogAndStops) {
  struct Row {
    const char* name;
    // A greeting only root may read, which the service answers with.
    bool greeting;
    // Who reloads and stops it; SIGINT: root reloads, and SIGINT stops it.
    uid_t uid;
    bool interrupt;
  };
  for (const Row row : {Row{"as root, a root-only greeting", true, 0, false},
                        Row{"as daemon", false, 1, false}, Row{"SIGINT", false, 0, true}}) {
    SCOPED_TRACE(row.name);
    Renew();
    std::string greeting = "hello";
    if (row.greeting) {
      sandbox::MakeDir(sandbox::kOrvik);
      sandbox::MakeDir(kExample);
      sandbox::WriteFile(kGreetingPath, "greetings\nignored\n", 0600);
      greeting = "greetings";
    }
    sandbox::Process first;
    pid_t pid = 0;
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(LaunchListening(&first, &pid, greeting));
    const std::time_t after = std::time(nullptr);

    // Serving: the pid file names the running service, which answers.
    ASSERT_NE(pid, first.Pid());
    EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(pid) + "/exe"), kProgram);
    const std::string log = sandbox::ReadFile(kLogPath).value_or("");
    const std::size_t firstLine = log.find('\n') + 1;
    EXPECT_TRUE(sandbox::IsStartLine(log.substr(0, firstLine), before, after)) << log;
    EXPECT_EQ(Messages(log.substr(firstLine)),
              std::vector<std::string>{"Listening on " + kSocketPath});
    EXPECT_EQ(sandbox::StatusLines(pid, {"Uid", "Gid", "Groups", "CapPrm", "CapEff"}),
              "Uid:\t1\t1\t1\t1\n"
              "Gid:\t1\t1\t1\t1\n"
              "Groups:\t1\n"
              "CapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\n");

    // Rotated: the log moved away, reload gives a new one that it writes to.
    ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
    EXPECT_EQ(Example("reload", row.uid), kSilent);
    EXPECT_TRUE(WaitUntil([] {
      return LogMessages() == std::vector<std::string>{"Reopened the log"};
    })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
    EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), log);
    EXPECT_EQ(Ask(), greeting + " from pid " + std::to_string(pid) + "\n");

    // Stopped: once stop returns, the Stop line is logged and the pid file
    // emptied.
    if (row.interrupt) {
      ASSERT_EQ(::kill(pid, SIGINT), 0);
    } else {
      EXPECT_EQ(Example("stop", row.uid), kSilent);
      EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Reopened the log", "Stop"}));
      EXPECT_EQ(sandbox::ReadQuietly(kPidPath), "");
    }
    const RunResult rest = first.Wait();
    EXPECT_TRUE(ExitedWith(rest, pid, 0));
    EXPECT_EQ(rest.out, "");
    EXPECT_EQ(rest.err, "");
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Reopened the log", "Stop"}));
    EXPECT_EQ(sandbox::ReadFile(kPidPath), "");
    std::vector<std::string> tree = {
        "log dir 0755 1:1", "log/service.log file 0640 1:1", "log/service.log.1 file 0640 1:1",
        "run dir 0755 1:1", "run/service.pid file 0640 1:1",
    };
    if (row.greeting) {
      tree.insert(tree.begin(), "greeting file 0600 0:0");
    }
    EXPECT_EQ(sandbox::Tree(kExample), tree);
  }
}

// Catches a service that ends, or no longer answers, when its log cannot be
// opened again on SIGHUP, one that does not say why in the log it goes on
// writing to, and one that does not reopen at a later SIGHUP.
TEST_F(ExampleTest, ALogThatCannotBeReopenedLeavesTheOldOneInUse) {
  sandbox::Process first;
  pid_t pid = 0;
  ASSERT_TRUE(LaunchListening(&first, &pid));

  // Rotated into a directory that daemon may no longer write.
  const std::string logDir = kExample + "/log";
  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  ASSERT_EQ(::chmod(logDir.c_str(), 0555), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(HasLine(kLogPath + ".1", "Err: open " + kLogPath + ": permission denied"))
      << sandbox::ReadQuietly(kLogPath + ".1").value_or("<no log>");
  EXPECT_EQ(Ask(), Hello(pid));
  EXPECT_EQ(sandbox::Summary(kLogPath), "missing");

  // Writable again: the next SIGHUP gives the new log.
  ASSERT_EQ(::chmod(logDir.c_str(), 0755), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([] {
    return LogMessages() == std::vector<std::string>{"Reopened the log"};
  })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  EXPECT_EQ(Ask(), Hello(pid));

  EXPECT_EQ(Example("stop"), kSilent);
  EXPECT_TRUE(ExitedWith(first.Wait(), pid, 0));
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Reopened the log", "Stop"}));
}

// Catches a second start that touches the pid file, directories or log of
// the instance running, or does not say in its exit status and on the
// terminal that it failed and why; a start that does not take over the pid
// file and socket a killed run left; and one that removes a file of
// another kind at the socket's path, or leaves the pid file naming the run
// that ended for the bind's error.
TEST_F(ExampleTest, ASecondStartTakesTheSocketOnlyWhenNobodyListens) {
  struct Row {
    const char* name;
    // What the first run is, or leaves, when the second starts.
    enum class Before { Running, Killed, RegularFile } before;
  };
  for (const Row row : {Row{"running", Row::Before::Running}, Row{"killed", Row::Before::Killed},
                        Row{"regular file", Row::Before::RegularFile}}) {
    SCOPED_TRACE(row.name);
    Renew();
    sandbox::Process first;
    pid_t firstPid = 0;
    ASSERT_TRUE(LaunchListening(&first, &firstPid));
    if (row.before != Row::Before::Running) {
      ASSERT_EQ(::kill(firstPid, SIGKILL), 0);
      (void)first.Wait();
      ASSERT_EQ(sandbox::Stat(kSocketPath).type, static_cast<mode_t>(S_IFSOCK));
    }
    if (row.before == Row::Before::RegularFile) {
      ASSERT_EQ(::unlink(kSocketPath.c_str()), 0);
      sandbox::WriteFile(kSocketPath, "daemon's\n", 0640, 1, 1);
    }
    const std::vector<std::string> tree = sandbox::Tree(kExample);
    const std::string log = sandbox::ReadFile(kLogPath).value_or("");

    switch (row.before) {
      case Row::Before::Running: {
        // Refused before it touches anything.
        EXPECT_EQ(
            Example("start"),
            (Said{1, "Err: already running as process " + std::to_string(firstPid) + "\n", ""}));
        EXPECT_EQ(sandbox::Tree(kExample), tree);
        EXPECT_EQ(sandbox::ReadFile(kPidPath), std::to_string(firstPid));
        EXPECT_EQ(sandbox::ReadFile(kLogPath), log);
        EXPECT_EQ(Ask(), Hello(firstPid));
        EXPECT_EQ(Example("stop"), kSilent);
        break;
      }
      case Row::Before::Killed: {
        // The stale pid file and socket are taken over.
        sandbox::Process second;
        pid_t secondPid = 0;
        ASSERT_TRUE(LaunchListening(&second, &secondPid));
        EXPECT_NE(secondPid, firstPid);
        EXPECT_EQ(Example("stop"), kSilent);
        EXPECT_TRUE(ExitedWith(second.Wait(), secondPid, 0));
        break;
      }
      case Row::Before::RegularFile: {
        // The bind fails; what is at the socket's path stays, and the pid
        // file names nobody.
        EXPECT_EQ(Example("start"),
                  (Said{1, "Err: listen " + kSocketPath + ": Address already in use\n", ""}));
        EXPECT_EQ(sandbox::ReadFile(kSocketPath), "daemon's\n");
        EXPECT_TRUE(HasLine(kLogPath, "Err: listen " + kSocketPath + ": Address already in use"))
            << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
        EXPECT_TRUE(WaitUntil([] { return sandbox::ReadQuietly(kPidPath) == ""; }))
            << sandbox::Summary(kPidPath);
        break;
      }
    }
    if (row.before == Row::Before::Running) {
      EXPECT_TRUE(ExitedWith(first.Wait(), firstPid, 0));
    }
  }
}

// Catches a service that a signal sent as soon as its pid file names it
// ends by the signal's default action, before it holds the signals: no Stop
// line, the pid file not emptied, the socket left, or no service left after
// a SIGHUP. The pid file is read without a pause, so that the signal comes
// within the start's last steps.
TEST_F(ExampleTest, ASignalSentAsSoonAsThePidFileNamesItIsHandled) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    for (int start = 1; start <= 5; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Renew();
      LaunchOptions options;
      options.argv = {kProgram};
      sandbox::Process first = sandbox::Launch(options);
      const auto deadline = Clock::now() + sandbox::kDefaultTimeout;
      pid_t pid = 0;
      while (!sandbox::IsDecimalPid(sandbox::ReadQuietly(kPidPath).value_or(""), &pid)) {
        ASSERT_LT(Clock::now(), deadline) << "no pid file";
      }
      ASSERT_EQ(::kill(pid, signal), 0);
      if (signal == SIGHUP) {
        ASSERT_EQ(first.WaitForExit(), 0);
        pid_t serving = 0;
        ASSERT_TRUE(WaitUntil([&] { return Serving(&serving); }));
        EXPECT_EQ(serving, pid);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
      }
      const RunResult rest = first.Wait();
      EXPECT_EQ(rest.ExitCode(), 0) << rest.Describe();
      EXPECT_TRUE(ExitedWith(rest, pid, 0));
      const std::vector<std::string> messages = LogMessages();
      EXPECT_TRUE(!messages.empty() && messages.back() == "Stop")
          << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
      EXPECT_EQ(sandbox::ReadFile(kPidPath), "");
      EXPECT_EQ(sandbox::Summary(kSocketPath), "missing");
    }
  }
}

// Catches a status that tells a running service from a stale pid file or
// none by anything but the lock: the digits alone, forged or left by a
// killed run; an exit status that is not an init script's; and an error
// not reported as unknown. Asked as root and as daemon.
TEST_F(ExampleTest, StatusSaysRunningStaleOrNotRunningAsInitScriptsDo) {
  enum class Step { None, Start, Kill, Stop, Forge, Fifo };
  struct Row {
    const char* name;
    Step step;
    // "PID" stands for the running service's pid.
    std::string line;
    int code;
  };
  const Row rows[] = {
      {"never started", Step::None, "not running\n", 3},
      {"running", Step::Start, "running as process PID\n", 0},
      {"killed", Step::Kill, "not running: the pid file is stale\n", 1},
      {"started again", Step::Start, "running as process PID\n", 0},
      {"stopped", Step::Stop, "not running\n", 3},
      {"process 1's pid forged in the pid file", Step::Forge,
       "not running: the pid file is stale\n", 1},
      {"a FIFO at the pid path", Step::Fifo, "Err: open " + kPidPath + ": not a regular file\n", 4},
  };
  std::vector<sandbox::Process> firsts;
  pid_t pid = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    switch (row.step) {
      case Step::None:
        break;
      case Step::Start:
        firsts.emplace_back();
        ASSERT_TRUE(LaunchListening(&firsts.back(), &pid));
        break;
      case Step::Kill:
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        (void)firsts.back().Wait();
        break;
      case Step::Stop:
        ASSERT_EQ(Example("stop"), kSilent);
        EXPECT_TRUE(ExitedWith(firsts.back().Wait(), pid, 0));
        break;
      case Step::Forge:
        sandbox::WriteFile(kPidPath, "1", 0640, 1, 1);
        break;
      case Step::Fifo:
        ASSERT_EQ(::unlink(kPidPath.c_str()), 0);
        ASSERT_EQ(::mkfifo(kPidPath.c_str(), 0640), 0);
        ASSERT_EQ(::chown(kPidPath.c_str(), 1, 1), 0);
        break;
    }
    std::string line = row.line;
    if (const std::size_t at = line.find("PID"); at != std::string::npos) {
      line.replace(at, 3, std::to_string(pid));
    }
    for (const uid_t uid : {0u, 1u}) {
      SCOPED_TRACE("asked by uid " + std::to_string(uid));
      EXPECT_EQ(Example("status", uid), (Said{row.code, line, ""}));
    }
  }
}

// Catches a stanza that leaves the service writing into the rotated file,
// that logrotate refuses or rotates as root, and a postrotate that fails:
// the real logrotate, forced, with the stanza the example ships and a state
// file of its own.
TEST_F(ExampleTest, LogrotateWithTheShippedStanzaGivesANewLogThatItWritesTo) {
  sandbox::Process first;
  pid_t pid = 0;
  ASSERT_TRUE(LaunchListening(&first, &pid));
  const std::string log = sandbox::ReadFile(kLogPath).value_or("");

  const std::string stanza = Installed("logrotate.conf");
  ASSERT_NE(stanza, "") << "the stanza names no " << kInstalledProgram;
  ASSERT_NE(stanza.find(kLogPath + " {"), std::string::npos) << stanza;
  sandbox::MakeDir("/home/logrotate");
  sandbox::WriteFile("/home/logrotate/example.conf", stanza);
  EXPECT_EQ(Command({"/usr/sbin/logrotate", "-f", "-s", "/home/logrotate/state",
                     "/home/logrotate/example.conf"}),
            kSilent);

  EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), log);
  EXPECT_TRUE(WaitUntil([] {
    return LogMessages() == std::vector<std::string>{"Reopened the log"};
  })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  EXPECT_EQ(Ask(), Hello(pid));
  EXPECT_EQ(Example("stop"), kSilent);
  EXPECT_TRUE(ExitedWith(first.Wait(), pid, 0));
  EXPECT_EQ(sandbox::ReadFile(kLogPath + ".1"), log);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Reopened the log", "Stop"}));
  EXPECT_EQ(sandbox::Tree(kExample), (std::vector<std::string>{
                                         "log dir 0755 1:1",
                                         "log/service.log file 0640 1:1",
                                         "log/service.log.1 file 0640 1:1",
                                         "run dir 0755 1:1",
                                         "run/service.pid file 0640 1:1",
                                     }));
}

// Receive is the next datagram on socket, or nothing within ten seconds.
std::optional<std::string> Receive(int socket) {
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(sandbox::kDefaultTimeout.count())) != 1) {
    return std::nullopt;
  }
  char buffer[4096];
  const ssize_t length = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
  if (length < 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Catches a run script or foreground way whose service is not the process
// the supervisor started (a fork, a shell left between them), a readiness
// datagram that does not come, comes before the service answers or does
// not name it, a SIGHUP that does not reopen the log, and a SIGTERM that
// does not end it with status 0 and an empty pid file.
TEST_F(ExampleTest, UnderASupervisorTheRunScriptIsTheServiceInTheForeground) {
  const std::string run = Installed("run");
  ASSERT_NE(run, "") << "the run script names no " << kInstalledProgram;
  sandbox::WriteFile("/home/bin/run", run, 0755);

  // The supervisor's readiness socket, which daemon may send to.
  const std::string notifyPath = "/home/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  notifyPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(notifyPath.c_str(), 0666), 0);

  LaunchOptions options;
  options.argv = {"/home/bin/run"};
  options.env["NOTIFY_SOCKET"] = notifyPath;
  sandbox::Process service = sandbox::Launch(options);
  const pid_t pid = service.Pid();

  const std::optional<std::string> datagram = Receive(notify);
  ::close(notify);
  EXPECT_EQ(datagram, "READY=1\nMAINPID=" + std::to_string(pid));
  pid_t named = 0;
  EXPECT_TRUE(Serving(&named));
  EXPECT_EQ(named, pid);
  EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(pid) + "/exe"), kProgram);

  ASSERT_EQ(::rename(kLogPath.c_str(), (kLogPath + ".1").c_str()), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([] {
    return LogMessages() == std::vector<std::string>{"Reopened the log"};
  })) << sandbox::ReadQuietly(kLogPath).value_or("<no log>");
  EXPECT_EQ(Ask(), Hello(pid));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const RunResult rest = service.Wait();
  EXPECT_EQ(rest.ExitCode(), 0) << rest.Describe();
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.err, "");
  EXPECT_TRUE(rest.others.empty()) << rest.Describe();
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Reopened the log", "Stop"}));
  EXPECT_EQ(sandbox::ReadFile(kPidPath), "");
}

// CpuTicks is the processor time pid has used so far, user and system, in
// clock ticks; -1 when pid is gone.
long CpuTicks(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return -1;
  }
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  long user = 0;
  long system = 0;
  for (int i = 0; i < 11; ++i) {
    fields >> field;
  }
  fields >> user >> system;
  return fields ? user + system : -1;
}

// LowestFreeDescriptor is the number the next descriptor pid opens gets.
rlim_t LowestFreeDescriptor(pid_t pid) {
  std::vector<rlim_t> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.push_back(std::stoul(entry.path().filename().string()));
  }
  std::sort(open.begin(), open.end());
  rlim_t free = 0;
  for (const rlim_t number : open) {
    if (number != free) {
      break;
    }
    ++free;
  }
  return free;
}

// SetDescriptorLimit sets pid's soft limit of descriptors to soft, or to its
// hard limit for RLIM_INFINITY, from a process of daemon's; the exit status
// of that process, 0 when it could.
int SetDescriptorLimit(pid_t pid, rlim_t soft) {
  // A plain fork: a sandbox process handle, once dropped, would end the
  // service too.
  const pid_t setter = ::fork();
  if (setter == 0) {
    rlimit limit{};
    if (::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0 ||
        ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
      ::_exit(1);
    }
    limit.rlim_cur = soft == RLIM_INFINITY ? limit.rlim_max : soft;
    ::_exit(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0 ? 0 : 2);
  }
  int status = 0;
  if (setter < 0 || ::waitpid(setter, &status, 0) != setter) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Catches a service that spins on a connection it cannot accept, for want
// of a descriptor, instead of waiting, and one that does not answer that
// connection once it can.
TEST_F(ExampleTest, AConnectionItCannotAcceptYetIsAnsweredWithoutSpinning) {
  sandbox::Process first;
  pid_t pid = 0;
  ASSERT_TRUE(LaunchListening(&first, &pid));
  // None to spare: the next descriptor would pass the limit. The soft limit
  // is set as daemon, who may lower and raise it below the hard one.
  ASSERT_EQ(SetDescriptorLimit(pid, LowestFreeDescriptor(pid)), 0);

  // The connection waits in the socket's backlog.
  const int client = Connect();
  EXPECT_GE(client, 0);
  const long ticks = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spin takes all of half a second, some 50 ticks.
  EXPECT_LT(CpuTicks(pid) - ticks, 10) << "ticks before: " << ticks;

  EXPECT_EQ(SetDescriptorLimit(pid, RLIM_INFINITY), 0);
  if (client >= 0) {
    EXPECT_EQ(sandbox::ReadToEnd(client), Hello(pid));
    ::close(client);
  }

  EXPECT_EQ(Example("stop"), kSilent);
  EXPECT_TRUE(ExitedWith(first.Wait(), pid, 0));
}

}  // namespace
