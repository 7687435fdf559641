// svcrun's command line: a command, then its options in order, then for
// start "--" and the program with its arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "svcrun/backoff.h"
#include "svcrun/end_text.h"
#include "svcrun/program_settings.h"
#include "svcrun/texts.h"

namespace entry::svcrun {

enum class Action { Start, Stop, Status, Reload, Rotate, Restart, Help, Version };
enum class Readiness { Started, Notify, Alive };
enum class RestartWhen { No, OnFailure, Always };

struct Command {
  Action Act = Action::Help;
  std::string User = "daemon";
  // Whether --user was given: a command other than start without it takes
  // the owner of the run directory.
  bool UserGiven = false;
  std::string RunDir;
  std::string LogFile;
  std::string LogGroup;  // empty: the user's primary group
  Readiness Ready = Readiness::Started;
  std::optional<std::chrono::milliseconds> Timeout;
  bool Kill = false;
  bool Foreground = false;
  // For start: what the program is given beyond its user.
  ProgramSettings Program;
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

// StartFingerprint is what a start asks to run, as one word of 32 hex
// digits whatever the length of the command line: a digest of the options
// that change what runs and how, the program's variables (from --env and
// --env-file, as read), then the program (absolute) and its arguments, argv
// ending with a null pointer. Two starts with the same fingerprint start
// the same.
[[nodiscard]] std::string StartFingerprint(const Command& command, char* const* argv,
                                           const std::vector<std::string>& variables);

// The texts of --help and --version, each ending with a line end.
[[nodiscard]] std::string_view HelpText();
[[nodiscard]] std::string VersionText();

}  // namespace entry::svcrun
