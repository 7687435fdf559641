// svcrun's supervision in process: the back-off's plan, the end record the
// service user can write (read strictly), the watcher's report, and the
// control socket's checks of both peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/signal.h"
#include "svcrun/backoff.h"
#include "svcrun/command_line.h"
#include "svcrun/control_socket.h"
#include "svcrun/record.h"

namespace {

using namespace std::chrono_literals;
using entry::svcrun::Backoff;
using entry::svcrun::End;

// Catches a delay that does not double, passes its cap, is not reset after a
// healthy run, or a limit counted wrong.
TEST(SvcrunBackoff, DoublesToItsCapResetsAfterAHealthyRunAndGivesUpAtItsLimit) {
  const Backoff capped{.First = 200ms, .Max = 1000ms, .Limit = std::nullopt};
  const Backoff limited{.First = 1000ms, .Max = 60000ms, .Limit = 5};
  struct Row {
    Backoff backoff;
    int inRow;
    std::chrono::milliseconds lastRun;
    bool giveUp;
    std::chrono::milliseconds delay;
    int restarts;
  };
  const std::vector<Row> rows = {
      {capped, 0, 0ms, false, 200ms, 1},       {capped, 1, 10ms, false, 400ms, 2},
      {capped, 2, 10ms, false, 800ms, 3},      {capped, 3, 10ms, false, 1000ms, 4},
      {capped, 40, 999ms, false, 1000ms, 41},  {capped, 7, 1000ms, false, 200ms, 1},
      {limited, 4, 0ms, false, 16000ms, 5},    {limited, 5, 0ms, true, 0ms, 5},
      {limited, 5, 60000ms, false, 1000ms, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.inRow) + " in a row, last run " +
                 std::to_string(row.lastRun.count()) + " ms");
    const auto plan = entry::svcrun::PlanRestart(row.backoff, row.inRow, row.lastRun);
    EXPECT_EQ(plan.GiveUp, row.giveUp);
    if (!row.giveUp) {
      EXPECT_EQ(plan.Delay, row.delay);
    }
    EXPECT_EQ(plan.Restarts, row.restarts);
  }
}

