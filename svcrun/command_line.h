// svcrun's command line: a command, then its options in order, then for
// start "--" and the program with its arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "svcrun/backoff.h"

namespace entry::svcrun {

enum class Action { Start, Stop, Status, Reload, Rotate, Restart, Help, Version };
enum class Readiness { Started, Notify, Alive };
enum class RestartWhen { No, OnFailure, Always };

struct Command {
  Action Act = Action::Help;
  std::string User = "daemon";
  std::string RunDir;
  std::string LogFile;
  Readiness Ready = Readiness::Started;
  std::optional<std::chrono::milliseconds> Timeout;
  bool Kill = false;
  bool Foreground = false;
  // --ready=alive:SECONDS: how long the program must have run.
  std::chrono::milliseconds AliveFor{0};
  RestartWhen Restart = RestartWhen::No;
  Backoff Delays;
  // status --format=keys
  bool Keys = false;
  // For start: the index into argv of the program, the rest its arguments.
  int ProgramAt = 0;
};

// Parse reads argv. A usage error is one line's text, such as "start:
// unknown option '--frob'", without svcrun's name in front.
[[nodiscard]] svcstart::platform::Result<Command> Parse(int argc, char** argv);

// ParseSeconds reads "SECONDS" with an optional fraction ("1.5", ".25"),
// rounded up to the next whole millisecond; nothing when text is not one.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text);

// StartFingerprint is what a start asks to run, as one word of hex digits:
// the options that change what runs and how, then the program (absolute)
// and its arguments, argv ending with a null pointer. Two starts with the
// same fingerprint start the same.
[[nodiscard]] std::string StartFingerprint(const Command& command, char* const* argv);

// ParseDigits reads a number as this program writes one: 1 to maxDigits (at
// most 18) decimal digits, without a 0 in front of others; nothing for any
// other text, so that what it takes is written back the same.
[[nodiscard]] std::optional<long long> ParseDigits(std::string_view text, std::size_t maxDigits);

// The texts of --help and --version, each ending with a line end.
[[nodiscard]] std::string_view HelpText();
[[nodiscard]] std::string VersionText();

}  // namespace entry::svcrun
