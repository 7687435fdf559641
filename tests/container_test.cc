// svcrun as the first process of a container, under a real OCI runtime
// (runc). Each test makes its own bundle on the sandbox's /home: a root file
// system of the built svcrun, the libraries ldd names for it, a static
// busybox and a passwd and group with root and daemon; and the runtime's
// own generated configuration with the test's command, no terminal, root as
// the user and the capabilities a container engine gives by default. The
// runtime keeps its state in a directory of the test's; every container has
// a name of its own and is deleted in teardown. What the tests look at is
// read inside the container, through busybox run by `runc exec`.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/json.h"
#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using svcrun_test::Ran;
using svcrun_test::RunCommand;

// A bound that only a hang reaches.
constexpr std::chrono::seconds kWait{10};

const std::string kBundle = "/home/bundle";
const std::string kRootfs = kBundle + "/rootfs";
const std::string kState = "/home/runtime-state";

// The capabilities a container engine gives a container by default.
const std::vector<std::string> kEngineCapabilities = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
    "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
    "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
    "CAP_KILL",    "CAP_AUDIT_WRITE"};

// The busybox applets the tests' scripts use, as links in /bin.
const std::vector<std::string> kApplets = {"sh", "sleep", "cat", "grep", "kill", "touch"};

// ------------------------------------------------------------ the machine

std::string FirstFile(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
      return path;
    }
  }
  return "";
}

// CgroupsMounted says whether a cgroup or cgroup2 file system is mounted at
// or below /sys/fs/cgroup, where the runtime makes the container's groups.
bool CgroupsMounted() {
  const std::string table = sandbox::ReadQuietly("/proc/self/mountinfo").value_or("");
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    std::string mountPoint;
    for (int i = 0; i < 5 && fields >> field; ++i) {
      mountPoint = field;
    }
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if ((type == "cgroup" || type == "cgroup2") && mountPoint.starts_with("/sys/fs/cgroup")) {
      return true;
    }
  }
  return false;
}

// Ended says whether our child pid has ended (a zombie not yet reaped).
bool Ended(pid_t pid) {
  const std::string stat =
      sandbox::ReadQuietly("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const std::size_t close = stat.rfind(") ");
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// ------------------------------------------------------------ the bundle

// MakeParents makes every missing directory above path, mode 0755.
void MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << dir << ": " << std::strerror(errno);
    }
  }
}

// CopyInto puts the file at path into the root file system at the same path.
void CopyInto(const std::string& path, const std::string& as = "") {
  const std::optional<std::string> content = sandbox::ReadFile(path);
  ASSERT_TRUE(content.has_value()) << path;
  const std::string target = kRootfs + (as.empty() ? path : as);
  MakeParents(target);
  sandbox::WriteFile(target, *content, 0755);
}

// Libraries are the files ldd names for program: none for a static one.
std::vector<std::string> Libraries(const std::string& program) {
  const Ran ldd = RunCommand({"/usr/bin/ldd", program}, {}, kWait);
  if (ldd.ExitCode() != 0) {
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos)
        << ldd.Describe();
    return {};
  }
  std::vector<std::string> paths;
  std::istringstream lines(ldd.out);
  for (std::string line; std::getline(lines, line);) {
    // "\tlibc.so.6 => /lib/.../libc.so.6 (0x...)" or "\t/lib64/ld-linux... (0x...)"
    std::istringstream words(line);
    std::string word;
    std::string path;
    while (words >> word) {
      if (word.starts_with('/')) {
        path = word;
        break;
      }
    }
    if (!path.empty()) {
      paths.push_back(path);
    }
  }
  EXPECT_FALSE(paths.empty()) << ldd.Describe();
  return paths;
}

// ------------------------------------------------------------ processes

struct Proc {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t ppid = -1;
  std::string uid;  // the four IDs of "Uid:", separated by tabs
  std::string gid;
};

using Procs = std::map<pid_t, Proc>;

// The script that lists the container's processes: every /proc/PID/stat
// line, then the Uid and Gid lines of every status file (a process that
// ends meanwhile is left out of either).
const std::string kListProcesses =
    "cat /proc/[0-9]*/stat 2>/dev/null; grep -H -e ^Uid: -e ^Gid: /proc/[0-9]*/status "
    "2>/dev/null; true";

