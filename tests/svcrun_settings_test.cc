// What svcrun start reads of the program's surroundings from its command
// line, in process: capability names, environment files and entries,
// limits and numbers, and the environment the program is given.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "svcrun/command_line.h"
#include "svcrun/program_settings.h"

namespace {

using entry::svcrun::CapabilityNumber;
using entry::svcrun::Command;
using entry::svcrun::GivesRootBack;
using entry::svcrun::ParseVariables;
using entry::svcrun::ProgramEnvironment;
using svcstart::platform::Result;

Result<Command> ParseStart(std::vector<std::string> options) {
  std::vector<std::string> words = {"svcrun",   "start",      "--run-dir",
                                    "/srv/run", "--log-file", "/srv/log"};
  words.insert(words.end(), options.begin(), options.end());
  words.emplace_back("--");
  words.emplace_back("sleep");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return entry::svcrun::Parse(static_cast<int>(argv.size() - 1), argv.data());
}

// Catches a name taken in one spelling only, a wrong number, and another
// word taken for a capability.
TEST(SvcrunSettings, CapabilitiesAreNamedAsTheManualNamesThemInAnyCase) {
  struct Row {
    std::string name;
    int number;  // -1: none
  };
  const std::vector<Row> rows = {
      {"net_bind_service", CAP_NET_BIND_SERVICE},
      {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
      {"Cap_Sys_Nice", CAP_SYS_NICE},
      {"chown", CAP_CHOWN},
      {"checkpoint_restore", CAP_CHECKPOINT_RESTORE},
      {"ipc_lock", CAP_IPC_LOCK},
      {"cap_", -1},
      {"net-bind-service", -1},
      {"all", -1},
      {"", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto number = CapabilityNumber(row.name);
    EXPECT_EQ(number.value_or(-1), row.number);
  }
}

// Catches a capability that gives root back let through, or a harmless one
// refused.
TEST(SvcrunSettings, ExactlyTheListedCapabilitiesGiveRootBack) {
  const std::vector<std::string> back = {
      "setuid",     "setgid",    "setpcap",  "setfcap",         "sys_admin",       "sys_module",
      "sys_ptrace", "sys_rawio", "sys_boot", "dac_override",    "dac_read_search", "fowner",
      "chown",      "mknod",     "bpf",      "linux_immutable", "mac_admin",       "mac_override",
  };
  for (int number = 0; number <= CAP_LAST_CAP; ++number) {
    const std::string name(entry::svcrun::CapabilityName(number));
    SCOPED_TRACE(name);
    EXPECT_EQ(CapabilityNumber(name).value_or(-1), number);
    EXPECT_EQ(GivesRootBack(number), std::ranges::find(back, name) != back.end());
  }
}

// Catches quotes or blanks taken out of a value, a CR kept, a comment or
// blank line taken for an entry, "export " kept in the name, and a bad line
// let through or reported under another number.
TEST(SvcrunSettings, EnvironmentFileLinesAreTakenLiterally) {
  const auto parsed = ParseVariables(
      "# the service\n"
      "\n"
      "  \t\r\n"
      "A=1\n"
      "export B_2= \"quoted\" $HOME \r\n"
      "C=\n"
      "D=x=y\r\n"
      "A=later");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed,
            (std::vector<std::string>{"A=1", "B_2= \"quoted\" $HOME ", "C=", "D=x=y", "A=later"}));
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"A=1\n2B=x\n", "line 2: not NAME=VALUE with a NAME of letters, digits and _: '2B=x'"},
      {"A=1\n\nB\n", "line 3: not NAME=VALUE with a NAME of letters, digits and _: 'B'"},
      {" A=1\n", "line 1: not NAME=VALUE with a NAME of letters, digits and _: ' A=1'"},
      {"A-B=1\n", "line 1: not NAME=VALUE with a NAME of letters, digits and _: 'A-B=1'"},
      {"SVCSTARTDETACHEDCHILD1=TRUE\n",
       "line 1: SVCSTARTDETACHEDCHILD1 is svcrun's own, not for the program"},
      {"#\nexport NOTIFY_SOCKET=/x\n",
       "line 2: NOTIFY_SOCKET is svcrun's own, not for the program"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto refused = ParseVariables(row.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), row.error);
  }
}

// Catches an entry that does not win over the user's variables, a later
// one that does not win over an earlier one, svcstart's variables or the
// caller's NOTIFY_SOCKET passed on, the caller's entries changed where
// nothing is given, and a clean environment that keeps the caller's.
TEST(SvcrunSettings, TheProgramsEnvironmentTakesTheEntriesLast) {
  const entry::svcrun::UserVariables user{"www-data", "/var/www", "/usr/sbin/nologin"};
  const std::vector<std::string> base = {"PATH=/opt/bin",         "TZ=UTC",     "SVCSTART_X=1",
                                         "NOTIFY_SOCKET=/theirs", "HOME=/root", "LANG=C"};
  const std::vector<std::string> entries = {"LANG=de_DE", "HOME=/srv", "NEW=1", "NEW=2"};
  EXPECT_EQ(ProgramEnvironment(base, false, user, "", entries),
            (std::vector<std::string>{"PATH=/opt/bin", "TZ=UTC", "LANG=de_DE", "HOME=/srv",
                                      "USER=www-data", "LOGNAME=www-data",
                                      "SHELL=/usr/sbin/nologin", "NEW=2"}));
  // A name the caller gave twice stays so unless it is given here.
  EXPECT_EQ(ProgramEnvironment({"X=1", "Y=1", "X=2", "Y=2"}, false, user, "", {"Y=3", "Z=1"}),
            (std::vector<std::string>{"X=1", "Y=3", "X=2", "HOME=/var/www", "USER=www-data",
                                      "LOGNAME=www-data", "SHELL=/usr/sbin/nologin", "Z=1"}));
  // Without entries the caller's stay in their order, a name given twice
  // too, less svcstart's and the user's.
  EXPECT_EQ(ProgramEnvironment({"X=1", "SVCSTART_Y=1", "X=2", "USER=root", "Z=1"}, false, user,
                               "/run/notify", {}),
            (std::vector<std::string>{"X=1", "X=2", "Z=1", "HOME=/var/www", "USER=www-data",
                                      "LOGNAME=www-data", "SHELL=/usr/sbin/nologin",
                                      "NOTIFY_SOCKET=/run/notify"}));
  EXPECT_EQ(
      ProgramEnvironment(base, true, user, "/run/notify", {"PATH=/mine"}),
      (std::vector<std::string>{"PATH=/mine", "HOME=/var/www", "USER=www-data", "LOGNAME=www-data",
                                "SHELL=/usr/sbin/nologin", "NOTIFY_SOCKET=/run/notify"}));
}

