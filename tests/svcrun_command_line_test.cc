// svcrun's command line: the built svcrun with the usage errors, --help and
// --version, which need no root; and, in process, the reading of seconds
// and the PATH search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "svcrun/command_line.h"
#include "svcrun/path_search.h"
#include "tests/sandbox.h"
#include "tests/svcrun_run.h"

namespace {

using svcrun_test::Ran;
using svcrun_test::Svcrun;
using svcrun_test::svcrunProgram;

// Each row is run through the built program, and only the shape of the answer is checked here:
// status 2, nothing on stdout, one line on stderr. The rows cover a missing or unknown command,
// required options left out, options of another command, bad or unwanted values and stray
// operands. The exact texts are the next test's matter.
TEST(SvcrunCommandLine, UsageErrorsAreOneLineOfItsOwnAndExitTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"begin"},
      {"start"},
      {"start", "--run-dir", "/srv/run"},
      {"start", "--run-dir", "/srv/run", "--log-file", "/srv/log"},
      {"start", "--run-dir=/srv/run", "--log-file=/srv/log", "--frob", "--", "sleep"},
      {"start", "--run-dir", "/srv/run", "--log-file", "/srv/log", "--ready=soon", "--", "sleep"},
      {"start", "--run-dir", "/srv/run", "--log-file", "/srv/log", "--timeout", "1.5s", "--",
       "sleep"},
      {"start", "--run-dir", "/srv/run", "--log-file", "/srv/log", "--kill", "--", "sleep"},
      {"start", "--run-dir", "/srv/run", "--log-file", "/srv/log", "--foreground=yes", "--",
       "sleep"},
      {"start", "-x", "--run-dir", "/srv/run"},
      {"stop", "--run-dir", "/srv/run", "--ready=notify"},
      {"stop", "--run-dir", "/srv/run", "--timeout"},
      {"status", "--run-dir", "/srv/run", "now"},
      {"status", "--r", "/srv/run"},
      {"reload"},
      {"rotate", "--user"},
      {"--version", "start"},
  };
  // The arguments are joined into the trace, so that a failure names the command line that caused
  // it; the empty row shows as svcrun alone.
  for (const auto& row : rows) {
    std::string shown;
    for (const std::string& arg : row) {
      shown += " " + arg;
    }
    SCOPED_TRACE("svcrun" + shown);
    const Ran ran = Svcrun(row);
    EXPECT_EQ(ran.ExitCode(), 2) << ran.Describe();
    EXPECT_EQ(ran.out, "");
    // regex_match has to cover the whole of stderr and [^\n]+ cannot cross a line end, so a second
    // line of output fails the match as surely as a missing hint does.
    EXPECT_TRUE(std::regex_match(ran.err, std::regex(R"(svcrun: [^\n]+ \(see svcrun --help\)\n)")))
        << ran.Describe();
    // getopt's own messages name the program as argv[0] gives it.
    EXPECT_EQ(ran.err.find(svcrunProgram), std::string::npos) << ran.Describe();
  }
}

// The texts are compared byte for byte, so a change of wording in the parser has to be made here
// too. An option that exists but belongs to another command gets a text of its own: --kill with
// reload is "not for reload", while --frob is "unknown". --r is ambiguous because both --run-dir
// and --ready begin with it.
TEST(SvcrunCommandLine, TheOptionThatIsWrongIsNamed) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"start", "--run-dir=/r", "--log-file", "/l", "--frob", "--", "sleep"},
       "svcrun: start: unknown option '--frob' (see svcrun --help)\n"},
      {{"status", "--run-dir"},
       "svcrun: status: option '--run-dir' needs a value (see svcrun --help)\n"},
      {{"stop", "--run-dir=/r", "--kill=now"},
       "svcrun: stop: option '--kill' takes no value (see svcrun --help)\n"},
      {{"status", "--r", "/r"}, "svcrun: status: ambiguous option '--r' (see svcrun --help)\n"},
      {{"reload", "--run-dir", "/r", "--kill"},
       "svcrun: reload: option '--kill' is not for reload (see svcrun --help)\n"},
      {{"start", "--run-dir", "/r", "--log-file", "/l"},
       "svcrun: start: no program given after the options (see svcrun --help)\n"},
      {{"status", "--run-dir", "run"},
       "svcrun: status: --run-dir takes an absolute path, not 'run' (see svcrun --help)\n"},
      {{"start", "--run-dir", "/r", "--log-file", "./app.log", "--", "sleep"},
       "svcrun: start: --log-file takes an absolute path, not './app.log' (see svcrun --help)\n"},
  };
  for (const auto& row : rows) {
    const Ran ran = Svcrun(row.args);
    EXPECT_EQ(ran.ExitCode(), 2);
    EXPECT_EQ(ran.err, row.err);
  }
}