Procs ParseProcesses(const std::string& out) {
  Procs procs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("/proc/")) {
      // "/proc/7/status:Uid:\t1\t1\t1\t1"
      const std::size_t slash = line.find('/', 6);
      const std::size_t colon = line.find(':');
      if (slash == std::string::npos || colon == std::string::npos || line.size() < colon + 6) {
        continue;
      }
      const pid_t pid = std::stoi(line.substr(6, slash - 6));
      const std::string name = line.substr(colon + 1, 4);
      std::string ids = line.substr(colon + 6);
      auto found = procs.find(pid);
      if (found != procs.end()) {
        (name == "Uid:" ? found->second.uid : found->second.gid) = ids;
      }
      continue;
    }
    // "PID (COMM) S PPID ...": the name ends at the last ')'.
    const std::size_t open = line.find(" (");
    const std::size_t close = line.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close < open) {
      continue;
    }
    Proc proc;
    proc.pid = std::stoi(line.substr(0, open));
    proc.comm = line.substr(open + 2, close - open - 2);
    std::istringstream rest(line.substr(close + 2));
    rest >> proc.state >> proc.ppid;
    procs[proc.pid] = proc;
  }
  return procs;
}

std::string Describe(const Procs& procs) {
  std::string text;
  for (const auto& [pid, proc] : procs) {
    text += "  " + std::to_string(pid) + " (" + proc.comm + ") " + proc.state + " ppid " +
            std::to_string(proc.ppid) + " uid [" + proc.uid + "] gid [" + proc.gid + "]\n";
  }
  return text;
}

const std::string kDaemonIds = "1\t1\t1\t1";

// svcrun's options in every container: the program as daemon, its output
// and svcrun's lines on svcrun's own (the runtime's).
const std::vector<std::string> kAsDaemon = {"--user", "daemon"};

// SvcrunLines are the texts of svcrun's lines in err, each after its
// "YYYY/MM/DD HH:MM:SS " (a line without one is kept whole, to be seen);
// the runtime's own messages (time="..." level=...) are left out.
std::vector<std::string> SvcrunLines(const std::string& err) {
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> texts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, stamped)) {
      texts.push_back(match[1]);
    } else if (!line.starts_with("time=\"")) {
      texts.push_back(line);
    }
  }
  return texts;
}

// Children are the processes whose parent is PID 1 and which are not
// processes the runtime put in (those have parent 0 in the container).
std::vector<Proc> ChildrenOfPidOne(const Procs& procs) {
  std::vector<Proc> children;
  for (const auto& [pid, proc] : procs) {
    if (proc.ppid == 1) {
      children.push_back(proc);
    }
  }
  return children;
}

// ------------------------------------------------------------ the fixture

class ContainerTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    runc = FirstFile({"/usr/sbin/runc", "/usr/bin/runc", "/sbin/runc", "/bin/runc"});
    if (runc.empty()) {
      GTEST_SKIP() << "needs an OCI runtime: runc is not installed (scripts/deps.sh installs it)";
    }
    busybox = FirstFile({"/bin/busybox", "/usr/bin/busybox"});
    if (busybox.empty()) {
      GTEST_SKIP() << "needs busybox for the container's root file system: it is not installed "
                      "(scripts/deps.sh installs busybox-static)";
    }
    if (!CgroupsMounted()) {
      GTEST_SKIP() << "runc cannot run containers here: no cgroup file system is mounted under "
                      "/sys/fs/cgroup";
    }
    MakeRootFileSystem();
    ASSERT_FALSE(HasFailure()) << "the bundle could not be made";
  }

  void TearDown() override {
    if (!name.empty()) {
      // Kills whatever still runs in it and removes its groups and state.
      (void)RunCommand(Runc({"delete", "--force", name}), {}, kWait);
      if (container.Pid() > 0) {
        (void)container.Wait(kWait);
      }
    }
    sandbox::SandboxTest::TearDown();
  }

  void MakeRootFileSystem() {
    sandbox::MakeDir(kBundle, 0700);
    for (const char* dir : {"", "/bin", "/etc", "/proc", "/dev", "/sys"}) {
      sandbox::MakeDir(kRootfs + dir, 0755);
    }
    sandbox::MakeDir(kRootfs + "/tmp", 01777);
    sandbox::MakeDir(kState, 0700);
    CopyInto(svcrun_test::svcrunProgram, "/bin/svcrun");
    CopyInto(busybox, "/bin/busybox");
    for (const std::string& program : {svcrun_test::svcrunProgram, busybox}) {
      for (const std::string& library : Libraries(program)) {
        CopyInto(library);
      }
    }
    const std::string bin = kRootfs + "/bin/";
    for (const std::string& applet : kApplets) {
      sandbox::MakeSymlink("busybox", bin + applet);
    }
    sandbox::WriteFile(kRootfs + "/etc/passwd",
                       "root:x:0:0:root:/root:/bin/sh\n"
                       "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    sandbox::WriteFile(kRootfs + "/etc/group", "root:x:0:\ndaemon:x:1:\n");
  }

  std::vector<std::string> Runc(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {runc, "--root", kState};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // WriteConfig is what `runc spec` generates, with args as the command.
  void WriteConfig(const std::vector<std::string>& args) {
    const Ran spec = RunCommand(Runc({"spec", "--bundle", kBundle}), {}, kWait);
    ASSERT_EQ(spec.ExitCode(), 0) << spec.Describe();
    const std::optional<std::string> text = sandbox::ReadFile(kBundle + "/config.json");
    ASSERT_TRUE(text.has_value());
    std::optional<json::Value> config = json::Parse(*text);
    ASSERT_TRUE(config.has_value()) << *text;
    json::Value& process = (*config)["process"];
    process["terminal"] = json::Value::Bool(false);
    process["args"] = json::Value::Strings(args);
    json::Value user = json::Value::Object();
    user["uid"] = json::Value::Number(0);
    user["gid"] = json::Value::Number(0);
    process["user"] = user;
    json::Value& capabilities = process["capabilities"];
    for (const char* set : {"bounding", "effective", "permitted"}) {
      capabilities[set] = json::Value::Strings(kEngineCapabilities);
    }
    // An engine gives no ambient capabilities.
    capabilities.Erase("ambient");
    capabilities.Erase("inheritable");
    // The root file system stays read-only; /tmp is the container's own
    // memory.
    json::Value& mounts = (*config)["mounts"];
    ASSERT_EQ(mounts.kind, json::Value::Kind::Array) << *text;
    json::Value tmp = json::Value::Object();
    tmp["destination"] = json::Value::String("/tmp");
    tmp["type"] = json::Value::String("tmpfs");
    tmp["source"] = json::Value::String("tmpfs");
    tmp["options"] = json::Value::Strings({"nosuid", "nodev", "mode=1777"});
    mounts.items.push_back(tmp);
    sandbox::WriteFile(kBundle + "/config.json", json::Write(*config));
  }

  // Run runs a container whose command is args, under a name no other
  // container has, and waits for nothing.
  void Run(const std::vector<std::string>& args) {
    ASSERT_NO_FATAL_FAILURE(WriteConfig(args));
    static int count = 0;
    name = "svcstart-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::time(nullptr)) + "-" + std::to_string(++count);
    sandbox::LaunchOptions launch;
    launch.argv = Runc({"run", "--bundle", kBundle, name});
    launch.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    container = sandbox::Launch(launch);
    ASSERT_GT(container.Pid(), 0);
  }

  // Start runs `svcrun start --foreground OPTIONS -- PROGRAM...` as the
  // container's command and waits until the runtime says it runs.
  void Start(const std::vector<std::string>& options, const std::vector<std::string>& program) {
    std::vector<std::string> args = {"/bin/svcrun", "start", "--foreground"};
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("--");
    args.insert(args.end(), program.begin(), program.end());
    ASSERT_NO_FATAL_FAILURE(Run(args));
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const std::optional<json::Value> state = State();
      const json::Value* status = state ? state->Find("status") : nullptr;
      if (status != nullptr && status->text == "running") {
        const json::Value* pid = state->Find("pid");
        ASSERT_NE(pid, nullptr);
        initPid = std::stoi(pid->text);
        return;
      }
      const bool ended = Ended(container.Pid());
      if (ended || Clock::now() >= deadline) {
        const sandbox::RunResult ran = container.Wait(kWait);
        FAIL() << "the container " << name
               << (ended ? " ended before it ran"
                         : " did not run within " + std::to_string(kWait.count()) + " s")
               << ": " << ran.Describe();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // State is what `runc state` says of the container, or nothing.
  std::optional<json::Value> State() const {
    const Ran state = RunCommand(Runc({"state", name}), {}, kWait);
    if (state.ExitCode() != 0) {
      return std::nullopt;
    }
    return json::Parse(state.out);
  }

  // Exec runs a busybox shell script in the container.
  Ran Exec(const std::string& script) const {
    return RunCommand(Runc({"exec", name, "/bin/busybox", "sh", "-c", script}), {}, kWait);
  }

  Procs Processes() const {
    const Ran listed = Exec(kListProcesses);
    EXPECT_EQ(listed.ExitCode(), 0) << listed.Describe();
    return ParseProcesses(listed.out);
  }

  // WaitUntil lists the container's processes until done holds for them;
  // once the container has ended, or past kWait, it fails the test with
  // the runtime's output or the last list and gives nothing.
  std::optional<Procs> WaitUntil(const std::function<bool(const Procs&)>& done,
                                 const std::string& what) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const Procs procs = Processes();
      if (done(procs)) {
        return procs;
      }
      if (Ended(container.Pid())) {
        ADD_FAILURE() << what << ": the container ended: " << container.Wait(kWait).Describe();
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << what << " within " << kWait.count() << " s; the container's processes:\n"
                      << Describe(procs);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The program: the child of PID 1 running comm as daemon, alive.
  static std::optional<Proc> Program(const Procs& procs, const std::string& comm) {
    for (const Proc& child : ChildrenOfPidOne(procs)) {
      if (child.comm == comm && child.state != 'Z') {
        return child;
      }
    }
    return std::nullopt;
  }

  // Stop sends the runtime's stop signal and gives the container's end.
  sandbox::RunResult Stop() {
    const Ran kill = RunCommand(Runc({"kill", name, "TERM"}), {}, kWait);
    EXPECT_EQ(kill.ExitCode(), 0) << kill.Describe();
    return container.Wait(kWait);
  }

  std::string runc;
  std::string busybox;
  std::string name;
  pid_t initPid = 0;  // the container's PID 1, as this namespace numbers it
  sandbox::Process container;
};

// The program and what it leaves: svcrun is PID 1, the program runs as
// daemon, and the runtime's SIGTERM ends the container with the program's
// status (killed by SIGTERM: 128 + 15).
TEST_F(ContainerTest, SvcrunIsPidOneAndEndsWithTheProgramsStatus) {
  ASSERT_NO_FATAL_FAILURE(Start(kAsDaemon, {"/bin/sleep", "1000"}));
  const std::optional<Procs> procs = WaitUntil(
      [](const Procs& procs) { return Program(procs, "sleep").has_value(); }, "no program ran");
  ASSERT_TRUE(procs.has_value());
  ASSERT_TRUE(procs->contains(1)) << Describe(*procs);
  EXPECT_EQ(procs->at(1).comm, "svcrun") << Describe(*procs);
  EXPECT_EQ(procs->at(1).ppid, 0) << Describe(*procs);
  const Proc program = *Program(*procs, "sleep");
  EXPECT_EQ(program.uid, kDaemonIds) << Describe(*procs);
  EXPECT_EQ(program.gid, kDaemonIds) << Describe(*procs);

  const sandbox::RunResult ended = Stop();
  EXPECT_EQ(ended.ExitCode(), 128 + SIGTERM) << ended.Describe();
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(SvcrunLines(ended.err),
            (std::vector<std::string>{"Start", "Exit: killed by signal SIGTERM"}))
      << ended.Describe();
}

// A program that leaves orphans: three shells whose parent ends at once,
// which wait for /tmp/go and then end. In the container their parent is
// PID 1, svcrun, which must reap them while the program runs on, and still
// end with the program's own status.
TEST_F(ContainerTest, OrphansOfTheProgramLeaveNoZombie) {
  ASSERT_NO_FATAL_FAILURE(
      Start(kAsDaemon, {"/bin/sh", "-c",
                        "for i in 1 2 3; do (while [ ! -e /tmp/go ]; do sleep 0.05; done &); done; "
                        "exec sleep 1000"}));
  auto orphansOf = [](const Procs& procs) {
    std::vector<pid_t> orphans;
    for (const Proc& child : ChildrenOfPidOne(procs)) {
      if (child.comm == "sh") {
        orphans.push_back(child.pid);
      }
    }
    return orphans;
  };
  const std::optional<Procs> before = WaitUntil(
      [&](const Procs& procs) {
        return Program(procs, "sleep").has_value() && orphansOf(procs).size() == 3;
      },
      "no program with three orphans ran");
  ASSERT_TRUE(before.has_value());
  const Proc program = *Program(*before, "sleep");
  const std::vector<pid_t> orphans = orphansOf(*before);
  for (const pid_t orphan : orphans) {
    EXPECT_EQ(before->at(orphan).uid, kDaemonIds) << Describe(*before);
  }

  const Ran go = Exec("touch /tmp/go");
  ASSERT_EQ(go.ExitCode(), 0) << go.Describe();
  const std::optional<Procs> after = WaitUntil(
      [&](const Procs& procs) {
        return std::none_of(orphans.begin(), orphans.end(),
                            [&](pid_t orphan) { return procs.contains(orphan); });
      },
      "the ended orphans were not reaped (state Z: a zombie)");
  ASSERT_TRUE(after.has_value());
  for (const auto& [pid, proc] : *after) {
    EXPECT_NE(proc.state, 'Z') << Describe(*after);
  }
  const std::optional<Proc> still = Program(*after, "sleep");
  ASSERT_TRUE(still.has_value()) << Describe(*after);
  EXPECT_EQ(still->pid, program.pid) << Describe(*after);

  const sandbox::RunResult ended = Stop();
  EXPECT_EQ(ended.ExitCode(), 128 + SIGTERM) << ended.Describe();
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(SvcrunLines(ended.err),
            (std::vector<std::string>{"Start", "Exit: killed by signal SIGTERM"}))
      << ended.Describe();
}

// With --restart=on-failure a kill -9 of the program, from inside the
// container, leaves the container up and the program back as a new
// process; the runtime's SIGTERM then is a stop.
TEST_F(ContainerTest, AKilledProgramIsStartedAgainInsideTheContainer) {
  std::vector<std::string> options = kAsDaemon;
  options.insert(options.end(), {"--restart=on-failure", "--restart-delay", "0.1"});
  ASSERT_NO_FATAL_FAILURE(Start(options, {"/bin/sleep", "1000"}));
  const std::optional<Procs> first = WaitUntil(
      [](const Procs& procs) { return Program(procs, "sleep").has_value(); }, "no program ran");
  ASSERT_TRUE(first.has_value());
  const pid_t killed = Program(*first, "sleep")->pid;

  const Ran kill = Exec("kill -9 " + std::to_string(killed));
  ASSERT_EQ(kill.ExitCode(), 0) << kill.Describe();
  const std::optional<Procs> again = WaitUntil(
      [&](const Procs& procs) {
        const std::optional<Proc> program = Program(procs, "sleep");
        return program.has_value() && program->pid != killed;
      },
      "the killed program was not started again");
  ASSERT_TRUE(again.has_value());
  const Proc program = *Program(*again, "sleep");
  EXPECT_EQ(program.uid, kDaemonIds) << Describe(*again);
  EXPECT_FALSE(again->contains(killed)) << Describe(*again);
  ASSERT_TRUE(again->contains(1)) << Describe(*again);
  EXPECT_EQ(again->at(1).comm, "svcrun") << Describe(*again);
  const std::optional<json::Value> state = State();
  ASSERT_TRUE(state.has_value());
  ASSERT_NE(state->Find("status"), nullptr);
  EXPECT_EQ(state->Find("status")->text, "running");
  ASSERT_NE(state->Find("pid"), nullptr);
  EXPECT_EQ(state->Find("pid")->text, std::to_string(initPid));

  const sandbox::RunResult ended = Stop();
  EXPECT_EQ(ended.ExitCode(), 128 + SIGTERM) << ended.Describe();
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(SvcrunLines(ended.err),
            (std::vector<std::string>{"Start", "Exit: killed by signal SIGKILL",
                                      "Restart in 0.1 s (restart 1)", "Start",
                                      "Exit: killed by signal SIGTERM"}))
      << ended.Describe();
}

// Without --foreground, as PID 1, the start is refused before anything
// runs (a detached child would end with the container), and the refusal
// names the option that works, not the library's variable.
TEST_F(ContainerTest, ADetachedStartAsPidOneIsRefusedNamingForeground) {
  ASSERT_NO_FATAL_FAILURE(
      Run({"/bin/svcrun", "start", "--user", "daemon", "--run-dir", "/run/service", "--log-file",
           "/run/log/service.log", "--", "/bin/sleep", "1000"}));
  const sandbox::RunResult ended = container.Wait(kWait);
  EXPECT_EQ(ended.ExitCode(), 1) << ended.Describe();
  EXPECT_TRUE(ended.out.starts_with("Err: ")) << ended.Describe();
  EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\n'), 1) << ended.Describe();
  EXPECT_NE(ended.out.find("--foreground"), std::string::npos) << ended.Describe();
  EXPECT_EQ(ended.out.find("SVCSTART"), std::string::npos) << ended.Describe();
}

}  // namespace