// Catches each option read wrongly: a limit's soft or hard value, a mode
// read as decimal, a nice value's sign, and the words that held variables
// not all noted (the detached run must not be given them).
TEST(SvcrunSettings, StartOptionsAreRead) {
  const auto command = ParseStart({"--cap",
                                   "net_bind_service",
                                   "--cap=CAP_NET_RAW",
                                   "--env",
                                   "A=1",
                                   "--env=B=2",
                                   "--env-file",
                                   "/etc/app.env",
                                   "--clear-env",
                                   "--umask",
                                   "027",
                                   "--nice=-5",
                                   "--limit",
                                   "nofile=1024:4096",
                                   "--limit",
                                   "core=unlimited",
                                   "--limit",
                                   "cpu=10",
                                   "--limit=cpu=20",
                                   "--oom-score-adj",
                                   "-300",
                                   "--chdir",
                                   "/srv"});
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  const entry::svcrun::ProgramSettings& program = command->Program;
  EXPECT_EQ(program.Capabilities, (1ULL << CAP_NET_BIND_SERVICE) | (1ULL << CAP_NET_RAW));
  EXPECT_EQ(program.Variables, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(program.EnvironmentFile, "/etc/app.env");
  EXPECT_EQ(program.VariableWords, (std::vector<int>{9, 10, 11, 12, 13}));
  EXPECT_TRUE(program.ClearEnvironment);
  EXPECT_EQ(program.Umask, 027U);
  EXPECT_EQ(program.Nice, -5);
  ASSERT_EQ(program.Limits.size(), 3U);
  EXPECT_EQ(program.Limits[0].Resource, RLIMIT_NOFILE);
  EXPECT_EQ(program.Limits[0].Soft, 1024U);
  EXPECT_EQ(program.Limits[0].Hard, 4096U);
  EXPECT_EQ(program.Limits[1].Resource, RLIMIT_CORE);
  EXPECT_EQ(program.Limits[1].Soft, RLIM_INFINITY);
  EXPECT_EQ(program.Limits[1].Hard, RLIM_INFINITY);
  EXPECT_EQ(program.Limits[2].Resource, RLIMIT_CPU);
  EXPECT_EQ(program.Limits[2].Soft, 20U);
  EXPECT_EQ(program.Limits[2].Hard, 20U);
  EXPECT_EQ(program.OomScoreAdjust, -300);
  EXPECT_EQ(program.WorkingDirectory, "/srv");

  const auto plain = ParseStart({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Program.WorkingDirectory, "/");
  EXPECT_FALSE(plain->Program.Umask.has_value());
}

// Catches a bad value of each option let through, or refused with a text
// that does not say what is wrong.
TEST(SvcrunSettings, BadValuesAreUsageErrorsThatSayWhy) {
  struct Row {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"--cap", "frob"}, "start: --cap: unknown capability 'frob'"},
      {{"--env", "A"}, "start: --env: not NAME=VALUE with a NAME of letters, digits and _: 'A'"},
      {{"--env", "SVCSTART_ME=1"},
       "start: --env: SVCSTART_ME is svcrun's own, not for the program"},
      {{"--env-file", "app.env"}, "start: --env-file takes an absolute path, not 'app.env'"},
      {{"--umask", "089"}, "start: --umask takes an octal mode such as 027, not '089'"},
      {{"--umask", "07777"}, "start: --umask takes an octal mode such as 027, not '07777'"},
      {{"--nice", "20"}, "start: --nice takes a number from -20 to 19, not '20'"},
      {{"--nice", "+1"}, "start: --nice takes a number from -20 to 19, not '+1'"},
      {{"--limit", "files=1"},
       "start: --limit takes RESOURCE=VALUE[:HARD], RESOURCE one of nofile, nproc, core, "
       "memlock, as, fsize, cpu, stack; not 'files=1'"},
      {{"--limit", "nofile=lots"},
       "start: --limit nofile: a value is a number or unlimited, not 'lots'"},
      {{"--limit", "nofile=99999999999999999999999"},
       "start: --limit nofile: a value is a number or unlimited, not '99999999999999999999999'"},
      {{"--limit", "nofile=10:"},
       "start: --limit nofile: a value is a number or unlimited, not '10:'"},
      {{"--limit", "nofile=10:5"}, "start: --limit nofile: the soft limit is above the hard one"},
      {{"--limit", "core=unlimited:0"},
       "start: --limit core: the soft limit is above the hard one"},
      {{"--oom-score-adj", "-1001"},
       "start: --oom-score-adj takes a number from -1000 to 1000, not '-1001'"},
      {{"--chdir", "srv"}, "start: --chdir takes an absolute path, not 'srv'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const auto command = ParseStart(row.options);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().Message(), row.error);
  }
}

}  // namespace
