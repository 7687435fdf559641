// DropPrivileges through the public API, in forked copies of this test
// process inside the sandbox, each started with the credentials of its row
// and then set up as its row says. The child reports through a pipe what
// /proc/self/status then shows, and whether root can still be had back.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <svcstart/svcstart.h>

#include "platform/privileges.h"
#include "tests/sandbox.h"

namespace {

using sandbox::Ids;
using sandbox::LaunchOptions;

std::string Outcome(int result) {
  if (result == 0) {
    return "succeeds";
  }
  return errno == EPERM ? "EPERM" : std::string("errno ") + std::strerror(errno);
}

using CapabilitySets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// RaiseEffective makes every permitted capability effective, as a program
// would before taking root back with it.
int RaiseEffective() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  CapabilitySets sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return -1;
  }
  for (__user_cap_data_struct& word : sets) {
    word.effective = word.permitted;
  }
  return static_cast<int>(::syscall(SYS_capset, &header, sets.data()));
}

const std::vector<std::string> kSwitched = {"Uid",    "Gid",    "Groups", "CapInh",
                                            "CapPrm", "CapEff", "CapAmb"};

// DropAndDescribe calls DropPrivileges in this (forked) process and
// describes the process afterwards; for a successful call also its
// capabilities, whether the way back is closed and what a second call does.
std::string DropAndDescribe(const std::string& username) {
  const svcstart::Config config{
      .Daemon = false, .Username = username, .PidPath = "", .LogPath = ""};
  const auto dropped = svcstart::DropPrivileges(config);
  std::string facts = "result=";
  facts += dropped.has_value() ? "ok" : "Err: " + dropped.error().Message();
  facts += "\n";
  if (!dropped.has_value()) {
    return facts + sandbox::StatusLines(::getpid(), {"Uid", "Gid", "Groups"});
  }
  const std::string status = sandbox::StatusLines(::getpid(), kSwitched);
  facts += status;
  facts += "keepcaps=" + std::to_string(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0)) + "\n";
  const auto again = svcstart::DropPrivileges(config);
  facts += "again=";
  facts += again.has_value() ? "ok" : "Err: " + again.error().Message();
  facts += sandbox::StatusLines(::getpid(), kSwitched) == status ? " unchanged\n" : " changed\n";
  facts += "raise effective ";
  facts += Outcome(RaiseEffective());
  facts += "\nsetuid(0) ";
  facts += Outcome(::setuid(0));
  facts += "\nseteuid(0) ";
  facts += Outcome(::seteuid(0));
  facts += "\n";
  return facts;
}

// The set-ups a row may run before the call, each as root. Each returns
// what it reports: what failed, or for the last the state it made.

// KeepCapabilities keeps the capabilities across a switch away from root,
// as a program does that means to keep one.
std::string KeepCapabilities() {
  return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 ? "" : "prctl(PR_SET_KEEPCAPS) failed\n";
}

// NoSetuidFixup keeps them through the switch by the older flag.
std::string NoSetuidFixup() {
  return ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) == 0
             ? ""
             : "prctl(PR_SET_SECUREBITS) failed\n";
}

// KeepCapabilitiesLocked keeps them and locks that flag on; UnkeptLocked
// locks it off.
std::string KeepCapabilitiesLocked() {
  return ::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) == 0
             ? ""
             : "prctl(PR_SET_SECUREBITS) failed\n";
}
std::string UnkeptLocked() {
  return ::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) == 0
             ? ""
             : "prctl(PR_SET_SECUREBITS) failed\n";
}

// AsSupervisedDaemon makes this process daemon in every ID, without
// supplementary groups, with chown, dac_override and sys_ptrace inheritable,
// permitted, effective and ambient, and the keep flag off: what a supervisor
// that grants ambient capabilities leaves after its exec. It reports the
// sets it made.
std::string AsSupervisedDaemon() {
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(1, 1, 1) != 0 || ::setresuid(1, 1, 1) != 0) {
    return "switch to daemon failed\n";
  }
  const std::array<int, 3> granted = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_SYS_PTRACE};
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  CapabilitySets sets{};
  for (const int capability : granted) {
    sets[0].effective |= 1U << capability;
  }
  sets[0].permitted = sets[0].inheritable = sets[0].effective;
  if (::syscall(SYS_capset, &header, sets.data()) != 0) {
    return "capset failed\n";
  }
  for (const int capability : granted) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) {
      return "prctl(PR_CAP_AMBIENT_RAISE) failed\n";
    }
  }
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
    return "prctl(PR_SET_KEEPCAPS) failed\n";
  }
  return "before:\n" + sandbox::StatusLines(::getpid(), kSwitched);
}

