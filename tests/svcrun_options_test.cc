// svcrun end to end, for what an administrator sets of the program's
// surroundings and for the commands that find the service user themselves:
// the built svcrun runs as root in the sandbox (private mounts, fresh /home,
// fixture user database), and each test looks at the exit statuses, the
// bytes printed and the processes through /proc.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using sandbox::kLogDir;
using sandbox::kLogPath;
using sandbox::kOrvik;
using sandbox::kRunDir;
using svcrun_test::Ran;
using svcrun_test::Svcrun;

std::vector<std::string> StartArgs(const std::vector<std::string>& options,
                                   const std::vector<std::string>& program) {
  std::vector<std::string> args = {"start", "--run-dir", kRunDir, "--log-file", kLogPath};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

std::vector<std::string> Without(std::string command) {
  return {std::move(command), "--run-dir", kRunDir};
}

// GoneWithin reaps what ends (services end as our children) and says
// whether pid is gone within wait.
bool GoneWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (::kill(pid, 0) != 0) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Running {
  pid_t holder = 0;
  pid_t program = 0;
};

// StatusRunning reads status's "running: pid P, program pid Q" line.
std::optional<Running> StatusRunning() {
  const Ran status = Svcrun(Without("status"));
  static const std::regex pattern(R"(running: pid ([1-9][0-9]*), program pid ([1-9][0-9]*)\n)");
  std::smatch match;
  if (!std::regex_match(status.out, match, pattern)) {
    ADD_FAILURE() << "status: " << status.Describe();
    return std::nullopt;
  }
  return Running{std::stoi(match[1]), std::stoi(match[2])};
}

std::string Proc(pid_t pid, const std::string& file) {
  return sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/" + file).value_or("<gone>");
}

std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> variables;
  const std::string text = Proc(pid, "environ");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = text.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    variables[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return variables;
}

// LimitLine is the line of /proc/PID/limits that begins with name, its
// blanks squeezed: "Max open files 1024 4096 files".
std::string LimitLine(pid_t pid, const std::string& name) {
  std::istringstream limits(Proc(pid, "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(name)) {
      std::istringstream words(line);
      std::string squeezed;
      for (std::string word; words >> word;) {
        squeezed += (squeezed.empty() ? "" : " ") + word;
      }
      return squeezed;
    }
  }
  return "<no " + name + ">";
}

// NiceOf is field 19 of /proc/PID/stat, after the ")" that ends the name.
std::string NiceOf(pid_t pid) {
  const std::string stat = Proc(pid, "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int at = 3; at <= 19 && fields >> field; ++at) {
  }
  return field;
}

// StopAndWait stops the service and waits for its holder to go.
void StopAndWait(const Running& running) {
  const Ran stop = Svcrun(Without("stop"));
  EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
  EXPECT_TRUE(GoneWithin(running.holder, std::chrono::seconds(10)));
}

class SvcrunOptionsTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // Run as another user too: the build tree may lie under a home of mode
    // 0700 (a clone under /root).
    static const std::string copied = svcrun_test::CopyPrograms({&svcrun_test::svcrunProgram});
    ASSERT_EQ(copied, "");
  }
};

// Catches a command without --user that looks for daemon's service, so
// that another user's run directory is refused as not daemon's, and one
// that does not stop what it found.
TEST_F(SvcrunOptionsTest, CommandsWithoutUserTakeTheRunDirectorysOwner) {
  for (const std::string user : {"orvik", "root"}) {
    SCOPED_TRACE(user);
    Fresh();
    sandbox::MakeDir(kOrvik);
    const Ran started = Svcrun(StartArgs({"--user", user}, {"sleep", "1000"}));
    ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
    const Ran status = Svcrun(Without("status"));
    EXPECT_EQ(status.ExitCode(), 0) << status.Describe();
    EXPECT_TRUE(status.out.starts_with("running: pid ")) << status.Describe();
    const pid_t holder = std::stoi(status.out.substr(13));
    EXPECT_EQ(Svcrun(Without("reload")).ExitCode(), 0);
    const Ran rotate = Svcrun(Without("rotate"));
    EXPECT_EQ(rotate.ExitCode(), 0) << rotate.Describe();
    const Ran stop = Svcrun(Without("stop"));
    EXPECT_EQ(stop.ExitCode(), 0) << stop.Describe();
    EXPECT_TRUE(GoneWithin(holder, std::chrono::seconds(10)));
    const Ran after = Svcrun(Without("status"));
    EXPECT_EQ(after.ExitCode(), 3) << after.Describe();
    EXPECT_EQ(after.out, "not running\n");
  }
}

