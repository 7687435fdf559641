// The texts the watcher and status exchange with what lies outside the
// process: how an end is told (log lines, status, the record file that the
// service user can write), the watcher's report and answers on its control
// socket. Each reader takes only what its writer writes, byte for byte,
// and nothing here calls the system or the library, so that each can be
// fuzzed on its own (fuzz/).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace entry::svcrun {

// ParseDigits reads a number as this program writes one: 1 to maxDigits (at
// most 18) decimal digits, without a 0 in front of others; nothing for any
// other text, so that what it takes is written back the same.
[[nodiscard]] std::optional<long long> ParseDigits(std::string_view text, std::size_t maxDigits);

// End is how the program ended, and when (seconds since the epoch).
struct End {
  bool Signaled = false;
  int Value = 0;  // the exit status, or the signal's number
  bool Core = false;
  std::int64_t Time = 0;

  friend bool operator==(const End&, const End&) = default;
};

// EndOf reads a wait status.
[[nodiscard]] End EndOf(int waitStatus, std::int64_t time);

// SignalName is "SIGKILL", "SIGRTMIN+3" for a real-time one, "SIG32" for
// one with neither.
[[nodiscard]] std::string SignalName(int signal);

// ExitLine is the log's "Exit: status 3" or "Exit: killed by signal SIGKILL"
// (with " (core dumped)" where it did).
[[nodiscard]] std::string ExitLine(const End& end);

// EndText is status's "program ended with exit status 3" or "program killed
// by signal SIGKILL".
[[nodiscard]] std::string EndText(const End& end);

// KeysValue is "exit:3" or "signal:KILL", as status --format=keys gives it.
[[nodiscard]] std::string KeysValue(const End& end);

// The record file: one line, "exit:3 1798930800" or "signal:KILL
// 1798930800". ParseRecord takes exactly that and nothing else.
[[nodiscard]] std::string RecordText(const End& end);
[[nodiscard]] std::optional<End> ParseRecord(std::string_view text);

// Answer is the watcher's reply.
struct Answer {
  int Code = 0;
  std::string Text;
};

// ParseAnswer reads "CODE TEXT" (CODE 0 to 255, one line); nothing for
// anything else.
[[nodiscard]] std::optional<Answer> ParseAnswer(std::string_view line);

// Report is what the watcher tells of itself to status: its program's pid
// (0 while none runs), whether it waits to restart, the restarts in a row,
// the last end, the wait left before the next start, the wait of a start
// for readiness (so a client can bound its own waits), whether the run is
// ready as --ready says, and whether a run started again has sent READY=1.
struct Report {
  bool Restarting = false;
  std::int64_t Program = 0;
  int Restarts = 0;
  std::optional<End> Last;
  std::chrono::milliseconds Next{0};
  std::chrono::milliseconds ReadyWait{0};
  bool Ready = false;
  bool ReadyNoted = false;

  friend bool operator==(const Report&, const Report&) = default;
};

// ReportText and ParseReport carry a Report as the text of an answer:
// "restarting=0 program=812 restarts=0 last=exit:3@1798930800 next=0
// readywait=60000 ready=1 noted=1". ParseReport takes nothing else, but
// for a report that ends at ready= (noted=0).
[[nodiscard]] std::string ReportText(const Report& report);
[[nodiscard]] std::optional<Report> ParseReport(std::string_view text);

}  // namespace entry::svcrun
