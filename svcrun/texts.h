// The texts svcrun reads from outside the process, each read by one pure
// function: seconds on its command line, a readiness datagram, and the
// lines of /proc it looks at. Nothing here calls the system or the
// library, so that each can be fuzzed on its own (fuzz/).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace entry::svcrun {

// ParseSeconds reads "SECONDS" with an optional fraction ("1.5", ".25"),
// rounded up to the next whole millisecond; zeros in front count for
// nothing, and up to 9 digits of whole seconds remain. Nothing when text
// is not one.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text);

// SaysReady holds for a readiness message with the line "READY=1" (lines
// end at "\n"; the last needs none).
[[nodiscard]] bool SaysReady(std::string_view message);

// ParentIn is the parent's pid in the text of /proc/PID/stat, "pid (comm)
// state ppid ...", whose comm may hold anything (")" and spaces too): the
// number after the last ")" and the state. Nothing when the text has no
// such number, or one beyond any pid.
[[nodiscard]] std::optional<std::int64_t> ParentIn(std::string_view stat);

// SizeIn is the number that the text of a /proc/sys file such as
// fs/pipe-max-size begins with, before its line end; nothing when it
// holds none, or one that does not fit in an int.
[[nodiscard]] std::optional<int> SizeIn(std::string_view text);

}  // namespace entry::svcrun