// Catches an owner without a user entry taken for daemon or root, and a
// missing run directory reported as anything but a service that does not
// run.
TEST_F(SvcrunOptionsTest, AnOwnerWithoutEntryIsAnErrorAndNoRunDirectoryIsNotRunning) {
  const Ran missing = Svcrun(Without("status"));
  EXPECT_EQ(missing.ExitCode(), 3) << missing.Describe();
  EXPECT_EQ(missing.out, "not running\n");
  EXPECT_EQ(Svcrun(Without("stop")).ExitCode(), 0);

  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kRunDir, 0755, 4242, 4242);
  const std::string line = "Err: run directory " + kRunDir +
                           ": its owner, userid 4242, has no user entry (give --user)\n";
  struct Case {
    std::string command;
    int code;
  };
  for (const Case& one :
       std::vector<Case>{{"status", 4}, {"stop", 1}, {"reload", 1}, {"rotate", 1}}) {
    SCOPED_TRACE(one.command);
    const Ran ran = Svcrun(Without(one.command));
    EXPECT_EQ(ran.ExitCode(), one.code) << ran.Describe();
    EXPECT_EQ(ran.out, line);
    EXPECT_EQ(ran.err, "");
  }
  // Where an eval reads, KEY=VALUE lines alone.
  const Ran keys = Svcrun({"status", "--run-dir", kRunDir, "--format=keys"});
  EXPECT_EQ(keys.ExitCode(), 4) << keys.Describe();
  EXPECT_EQ(keys.out,
            "STATE=unknown\nPID=\nPROGRAM_PID=\nRESTARTS=\nLAST_EXIT=\nLAST_EXIT_TIME=\n");
  EXPECT_EQ(keys.err, line);
}

// Catches a variable of the file or of --env missing or wrong, --env not
// winning over the file or the user's variables, the caller's variables
// kept under --clear-env, and a value that reaches the watcher's arguments
// or environment, where root's svcrun would run with it.
TEST_F(SvcrunOptionsTest, VariablesReachTheProgramAloneFromARootOnlyFile) {
  sandbox::MakeDir(kOrvik);
  const std::string file = "/home/app.env";
  sandbox::WriteFile(file,
                     "# the service\n"
                     "export SECRET_TOKEN=s3cr3t-from-file\n"
                     "\n"
                     "LD_PRELOAD=/home/orvik/evil.so\r\n"
                     "HOME=/srv/app\n"
                     "SECRET_TOKEN=s3cr3t-later\n",
                     0600);
  struct Case {
    bool clear;
    std::map<std::string, std::string> expected;
  };
  const std::map<std::string, std::string> given = {
      {"HOME", "/srv/app"},
      {"LD_PRELOAD", "/home/orvik/evil.so"},
      {"LOGNAME", "daemon"},
      {"SECRET_TOKEN", "s3cr3t-given"},
      {"SHELL", "/usr/sbin/nologin"},
      {"USER", "daemon"},
      {"EMPTY", ""},
  };
  std::map<std::string, std::string> kept = given;
  kept["PATH"] = svcrun_test::SearchPath();
  kept["TZ"] = sandbox::kTestZone;
  std::map<std::string, std::string> clean = given;
  clean["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  for (const Case& one : std::vector<Case>{{false, kept}, {true, clean}}) {
    SCOPED_TRACE(one.clear ? "--clear-env" : "the caller's environment");
    std::vector<std::string> options = {"--env-file", file, "--env=SECRET_TOKEN=s3cr3t-given",
                                        "--env", "EMPTY="};
    if (one.clear) {
      options.emplace_back("--clear-env");
    }
    const Ran started = Svcrun(StartArgs(options, {"sleep", "1000"}));
    ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
    const auto running = StatusRunning();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(EnvironmentOf(running->program), one.expected);
    for (const std::string& of : {std::string("environ"), std::string("cmdline")}) {
      const std::string text = Proc(running->holder, of);
      EXPECT_NE(text, "<gone>");
      for (const char* value : {"s3cr3t", "evil.so", "/srv/app", "EMPTY", "app.env"}) {
        EXPECT_EQ(text.find(value), std::string::npos) << of << " of the watcher: " << text;
      }
    }
    StopAndWait(*running);
  }
}