// Catches a FIRST below 0.01 s or a MAX below FIRST taken, or a default
// MAX other than 60 s.
TEST(SvcrunBackoff, RestartDelayIsFirstAndAnOptionalMax) {
  struct Row {
    std::string text;
    bool valid;
    std::chrono::milliseconds first;
    std::chrono::milliseconds max;
  };
  const std::vector<Row> rows = {
      {"0.2:1", true, 200ms, 1000ms}, {"1", true, 1000ms, 60000ms}, {"90", true, 90000ms, 90000ms},
      {"0.01", true, 10ms, 60000ms},  {"0.009", false, 0ms, 0ms},   {"2:1", false, 0ms, 0ms},
      {"1:", false, 0ms, 0ms},        {":1", false, 0ms, 0ms},      {"1:2:3", false, 0ms, 0ms},
      {"", false, 0ms, 0ms},          {"-1", false, 0ms, 0ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("'" + row.text + "'");
    const auto parsed = entry::svcrun::ParseRestartDelay(row.text);
    ASSERT_EQ(parsed.has_value(), row.valid);
    if (row.valid) {
      EXPECT_EQ(parsed->First, row.first);
      EXPECT_EQ(parsed->Max, row.max);
    }
  }
}

// Catches a log or status text that differs from the one documented, a
// real-time signal without its name, or a lost core flag.
TEST(SvcrunRecord, EachEndHasItsLinesAndItsRecord) {
  struct Row {
    int waitStatus;
    std::string exitLine;
    std::string endText;
    std::string keys;
  };
  const std::vector<Row> rows = {
      {3 << 8, "Exit: status 3", "program ended with exit status 3", "exit:3"},
      {0, "Exit: status 0", "program ended with exit status 0", "exit:0"},
      {SIGKILL, "Exit: killed by signal SIGKILL", "program killed by signal SIGKILL",
       "signal:KILL"},
      {SIGSEGV | 0x80, "Exit: killed by signal SIGSEGV (core dumped)",
       "program killed by signal SIGSEGV", "signal:SEGV"},
      {SIGRTMIN + 3, "Exit: killed by signal SIGRTMIN+3", "program killed by signal SIGRTMIN+3",
       "signal:RTMIN+3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exitLine);
    const End end = entry::svcrun::EndOf(row.waitStatus, 1798930800);
    EXPECT_EQ(entry::svcrun::ExitLine(end), row.exitLine);
    EXPECT_EQ(entry::svcrun::EndText(end), row.endText);
    EXPECT_EQ(entry::svcrun::KeysValue(end), row.keys);
    const std::string record = entry::svcrun::RecordText(end);
    EXPECT_EQ(record, row.keys + " 1798930800\n");
    const auto back = entry::svcrun::ParseRecord(record);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Signaled, end.Signaled);
    EXPECT_EQ(back->Value, end.Value);
    EXPECT_EQ(back->Time, end.Time);
  }
}

// Catches a record parser that takes what the service user could write to
// mislead root: other words, signs, spaces, numbers out of range, names
// that are no signal's, more lines.
TEST(SvcrunRecord, AnythingButARecordIsNoRecord) {
  const std::vector<std::string> rows = {
      "",
      "exit:3 1798930800",
      "exit:3  1798930800\n",
      "exit:-3 1798930800\n",
      "exit:256 1798930800\n",
      "exit:3 -1\n",
      "exit: 1798930800\n",
      "signal:9 1798930800\n",
      "signal:SIGKILL 1798930800\n",
      "signal:FROB 1798930800\n",
      "signal:KILL 1798930800\nexit:3 1\n",
      "status:3 1798930800\n",
      "exit:3 1798930800\x1b[2J\n",
      "exit:3 1234567890123456789\n",
      "EXIT:3 1798930800\n",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE("'" + row + "'");
    EXPECT_FALSE(entry::svcrun::ParseRecord(row).has_value());
  }
}

// Catches a record read through a link or from a FIFO (which would hold
// status up), or a file that is not one taken as one.
TEST(SvcrunRecord, OnlyARegularFileHoldsARecord) {
  char dirTemplate[] = "/tmp/svcrun-record-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = entry::svcrun::RecordPath(dir);
  EXPECT_EQ(path, dir + "/service.end");
  const End end = entry::svcrun::EndOf(SIGKILL, 1798930800);
  ASSERT_TRUE(entry::svcrun::WriteRecord(path, end).has_value());
  const auto read = entry::svcrun::ReadRecord(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(entry::svcrun::KeysValue(*read), "signal:KILL");
  ASSERT_TRUE(entry::svcrun::RemoveRecord(path).has_value());
  EXPECT_FALSE(entry::svcrun::ReadRecord(path).has_value());

  const std::string other = dir + "/other";
  ASSERT_TRUE(entry::svcrun::WriteRecord(other, end).has_value());
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  EXPECT_FALSE(entry::svcrun::ReadRecord(path).has_value());
  // A link at the name is not written through either.
  EXPECT_FALSE(entry::svcrun::WriteRecord(path, end).has_value());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(entry::svcrun::ReadRecord(path).has_value());
  (void)::unlink(path.c_str());
  (void)::unlink(other.c_str());
  (void)::rmdir(dir.c_str());
}

// Catches a stamp that keeps the zone it was first made in for ever: a
// change of zone shows from the next second on. In a forked child, since
// it changes TZ.
TEST(SvcrunRecord, AStampFollowsAChangeOfZoneFromTheNextSecond) {
  constexpr std::int64_t kNoon = 1798977600;  // 2027/01/03 12:00:00 UTC
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ends[0]);
    ::setenv("TZ", "AAA-1", 1);
    std::string seen = entry::svcrun::LocalTime(kNoon);
    ::setenv("TZ", "BBB-5", 1);
    seen += "|" + entry::svcrun::LocalTime(kNoon + 1);
    ::_exit(::write(ends[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0
                                                                                            : 1);
  }
  ::close(ends[1]);
  std::string seen;
  char buffer[128];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen, "2027/01/03 13:00:00|2027/01/03 17:00:01");
}

// Catches a report that does not come back as it was sent, or one taken
// with a field out of order, missing, or out of range.
TEST(SvcrunReport, ComesBackAsSentAndNothingElseIsOne) {
  const entry::svcrun::Report report{.Restarting = true,
                                     .Program = 0,
                                     .Restarts = 3,
                                     .Last = entry::svcrun::EndOf(3 << 8, 1798930800),
                                     .Next = 1500ms,
                                     .ReadyWait = 60000ms,
                                     .Ready = false,
                                     .ReadyNoted = false};
  const std::string text = entry::svcrun::ReportText(report);
  EXPECT_EQ(text,
            "restarting=1 program=0 restarts=3 last=exit:3@1798930800 next=1500 readywait=60000 "
            "ready=0 noted=0");
  const entry::svcrun::Report noted{.Restarting = false,
                                    .Program = 812,
                                    .Restarts = 1,
                                    .Last = entry::svcrun::EndOf(SIGKILL, 1798930800),
                                    .Next = 0ms,
                                    .ReadyWait = 60000ms,
                                    .Ready = true,
                                    .ReadyNoted = true};
  EXPECT_EQ(entry::svcrun::ParseReport(entry::svcrun::ReportText(noted)), noted);
  const auto back = entry::svcrun::ParseReport(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, report);
  const std::vector<std::string> rows = {
      "",
      "program=0 restarting=1 restarts=3 last= next=0 readywait=1 ready=0 noted=0",
      "restarting=2 program=0 restarts=3 last= next=0 readywait=1 ready=0 noted=0",
      "restarting=0 program=0 restarts=3 last=exit:3 next=0 readywait=1 ready=0 noted=0",
      "restarting=0 program=-1 restarts=3 last= next=0 readywait=1 ready=0 noted=0",
      "restarting=0 program=0 restarts=3 last= next=0 readywait=1 ready=0 noted=2",
      "restarting=0 program=0 restarts=3 last= next=0 readywait=1 ready=0 noted=0 more=1",
      "restarting=0 program=0 restarts=3 last= next=0 readywait=1",
      "restarting=0 program=0 restarts=3 last= next=0 readywait=1 ready=0 ",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE("'" + row + "'");
    EXPECT_FALSE(entry::svcrun::ParseReport(row).has_value());
  }
  // A watcher of an earlier svcrun, still running after an upgrade, says
  // nothing of a noted readiness.
  const auto earlier = entry::svcrun::ParseReport(
      "restarting=0 program=812 restarts=3 last= next=0 readywait=1 ready=1");
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->Program, 812);
  EXPECT_TRUE(earlier->Ready);
  EXPECT_FALSE(earlier->ReadyNoted);
}

// ServeOnce is a forked watcher's side: it listens in dir, answers the
// first request with "0 " and the request, and ends (clients that leave
// without one are passed over).
pid_t ServeOnce(const std::string& dir, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  auto directory = entry::svcrun::OpenRunDirectory(dir);
  auto server = directory.has_value() ? entry::svcrun::ControlServer::Listen(dir, *directory)
                                      : std::unexpected(directory.error());
  const char done = server.has_value() ? 'y' : 'n';
  (void)::write(ready, &done, 1);
  if (!server.has_value()) {
    ::_exit(1);
  }
  for (int tries = 0; tries < 20000; ++tries) {
    if (auto connection = server->Accept(); connection.has_value()) {
      for (int reads = 0; reads < 20000; ++reads) {
        auto request = connection->Read();
        if (!request.has_value()) {
          break;
        }
        if (request->has_value()) {
          connection->Reply(0, **request);
          ::_exit(0);
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  ::_exit(3);
}

// Catches a client that talks to whatever listens at the name (not the
// lock's holder, or another user's), and a run directory too long for
// sun_path that cannot be reached.
TEST(SvcrunControl, TheClientTalksOnlyToTheHolderAsTheServiceUser) {
  const std::string base = "/tmp/svcrun-control-" + std::to_string(::getpid());
  // Longer than sun_path's 108 bytes.
  const std::string longDir = base + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/" + std::string(60, 'd')).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(longDir.c_str(), 0700), 0);
  for (const std::string& dir : {base, longDir}) {
    SCOPED_TRACE(dir);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t server = ServeOnce(dir, pipe[1]);
    char done = 0;
    ASSERT_EQ(::read(pipe[0], &done, 1), 1);
    ASSERT_EQ(done, 'y');
    ::close(pipe[0]);
    ::close(pipe[1]);
    auto process = svcstart::platform::OpenProcess(server);
    ASSERT_TRUE(process.has_value() && process->has_value());
    const svcstart::platform::File& pinned = **process;
    // Another process named as the holder, or another user expected: refused
    // before anything is sent.
    const std::string refusal = "the process " + std::to_string(::getpid()) +
                                " holding the pid file is not svcrun's watcher";
    auto wrongPid = entry::svcrun::Ask(dir, ::getpid(), pinned, ::getuid(), "status", 5s);
    ASSERT_FALSE(wrongPid.has_value());
    EXPECT_EQ(wrongPid.error().Message(), refusal);
    auto wrongUser = entry::svcrun::Ask(dir, server, pinned, ::getuid() + 1, "status", 5s);
    ASSERT_FALSE(wrongUser.has_value());
    auto answer = entry::svcrun::Ask(dir, server, pinned, ::getuid(), "rotate 10000", 5s);
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->Code, 0);
    EXPECT_EQ(answer->Text, "rotate 10000");
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_EQ(status, 0);
    (void)::unlink(entry::svcrun::SocketPath(dir).c_str());
  }
  (void)::rmdir(longDir.c_str());
  (void)::rmdir((base + "/" + std::string(60, 'd')).c_str());
  (void)::rmdir(base.c_str());
}

// Catches a client that waits without bound for a watcher that accepts
// and never answers.
TEST(SvcrunControl, AWatcherThatDoesNotAnswerEndsTheWaitAtItsBound) {
  const std::string dir = "/tmp/svcrun-silent-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto directory = entry::svcrun::OpenRunDirectory(dir);
  ASSERT_TRUE(directory.has_value()) << directory.error().Message();
  auto server = entry::svcrun::ControlServer::Listen(dir, *directory);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto process = svcstart::platform::OpenProcess(::getpid());
  ASSERT_TRUE(process.has_value() && process->has_value());
  auto answer = entry::svcrun::Ask(dir, ::getpid(), **process, ::getuid(), "status", 200ms);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Message(), "the watcher gave no answer within 0.2 s");
  server->Remove();
  (void)::rmdir(dir.c_str());
}

// Catches a parser of what the service user or a peer can write that takes
// a text it would not itself write (so two texts could say one thing), or
// that fails on bytes of any kind: random texts near the valid ones, and
// every one taken must come back byte for byte.
TEST(SvcrunParsers, WhatIsTakenIsWrittenBackTheSame) {
  const std::vector<std::string> pieces = {"exit:",
                                           "signal:",
                                           "KILL",
                                           "RTMIN+",
                                           "SEGV",
                                           "0",
                                           "3",
                                           "03",
                                           "255",
                                           "256",
                                           " ",
                                           "\n",
                                           "1798930800",
                                           "@",
                                           "restarting=",
                                           "program=",
                                           "restarts=",
                                           "last=",
                                           "next=",
                                           "readywait=",
                                           "ready=",
                                           "noted=",
                                           "1",
                                           "-",
                                           "+",
                                           std::string(1, '\0'),
                                           "\xff",
                                           "x",
                                           "999999999999999999999"};
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const std::size_t count = next() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      text += pieces[next() % pieces.size()];
    }
    if (const auto record = entry::svcrun::ParseRecord(text); record.has_value()) {
      ++taken;
      EXPECT_EQ(entry::svcrun::RecordText(*record), text);
    }
    if (const auto report = entry::svcrun::ParseReport(text); report.has_value()) {
      ++taken;
      EXPECT_EQ(entry::svcrun::ReportText(*report), text);
    }
    if (const auto answer = entry::svcrun::ParseAnswer(text); answer.has_value()) {
      ++taken;
      EXPECT_EQ(std::to_string(answer->Code) +
                    (answer->Text.empty() && text.find(' ') == std::string::npos ? "" : " ") +
                    answer->Text + "\n",
                text);
    }
  }
  // The texts come near enough that some are taken.
  EXPECT_GT(taken, 0);
}

