// DropPrivileges through the public API, in forked copies of this test
// process inside the sandbox, each started with the credentials of its row.
// The child reports through a pipe what /proc/self/status then shows, and
// whether root can still be had back.
#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <svcstart/svcstart.h>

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

// DropAndDescribe calls DropPrivileges in this (forked) process and
// describes the process afterwards; for a successful call also whether the
// way back is closed and what a second call does.
std::string DropAndDescribe(const std::string& username) {
  const svcstart::Config config{
      .Daemon = false, .Username = username, .PidPath = "", .LogPath = ""};
  const auto dropped = svcstart::DropPrivileges(config);
  std::string facts = "result=";
  facts += dropped.has_value() ? "ok" : "Err: " + dropped.error().Message();
  facts += "\n";
  facts += sandbox::StatusLines(::getpid(), {"Uid", "Gid", "Groups"});
  if (!dropped.has_value()) {
    return facts;
  }
  const std::string status =
      sandbox::StatusLines(::getpid(), {"Uid", "Gid", "Groups", "CapPrm", "CapEff"});
  facts += sandbox::StatusLines(::getpid(), {"CapPrm", "CapEff"});
  const auto again = svcstart::DropPrivileges(config);
  facts += "again=";
  facts += again.has_value() ? "ok" : "Err: " + again.error().Message();
  facts += sandbox::StatusLines(::getpid(), {"Uid", "Gid", "Groups", "CapPrm", "CapEff"}) == status
               ? " unchanged\n"
               : " changed\n";
  facts += "setuid(0) ";
  facts += Outcome(::setuid(0));
  facts += "\nseteuid(0) ";
  facts += Outcome(::seteuid(0));
  facts += "\n";
  return facts;
}

struct Row {
  const char* name;
  Ids ids;
  std::string username;
  // Unset: the fixture group file.
  std::optional<std::string> group = std::nullopt;
  // Capabilities kept across the switch, so that root can be had back.
  bool keepCapabilities = false;
  std::string facts;
};

const std::string kDroppedToDaemon =
    "result=ok\n"
    "Uid:\t1\t1\t1\t1\n"
    "Gid:\t1\t1\t1\t1\n"
    "Groups:\t1\n"
    "CapPrm:\t0000000000000000\n"
    "CapEff:\t0000000000000000\n"
    "again=ok unchanged\n"
    "setuid(0) EPERM\n"
    "seteuid(0) EPERM\n";

class PrivilegesTest : public sandbox::SandboxTest {};

// Catches a switch that leaves root in a real or saved ID, in the groups or
// in the capabilities; one that skips taking root back after Start's
// effective switch (initgroups then fails); supplementary groups not taken
// from the group database; a second call that fails or changes anything; a
// process without privilege that gets anything but the system's text; an
// unknown user not refused with Start's text; and a way back to root that
// stays open unreported.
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
       .group = "root:x:0:\ndaemon:x:1:\norvik:x:1000:daemon\n",
       .facts = "result=ok\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1 1000\n"
                "CapPrm:\t0000000000000000\n"
                "CapEff:\t0000000000000000\n"
                "again=ok unchanged\n"
                "setuid(0) EPERM\n"
                "seteuid(0) EPERM\n"},
      {.name = "already daemon in every ID, with groups the database does not give",
       .ids = Ids{1, 1, 1, 1, 1, 1, {1, 1000}},
       .username = "daemon",
       .facts = "result=ok\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1 1000\n"
                "CapPrm:\t0000000000000000\n"
                "CapEff:\t0000000000000000\n"
                "again=ok unchanged\n"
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
      {.name = "capabilities kept across the switch",
       .ids = Ids::Of(0, 0),
       .username = "daemon",
       .keepCapabilities = true,
       .facts = "result=Err: privileges: the way back to root is still open after the switch "
                "to daemon\n"
                "Uid:\t1\t1\t1\t1\n"
                "Gid:\t1\t1\t1\t1\n"
                "Groups:\t1\n"},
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
      if (row.keepCapabilities && ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0) {
        return "prctl(PR_SET_SECUREBITS) failed\n";
      }
      return DropAndDescribe(row.username);
    });
    const sandbox::RunResult& run = reported.run;

    EXPECT_EQ(reported.facts, row.facts);
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