// Catches variables lost where there is no detached run to hand them to:
// in the foreground they are read and given all the same.
TEST_F(SvcrunOptionsTest, InTheForegroundTheVariablesReachTheProgramToo) {
  sandbox::MakeDir(kOrvik);
  sandbox::WriteFile("/home/app.env", "B=2\n", 0600);
  const Ran ran = Svcrun(
      StartArgs({"--foreground", "--clear-env", "--env-file", "/home/app.env", "--env", "A=1"},
                {"/bin/sh", "-c", "/usr/bin/env; exec /usr/bin/sleep 2"}));
  EXPECT_EQ(ran.ExitCode(), 0) << ran.Describe();
  // Between the Start line and the Exit line, in the order the shell gives,
  // with its PWD.
  std::istringstream log(sandbox::ReadQuietly(kLogPath).value_or("<missing>"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2U);
  EXPECT_TRUE(lines.back().ends_with(" Exit: status 0")) << lines.back();
  lines.erase(lines.begin());
  lines.pop_back();
  EXPECT_EQ(sandbox::Sorted(lines),
            (std::vector<std::string>{"A=1", "B=2", "HOME=/usr/sbin", "LOGNAME=daemon",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "PWD=/",
                                      "SHELL=/usr/sbin/nologin", "USER=daemon"}));
}

// Catches a file that cannot be read or parsed starting anyway, or failing
// with a text that does not name it and the line.
TEST_F(SvcrunOptionsTest, ABadEnvironmentFileIsAnErrorBeforeAnythingIsMade) {
  sandbox::WriteFile("/home/bad.env", "A=1\nnot a line\n", 0600);
  struct Case {
    std::string file;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/home/bad.env",
       "Err: /home/bad.env: line 2: not NAME=VALUE with a NAME of letters, digits and _: "
       "'not a line'\n"},
      {"/home/none.env", "Err: open /home/none.env: no such file or directory\n"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.file);
    const Ran started = Svcrun(StartArgs({"--env-file", one.file}, {"sleep", "1000"}));
    EXPECT_EQ(started.ExitCode(), 1) << started.Describe();
    EXPECT_EQ(started.out, one.out);
    EXPECT_EQ(sandbox::Tree("/home"), (std::vector<std::string>{"bad.env file 0600 0:0"}));
  }
}