// Catches a supervision option read wrong or taken where it does not
// belong, and a count judged by its digits rather than its value.
TEST(SvcrunSupervisionOptions, AreReadAsWrittenAndOnlyWhereTheyApply) {
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "svcrun");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return entry::svcrun::Parse(static_cast<int>(args.size()), argv.data());
  };
  const auto start =
      parse({"start", "--run-dir", "/r", "--log-file", "/l", "--restart=always", "--restart-delay",
             "0.5:30", "--restart-limit", "007", "--ready=alive:1.5", "--", "app"});
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  EXPECT_EQ(start->Restart, entry::svcrun::RestartWhen::Always);
  EXPECT_EQ(start->Delays.First, std::chrono::milliseconds(500));
  EXPECT_EQ(start->Delays.Max, std::chrono::milliseconds(30000));
  EXPECT_EQ(start->Delays.Limit, 7);
  EXPECT_EQ(start->Ready, entry::svcrun::Readiness::Alive);
  EXPECT_EQ(start->AliveFor, std::chrono::milliseconds(1500));
  const auto keys = parse({"status", "--run-dir", "/r", "--format=keys"});
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->Keys);
  const auto restart = parse({"restart", "--run-dir", "/r", "--timeout", "3", "--kill"});
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->Act, entry::svcrun::Action::Restart);
  EXPECT_TRUE(restart->Kill);
  const auto inFront = parse({"start", "--foreground", "--", "app"});
  ASSERT_TRUE(inFront.has_value());
  EXPECT_EQ(inFront->RunDir, "");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"start", "--run-dir", "/r", "--log-file", "/l", "--restart=sometimes", "--", "app"},
       "start: --restart is no, on-failure or always, not 'sometimes'"},
      {{"start", "--run-dir", "/r", "--log-file", "/l", "--restart-delay", "0:1", "--", "app"},
       "start: --restart-delay takes FIRST[:MAX] seconds, FIRST at least 0.01 and MAX at least "
       "FIRST, not '0:1'"},
      {{"start", "--run-dir", "/r", "--log-file", "/l", "--restart-limit", "-1", "--", "app"},
       "start: --restart-limit takes a count, such as 5, not '-1'"},
      {{"start", "--run-dir", "/r", "--log-file", "/l", "--ready=alive:", "--", "app"},
       "start: --ready=alive: takes seconds, such as 1 or 0.5, not ''"},
      {{"stop", "--run-dir", "/r", "--restart=always"}, "stop: option '--restart' is not for stop"},
      {{"status", "--run-dir", "/r", "--format=json"}, "status: --format is keys, not 'json'"},
      {{"start", "--", "app"}, "start: --run-dir is needed"},
  };
  for (const auto& [args, text] : refused) {
    SCOPED_TRACE(text);
    const auto parsed = parse(args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), text);
  }
}

}  // namespace