TEST(SvcrunCommandLine, HelpAndVersionExitZero) {
  const Ran help = Svcrun({"--help"});
  EXPECT_EQ(help.ExitCode(), 0) << help.Describe();
  EXPECT_TRUE(help.out.starts_with("Usage: svcrun start  [OPTION...] -- PROGRAM [ARGUMENT...]\n"))
      << help.out;
  EXPECT_EQ(help.err, "");
  const Ran version = Svcrun({"--version"});
  EXPECT_EQ(version.ExitCode(), 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(svcrun [0-9]+\.[0-9]+\.[0-9]+\n)")))
      << version.out;
  // stop without --run-dir would be a usage error, but --help wins over the missing option and
  // prints the same text as it does without a command.
  const Ran after = Svcrun({"stop", "--help"});
  EXPECT_EQ(after.ExitCode(), 0);
  EXPECT_EQ(after.out, help.out);
}

// Catches options parsed past the program (getopt permuting): the
// program's own options are not svcrun's.
TEST(SvcrunCommandLine, OptionsEndAtTheProgram) {
  // args owns the characters that argv points into, so it must not grow or change once the
  // pointers are taken.
  std::vector<std::string> args = {"svcrun",     "start",     "--run-dir", "/r",
                                   "--log-file", "/l",        "sleep",     "--user",
                                   "root",       "--timeout", "nonsense",  "--kill"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  // argv ends in a null pointer, as main's does, and args.size() leaves it out of the count: 12
  // arguments, 13 pointers.
  argv.push_back(nullptr);
  const auto command = entry::svcrun::Parse(static_cast<int>(args.size()), argv.data());
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  // daemon is the user when no --user is given; root here would mean that the program's own --user
  // had been read.
  EXPECT_EQ(command->User, "daemon");
  EXPECT_FALSE(command->Timeout.has_value());
  EXPECT_FALSE(command->Kill);
  // An index into argv, counted from svcrun at 0: the command is 1, the two options with their
  // values take 2 to 5, and sleep is 6. No "--" is needed to end the options.
  EXPECT_EQ(command->ProgramAt, 6);
  EXPECT_EQ(args[6], "sleep");
  EXPECT_EQ(args[7], "--user") << "argv was reordered";
}

TEST(SvcrunCommandLine, SecondsWithFractionsRoundUpToAMillisecond) {
  using entry::svcrun::ParseSeconds;
  // Digits may be missing on one side of the point but not on both. Any part of a millisecond
  // counts as a whole one: 0.0001 s is 0.1 ms and gives 1, while 2.0010 is exactly 2001 and stays
  // so. Leading zeros do not count towards the length: ten significant digits are refused, yet
  // 00000000001 is 1 second.
  const struct {
    const char* text;
    long long ms;  // -1: refused
  } rows[] = {{"10", 10000},      {"1.5", 1500},    {".25", 250},          {"0", 0},
              {"0.0001", 1},      {"2.0010", 2001}, {"3.", 3000},          {"", -1},
              {".", -1},          {"-1", -1},       {"1e3", -1},           {"1.2.3", -1},
              {"1234567890", -1}, {" 1", -1},       {"00000000001", 1000}, {"0000000000.5", 500},
              {"00", 0}};
  for (const auto& row : rows) {
    const auto parsed = ParseSeconds(row.text);
    EXPECT_EQ(parsed ? parsed->count() : -1, row.ms) << '"' << row.text << '"';
  }
}

TEST(SvcrunProgram, FoundThroughPathAndMadeAbsolute) {
  char pattern[] = "/tmp/svcrun-path.XXXXXX";
  // mkdtemp writes the name it chose over the X's, hence a writable array and the copy into dir
  // only afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ::mkdir((dir + "/a").c_str(), 0755);
  ::mkdir((dir + "/b").c_str(), 0755);
  sandbox::WriteFile(dir + "/a/tool", "", 0644);  // no execute bit: passed over
  sandbox::WriteFile(dir + "/b/tool", "", 0755);
  sandbox::WriteFile(dir + "/here", "", 0755);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const char* saved = std::getenv("PATH");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("PATH", "/nonexistent:a:b", 1);
  // a and b are relative entries, taken from the working directory set above, yet the result has
  // to be absolute. value_or turns a failed search into a plain mismatch.
  EXPECT_EQ(svcstart::platform::FindProgram("tool").value_or("error"), dir + "/b/tool");
  ::setenv("PATH", "/nonexistent::/usr/bin", 1);  // the empty entry: here
  EXPECT_EQ(svcstart::platform::FindProgram("here").value_or("error"), dir + "/here");
  // PATH no longer holds b, so a name with a slash is found without the search, and its "./" is
  // gone from the result.
  EXPECT_EQ(svcstart::platform::FindProgram("./b/tool").value_or("error"), dir + "/b/tool");
  EXPECT_EQ(svcstart::platform::FindProgram(dir + "/b/tool").value_or("error"), dir + "/b/tool");
  const auto missing = svcstart::platform::FindProgram("absent-tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "program absent-tool: not found in PATH");
  // The same file that the search passed over is an error when named by a path: there is no later
  // entry to try, so the reason is reported.
  const auto plain = svcstart::platform::FindProgram("a/tool");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "program a/tool: permission denied");
  ::setenv("PATH", restore.c_str(), 1);
  // The working directory belongs to the whole process, so it is moved out of dir before dir is
  // removed; tests that run later would otherwise start in a deleted directory.
  ASSERT_EQ(::chdir("/"), 0);
  // Files come before the directories that hold them, since remove and rmdir take only empty
  // directories.
  for (const char* name : {"/a/tool", "/b/tool", "/here", "/a", "/b"}) {
    (void)::remove((dir + name).c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace
