// How an end of the supervised program is told: the watcher's log lines,
// status's lines, and the record of the last failure that the watcher keeps
// in its run directory. The service user can write that file, so reading it
// is strict (digits, a signal's name, a time; anything else is no record)
// and what it says is only ever printed, never acted on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace entry::svcrun {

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

// LocalTime is the time as the log's lines give it: "2027/01/03 19:00:00".
[[nodiscard]] std::string LocalTime(std::int64_t time);

// DelayText is a delay as the Restart line gives it: "2 s", "0.25 s".
[[nodiscard]] std::string DelayText(std::chrono::milliseconds delay);

// The record file: one line, "exit:3 1798930800" or "signal:KILL
// 1798930800". ParseRecord takes exactly that and nothing else.
[[nodiscard]] std::string RecordText(const End& end);
[[nodiscard]] std::optional<End> ParseRecord(std::string_view text);

// RecordPath is the record's file in a run directory.
[[nodiscard]] std::string RecordPath(std::string_view runDir);

// WriteRecord replaces the record at path (a link there is not followed);
// RemoveRecord removes it. Failures are "open PATH: <text>" and the like.
[[nodiscard]] svcstart::platform::Result<> WriteRecord(const std::string& path, const End& end);
[[nodiscard]] svcstart::platform::Result<> RemoveRecord(const std::string& path);

// ReadRecord is the record at path: nothing when there is none, or it is
// not a regular file, or its text is not a record.
[[nodiscard]] std::optional<End> ReadRecord(const std::string& path);

}  // namespace entry::svcrun