// Catches limits, nice value or oom score that are not exactly what was
// asked in the program, or that are the watcher's too; a ceiling the
// watcher raised and the child did not lower back; a umask not applied to
// the directories and the program; and another working directory.
TEST_F(SvcrunOptionsTest, LimitsNiceOomScoreUmaskAndDirectoryAreTheProgramsAlone) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // With CAP_SYS_RESOURCE to be had, the program asks for more than the
  // caller has, which the watcher must raise its ceilings for: a hard limit
  // above the caller's, a lower nice value and oom score. Without it
  // (a container's bounding set) only what needs no raising is asked.
  const bool raises = ::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) == 1;
  const std::string nrOpen = sandbox::ReadQuietly("/proc/sys/fs/nr_open").value_or("0\n");
  const std::string hard =
      raises ? nrOpen.substr(0, nrOpen.find('\n')) : std::to_string(files.rlim_max);
  const std::string nice = raises ? "-5" : "5";
  const std::string score = raises ? "-300" : "300";
  if (!raises) {
    std::cerr << "no CAP_SYS_RESOURCE in the bounding set: no ceiling is raised\n";
  }
  sandbox::MakeDir(kOrvik);
  sandbox::MakeDir(kOrvik + "/work", 0755, 1, 1);
  const Ran started =
      Svcrun(StartArgs({"--limit", "nofile=1000:" + hard, "--limit", "core=0", "--limit",
                        "fsize=unlimited:unlimited", "--nice", nice, "--oom-score-adj", score,
                        "--umask", "027", "--chdir", kOrvik + "/work"},
                       {"sleep", "1000"}));
  ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
  const auto running = StatusRunning();
  ASSERT_TRUE(running.has_value());
  const pid_t program = running->program;
  EXPECT_EQ(LimitLine(program, "Max open files"), "Max open files 1000 " + hard + " files");
  EXPECT_EQ(LimitLine(program, "Max core file size"), "Max core file size 0 0 bytes");
  EXPECT_EQ(LimitLine(program, "Max file size"), "Max file size unlimited unlimited bytes");
  EXPECT_EQ(LimitLine(program, "Max nice priority"), LimitLine(::getpid(), "Max nice priority"));
  EXPECT_EQ(NiceOf(program), nice);
  EXPECT_EQ(Proc(program, "oom_score_adj"), score + "\n");
  EXPECT_EQ(sandbox::StatusLines(program, {"Umask"}), "Umask:\t0027\n");
  EXPECT_EQ(sandbox::ReadLink("/proc/" + std::to_string(program) + "/cwd"), kOrvik + "/work");
  const pid_t watcher = running->holder;
  EXPECT_EQ(LimitLine(watcher, "Max open files"),
            "Max open files " + std::to_string(files.rlim_cur) + " " + hard + " files");
  EXPECT_EQ(NiceOf(watcher), NiceOf(::getpid()));
  EXPECT_EQ(Proc(watcher, "oom_score_adj"), Proc(::getpid(), "oom_score_adj"));
  EXPECT_EQ(sandbox::Summary(kRunDir), "dir 0750 1:1");
  EXPECT_EQ(sandbox::Summary(kLogDir), "dir 0750 1:1");
  StopAndWait(*running);
}

// Catches a limit the kernel refuses, or a directory the service user
// cannot enter, that leaves a start reported as working or a process
// running.
TEST_F(SvcrunOptionsTest, ALimitTheKernelRefusesOrADirectoryNotEnteredEndsTheStart) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string nrOpen = sandbox::ReadQuietly("/proc/sys/fs/nr_open").value_or("0\n");
  // Above what the kernel allows, or above the caller's hard limit where
  // CAP_SYS_RESOURCE cannot be had.
  const std::string above = std::to_string(::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) == 1
                                               ? std::stoull(nrOpen) + 1
                                               : files.rlim_max + 1);
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  std::vector<Case> cases = {
      {{"--limit", "nofile=1024:" + above},
       "Err: --limit nofile: a hard limit of " + above +
           " cannot be had here: operation not permitted\n"},
      {{"--chdir", "/home/secret"}, "Err: chdir /home/secret: permission denied\n"},
  };
  if (::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) != 1) {
    cases.push_back({{"--nice", "-5"},
                     "Err: --nice -5: a nice ceiling of 25 cannot be had here: operation not "
                     "permitted\n"});
  }
  for (const Case& one : cases) {
    SCOPED_TRACE(one.out);
    Fresh();
    sandbox::MakeDir(kOrvik);
    sandbox::MakeDir("/home/secret", 0700);
    const Ran started = Svcrun(StartArgs(one.options, {"sleep", "1000"}));
    EXPECT_EQ(started.ExitCode(), 1) << started.Describe();
    EXPECT_EQ(started.out, one.out);
    const Ran status = Svcrun(Without("status"));
    EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
  }
}

// BringUpLoopback sets lo up in this process's network namespace.
bool BringUpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) {
    ::close(fd);
  }
  return up;
}

// Answer is what 127.0.0.1:80 answers a request with, within a deadline
// that only a program that never listens reaches.
std::string Answer() {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      (void)::write(fd, request.data(), request.size());
      std::string answer = sandbox::ReadToEnd(fd).value_or("");
      ::close(fd);
      return answer;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "<nothing listens>";
}