struct Row {
  const char* name;
  Ids ids;
  std::string username;
  // Unset: the fixture group file.
  std::optional<std::string> group = std::nullopt;
  // Run in the child before the call; its report comes first.
  std::string (*setUp)() = nullptr;
  std::string facts;
};

// kDaemonHoldsNothing is a switch to daemon that left it its own IDs and
// groups, no capability and no way back.
const std::string kDaemonHoldsNothing =
    "Uid:\t1\t1\t1\t1\n"
    "Gid:\t1\t1\t1\t1\n"
    "Groups:\t1\n"
    "CapInh:\t0000000000000000\n"
    "CapPrm:\t0000000000000000\n"
    "CapEff:\t0000000000000000\n"
    "CapAmb:\t0000000000000000\n"
    "keepcaps=0\n"
    "again=ok unchanged\n"
    "raise effective succeeds\n"
    "setuid(0) EPERM\n"
    "seteuid(0) EPERM\n";
const std::string kDroppedToDaemon = "result=ok\n" + kDaemonHoldsNothing;

// The group file that gives daemon a second group, 1000.
const std::string kDaemonInOrviksGroup = "root:x:0:\ndaemon:x:1:\ndisk:x:6:\norvik:x:1000:daemon\n";

class PrivilegesTest : public sandbox::SandboxTest {};

