// The record of the last failure that the watcher keeps in its run
// directory (its text in svcrun/end_text.h), and the times and delays as
// svcrun prints them. The service user can write that file, so it is read
// without following a link or waiting on a FIFO, strictly, and what it says
// is only ever printed, never acted on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "svcrun/end_text.h"

namespace entry::svcrun {

// LocalTime is the time as the log's lines give it: "2027/01/03 19:00:00".
// It keeps the last second's stamp: call it from one thread at a time.
[[nodiscard]] std::string LocalTime(std::int64_t time);

// DelayText is a delay as the Restart line gives it: "2 s", "0.25 s".
[[nodiscard]] std::string DelayText(std::chrono::milliseconds delay);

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