// Catches a capability that the program lacks (the server cannot bind port
// 80), holds in the wrong sets or with more beside it, a watcher holding
// it as effective or ambient, no no-new-privileges, and an ID of root's.
TEST_F(SvcrunOptionsTest, AWebServerOfWwwDataServesPort80WithOneCapability) {
  // A network namespace of the test's own: nothing on the host's port 80.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_TRUE(BringUpLoopback()) << std::strerror(errno);
  sandbox::MakeDir(kOrvik);
  const Ran started =
      Svcrun(StartArgs({"--user", "www-data", "--cap", "NET_BIND_SERVICE"},
                       {"/usr/bin/python3", "-m", "http.server", "80", "--bind", "127.0.0.1"}));
  ASSERT_EQ(started.ExitCode(), 0) << started.Describe();
  const auto running = StatusRunning();
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(Answer().starts_with("HTTP/1.0 200 OK\r\n"))
      << sandbox::ReadQuietly(kLogPath).value_or("");
  const std::vector<std::string> lines = {"Uid",    "Gid",    "Groups", "CapInh",
                                          "CapPrm", "CapEff", "CapAmb", "NoNewPrivs"};
  const std::string ids = "Uid:\t33\t33\t33\t33\nGid:\t33\t33\t33\t33\nGroups:\t33\n";
  EXPECT_EQ(sandbox::StatusLines(running->program, lines),
            ids +
                "CapInh:\t0000000000000400\nCapPrm:\t0000000000000400\n"
                "CapEff:\t0000000000000400\nCapAmb:\t0000000000000400\nNoNewPrivs:\t1\n");
  EXPECT_EQ(sandbox::StatusLines(running->holder, lines),
            ids +
                "CapInh:\t0000000000000400\nCapPrm:\t0000000000000400\n"
                "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\n");
  StopAndWait(*running);
}

// Catches a capability that gives root back, one for root, or one the
// bounding set lacks, let through or refused only after something was made.
TEST_F(SvcrunOptionsTest, CapabilitiesThatCannotBeHeldAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::vector<std::string> options;
    std::vector<int> bounding;  // removed from the bounding set
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--cap", "cap_sys_admin"},
       {},
       "Err: --cap sys_admin: it gives root back, which svcrun(8) lists as refused\n"},
      {{"--cap", "net_raw", "--cap", "Dac_Override"},
       {},
       "Err: --cap dac_override: it gives root back, which svcrun(8) lists as refused\n"},
      {{"--user", "root", "--cap", "net_bind_service"},
       {},
       "Err: --cap: the service user root is root, who holds every capability: --cap is for "
       "another user\n"},
      {{"--cap", "net_bind_service"},
       {CAP_NET_BIND_SERVICE},
       "Err: --cap net_bind_service: not in the bounding set, so no process here can have it\n"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.out);
    sandbox::LaunchOptions options;
    options.argv = svcrun_test::SvcrunCommand(StartArgs(one.options, {"sleep", "1000"}));
    options.dropCapabilities = one.bounding;
    const sandbox::RunResult run = sandbox::Run(options);
    EXPECT_EQ(run.ExitCode(), 1) << run.Describe();
    EXPECT_EQ(run.out, one.out);
    EXPECT_TRUE(run.others.empty()) << run.Describe();
    EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
  }
  // A name that is none is the caller's mistake: a usage error.
  const Ran unknown = Svcrun(StartArgs({"--cap", "net_bind"}, {"sleep", "1000"}));
  EXPECT_EQ(unknown.ExitCode(), 2) << unknown.Describe();
  EXPECT_EQ(unknown.err,
            "svcrun: start: --cap: unknown capability 'net_bind' (see svcrun --help)\n");
  EXPECT_EQ(sandbox::Tree("/home"), std::vector<std::string>{});
}

// Catches a start by the service user itself, which has no capability to
// keep, that runs the program without it or fails with a bare system text.
TEST_F(SvcrunOptionsTest, ACapabilityTheStarterLacksIsAnErrorThatSaysSo) {
  sandbox::MakeDir(kOrvik, 0755, 1, 1);
  const Ran started =
      Svcrun(StartArgs({"--cap", "net_bind_service"}, {"sleep", "1000"}), svcrun_test::As{1, 1});
  EXPECT_EQ(started.ExitCode(), 1) << started.Describe();
  EXPECT_EQ(started.out,
            "Err: privileges: the switch to daemon keeping --cap's capabilities: operation not "
            "permitted\n");
  const Ran status = Svcrun(Without("status"));
  EXPECT_EQ(status.ExitCode(), 3) << status.Describe();
}

}  // namespace