// Catches a switch that leaves root in a real or saved ID, or in the groups;
// one that leaves a capability in the inheritable, permitted, effective or
// ambient set, or the flag that keeps them across a switch on, or that turns
// a flag locked off (which fails) instead of leaving it; one that skips
// taking root back after Start's effective switch (setting the groups then
// fails); supplementary groups not taken from the group database, groups it
// does not give kept without an error where they cannot be changed, or a
// switch to root that goes on without its groups; a shortcut for a process
// already the user that looks at its IDs alone; a second call that fails or
// changes anything; a process without privilege that gets anything but the
// system's text; an unknown user not refused with Start's text; and a way
// back to root by raising the effective capabilities that stays open.
TEST_F(PrivilegesTest, DropPrivilegesClosesTheWayBackToRoot) {
  const std::vector<Row> rows = {
      {.name = "root in every ID",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .facts = kDroppedToDaemon},
      {.name = "as Start leaves it: effective daemon, real and saved root",
       .ids = Ids{0, 1, 0, 0, 1, 0, {0}},
       .username = "daemon",
       .facts = kDroppedToDaemon},
      {.name = "daemon a member of orvik's group",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .group = kDaemonInOrviksGroup,
       .facts = "result=ok\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1 1000\n"
                "CapInh:\t0000000000000000\n"
                "CapPrm:\t0000000000000000\n"
                "CapEff:\t0000000000000000\n"
                "CapAmb:\t0000000000000000\n"
                "keepcaps=0\n"
                "again=ok unchanged\n"
                "raise effective succeeds\n"
                "setuid(0) EPERM\n"
                "seteuid(0) EPERM\n"},
      {.name = "already daemon in every ID, with groups the database does not give",
       .ids = Ids{1, 1, 1, 1, 1, 1, {1, 1000}},
       .username = "daemon",
       .facts = "result=Err: privileges: group 1000 is still held after the switch to daemon, "
                "and the group database does not give it to daemon\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1 1000\n"},
      {.name = "daemon in every ID with root's and disk's groups, without privilege",
       .ids = Ids{1, 1, 1, 1, 1, 1, {0, 6}},
       .username = "daemon",
       .group = kDaemonInOrviksGroup,
       .facts = "result=Err: privileges: group 0 is still held after the switch to daemon, "
                "and the group database does not give it to daemon\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t0 6\n"},
      {.name = "daemon in every ID but the saved root, with root's and disk's groups",
       .ids = Ids{1, 1, 0, 1, 1, 0, {0, 6}},
       .username = "daemon",
       .group = kDaemonInOrviksGroup,
       .facts = "result=ok\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1 1000\n"
                "CapInh:\t0000000000000000\n"
                "CapPrm:\t0000000000000000\n"
                "CapEff:\t0000000000000000\n"
                "CapAmb:\t0000000000000000\n"
                "keepcaps=0\n"
                "again=ok unchanged\n"
                "raise effective succeeds\n"
                "setuid(0) EPERM\n"
                "seteuid(0) EPERM\n"},
      {.name = "daemon in every ID without groups, given capabilities by a supervisor",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .setUp = AsSupervisedDaemon,
       .facts = "before:\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\n"
                "CapInh:\t0000000000080003\n"
                "CapPrm:\t0000000000080003\n"
                "CapEff:\t0000000000080003\n"
                "CapAmb:\t0000000000080003\n"
                "result=ok\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\n"
                "CapInh:\t0000000000000000\n"
                "CapPrm:\t0000000000000000\n"
                "CapEff:\t0000000000000000\n"
                "CapAmb:\t0000000000000000\n"
                "keepcaps=0\n"
                "again=ok unchanged\n"
                "raise effective succeeds\n"
                "setuid(0) EPERM\n"
                "seteuid(0) EPERM\n"},
      {.name = "orvik without privilege",
       .ids = Ids::Of(1000, 1000),
       .username = "daemon",
       .facts = "result=Err: operation not permitted\n"
                "Uid:\t1000\t1000\t1000\t1000\n"
                "Gid:\t1000\t1000\t1000\t1000\n"
                "Groups:\t1000\n"},
      {.name = "unknown user",
       .ids = Ids::Of(0, 0),
       .username = "nobody",
       .facts = "result=Err: user: unknown user nobody\n"
                "Uid:\t0\t0\t0\t0\n"
                "Gid:\t0\t0\t0\t0\n"
                "Groups:\t0\n"},
      {.name = "capabilities kept across the switch by the keep flag",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .setUp = KeepCapabilities,
       .facts = kDroppedToDaemon},
      {.name = "capabilities kept across the switch without the fix-up",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .setUp = NoSetuidFixup,
       .facts = kDroppedToDaemon},
      {.name = "daemon in every ID with the keep flag on",
       .ids = Ids::Of(1, 1),
       .username = "daemon",
       .setUp = KeepCapabilities,
       .facts = kDroppedToDaemon},
      {.name = "root, from real root with effective and saved orvik",
       .ids = Ids{0, 1000, 1000, 0, 0, 0, {1000}},
       .username = "root",
       .facts = "result=Err: operation not permitted\n"
                "Uid:\t0\t1000\t1000\t1000\n"
                "Gid:\t0\t0\t0\t0\n"
                "Groups:\t1000\n"},
      {.name = "the keep flag locked on",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .setUp = KeepCapabilitiesLocked,
       .facts = "result=Err: operation not permitted\n"
                "Uid:\t0\t0\t0\t0\n"
                "Gid:\t0\t0\t0\t0\n"
                "Groups:\t0\n"},
      {.name = "the keep flag locked off",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .setUp = UnkeptLocked,
       .facts = kDroppedToDaemon},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    if (row.group.has_value()) {
      box.SetGroup(*row.group);
    }
    LaunchOptions options;
    options.ids = row.ids;
    const sandbox::Reported reported = sandbox::RunReporting(options, [&]() -> std::string {
      const std::string setUp = row.setUp != nullptr ? row.setUp() : "";
      return setUp + DropAndDescribe(row.username);
    });
    const sandbox::RunResult& run = reported.run;

    EXPECT_EQ(reported.facts, row.facts);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// Catches a drop that keeps more or fewer capabilities than named, keeps
// them effective or ambient, leaves the keep flag on (so that a later
// switch keeps them again), or leaves the way back to root open; and one
// that keeps some for root.
TEST_F(PrivilegesTest, AKeepingDropLeavesTheNamedCapabilitiesPermittedAndInheritableAlone) {
  struct Row {
    std::string name;
    svcstart::platform::Id uid;
    std::string facts;
  };
  const std::vector<Row> rows = {
      {"daemon", 1,
       "result=ok\nUid:\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\nGroups:\t1\nCapInh:\t0000000000002400\n"
       "CapPrm:\t0000000000002400\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n"
       "keep=0 setuid(0)=EPERM\n"},
      {"root", 0, "result=privileges: root keeps every capability, not some\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LaunchOptions options;
    options.ids = Ids::Of(0, 0);
    const sandbox::Reported reported = sandbox::RunReporting(options, [&]() -> std::string {
      const auto dropped = svcstart::platform::DropPrivilegesKeeping(
          row.uid, row.uid, row.name, (1ULL << CAP_NET_BIND_SERVICE) | (1ULL << CAP_NET_RAW));
      if (!dropped.has_value()) {
        return "result=" + dropped.error().Message() + "\n";
      }
      return "result=ok\n" + sandbox::StatusLines(::getpid(), kSwitched) +
             "keep=" + std::to_string(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0)) +
             " setuid(0)=" + Outcome(::setuid(0)) + "\n";
    });
    EXPECT_EQ(reported.facts, row.facts);
    EXPECT_EQ(reported.run.ExitCode(), 0) << reported.run.Describe();
  }
}

}  // namespace
