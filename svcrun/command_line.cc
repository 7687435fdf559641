#include "svcrun/command_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "svcrun/long_options.h"

namespace entry::svcrun {

namespace {

using svcstart::platform::Error;
using svcstart::platform::LongOption;
using svcstart::platform::Result;

// The options, in the order of this table's indexes.
enum Option : std::size_t {
  User,
  RunDir,
  LogFile,
  LogGroup,
  Ready,
  Timeout,
  Kill,
  Foreground,
  Help,
  Version,
  Restart,
  RestartDelay,
  RestartLimit,
  Format
};
constexpr std::array<LongOption, 14> options = {{
    {"user", true},
    {"run-dir", true},
    {"log-file", true},
    {"log-group", true},
    {"ready", true},
    {"timeout", true},
    {"kill", false},
    {"foreground", false},
    {"help", false},
    {"version", false},
    {"restart", true},
    {"restart-delay", true},
    {"restart-limit", true},
    {"format", true},
}};

struct Named {
  std::string_view Name;
  Action Act;
};
constexpr std::array<Named, 6> commands = {{
    {"start", Action::Start},
    {"stop", Action::Stop},
    {"status", Action::Status},
    {"reload", Action::Reload},
    {"rotate", Action::Rotate},
    {"restart", Action::Restart},
}};

std::unexpected<Error> Usage(std::string_view command, std::string_view text) {
  std::string line(command);
  line.append(": ").append(text);
  return std::unexpected(Error(std::move(line)));
}

// Allowed says whether the command takes the option; --log-file is taken
// (and left unused) by all, so that one list of options serves them all.
bool Allowed(Action act, std::size_t option) {
  switch (option) {
    case LogGroup:
    case Ready:
    case Foreground:
    case Restart:
    case RestartDelay:
    case RestartLimit:
      return act == Action::Start;
    case Timeout:
      return act == Action::Start || act == Action::Stop || act == Action::Restart ||
             act == Action::Rotate;
    case Kill:
      return act == Action::Stop || act == Action::Restart;
    case Format:
      return act == Action::Status;
    default:
      return true;
  }
}

// Directory is dir without the slashes at its end ("/" stays).
std::string Directory(std::string dir) {
  while (dir.size() > 1 && dir.ends_with('/')) {
    dir.pop_back();
  }
  return dir;
}

// ParseCount reads a count of up to 9 digits.
std::optional<int> ParseCount(std::string_view text) {
  // Judged by its value: zeros in front do not count.
  while (text.size() > 1 && text.front() == '0') {
    text.remove_prefix(1);
  }
  const auto count = ParseDigits(text, 9);
  return count.has_value() ? std::optional<int>(static_cast<int>(*count)) : std::nullopt;
}

}  // namespace

Result<Command> Parse(int argc, char** argv) {
  if (argc < 2) {
    return std::unexpected(Error("no command given"));
  }
  const std::string_view first = argv[1];
  Command command;
  if (first == "--help" || first == "--version") {
    command.Act = first == "--help" ? Action::Help : Action::Version;
    if (argc > 2) {
      return Usage(first, "takes nothing after it");
    }
    return command;
  }
  bool known = false;
  for (const Named& named : commands) {
    if (named.Name == first) {
      command.Act = named.Act;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(Error("unknown command '" + std::string(first) + "'"));
  }

  // After these, the options of what the program is given.
  std::vector<LongOption> all(options.begin(), options.end());
  all.insert(all.end(), ProgramOptions().begin(), ProgramOptions().end());
  auto parsed = svcstart::platform::ParseLongOptions(argc - 1, argv + 1, std::span(all));
  if (!parsed.has_value()) {
    return Usage(first, parsed.error().Message());
  }
  for (const svcstart::platform::ParsedOption& one : parsed->Options) {
    const std::size_t index = one.Index;
    const std::string& value = one.Value;
    if (index >= options.size()) {
      if (command.Act != Action::Start) {
        return Usage(first, "option '--" + std::string(all[index].Name) + "' is not for " +
                                std::string(first));
      }
      auto taken = TakeProgramOption(command.Program, all[index].Name, one);
      if (!taken.has_value()) {
        return Usage(first, taken.error().Message());
      }
      continue;
    }
    if (!Allowed(command.Act, index)) {
      return Usage(first, "option '--" + std::string(options[index].Name) + "' is not for " +
                              std::string(first));
    }
    switch (index) {
      case User:
        command.User = value;
        command.UserGiven = true;
        break;
      case RunDir:
      case LogFile:
        // Each run of a start has its own working directory ("/" once
        // detached): a relative path would name another file in each.
        if (!value.starts_with('/')) {
          return Usage(first, "--" + std::string(options[index].Name) +
                                  " takes an absolute path, not '" + value + "'");
        }
        if (index == RunDir) {
          command.RunDir = Directory(value);
        } else {
          command.LogFile = value;
        }
        break;
      case LogGroup:
        command.LogGroup = value;
        break;
      case Ready:
        if (value.starts_with("alive:")) {
          const auto alive = ParseSeconds(std::string_view(value).substr(6));
          if (!alive.has_value()) {
            return Usage(first, "--ready=alive: takes seconds, such as 1 or 0.5, not '" +
                                    value.substr(6) + "'");
          }
          command.Ready = Readiness::Alive;
          command.AliveFor = *alive;
          break;
        }
        if (value != "started" && value != "notify") {
          return Usage(first, "--ready is started, notify or alive:SECONDS, not '" + value + "'");
        }
        command.Ready = value == "started" ? Readiness::Started : Readiness::Notify;
        break;
      case Restart:
        if (value != "no" && value != "on-failure" && value != "always") {
          return Usage(first, "--restart is no, on-failure or always, not '" + value + "'");
        }
        command.Restart = value == "no"           ? RestartWhen::No
                          : value == "on-failure" ? RestartWhen::OnFailure
                                                  : RestartWhen::Always;
        break;
      case RestartDelay: {
        const auto delays = ParseRestartDelay(value);
        if (!delays.has_value()) {
          return Usage(first,
                       "--restart-delay takes FIRST[:MAX] seconds, FIRST at least 0.01 "
                       "and MAX at least FIRST, not '" +
                           value + "'");
        }
        command.Delays.First = delays->First;
        command.Delays.Max = delays->Max;
        break;
      }
      case RestartLimit: {
        const auto limit = ParseCount(value);
        if (!limit.has_value()) {
          return Usage(first, "--restart-limit takes a count, such as 5, not '" + value + "'");
        }
        command.Delays.Limit = *limit;
        break;
      }
      case Format:
        if (value != "keys") {
          return Usage(first, "--format is keys, not '" + value + "'");
        }
        command.Keys = true;
        break;
      case Timeout:
        command.Timeout = ParseSeconds(value);
        if (!command.Timeout.has_value()) {
          return Usage(first, "--timeout takes seconds, such as 10 or 1.5, not '" + value + "'");
        }
        break;
      case Kill:
        command.Kill = true;
        break;
      case Foreground:
        command.Foreground = true;
        break;
      case Help:
        command.Act = Action::Help;
        return command;
      case Version:
        command.Act = Action::Version;
        return command;
      default:
        break;
    }
  }

  const int operand = parsed->FirstOperand + 1;  // in argv, past the command
  // In front, a supervisor knows the process and keeps its output.
  const bool inFront = command.Act == Action::Start && command.Foreground;
  if (command.RunDir.empty() && !inFront) {
    return Usage(first, "--run-dir is needed");
  }
  if (command.Act == Action::Start) {
    if (command.LogFile.empty() && !inFront) {
      return Usage(first, "--log-file is needed");
    }
    if (operand >= argc) {
      return Usage(first, "no program given after the options");
    }
    command.ProgramAt = operand;
  } else if (operand < argc) {
    return Usage(first, "unexpected argument '" + std::string(argv[operand]) + "'");
  }
  return command;
}

std::string StartFingerprint(const Command& command, char* const* argv,
                             const std::vector<std::string>& variables) {
  std::string text;
  auto add = [&text](std::string_view field) { text.append(field).push_back('\0'); };
  auto number = [&add](auto value) { add(std::to_string(value)); };
  add(command.User);
  add(command.RunDir);
  add(command.LogFile);
  add(command.LogGroup);
  number(static_cast<int>(command.Ready));
  number(command.AliveFor.count());
  add(command.Timeout.has_value() ? std::to_string(command.Timeout->count()) : "");
  number(static_cast<int>(command.Restart));
  number(command.Delays.First.count());
  number(command.Delays.Max.count());
  add(command.Delays.Limit.has_value() ? std::to_string(*command.Delays.Limit) : "");
  const ProgramSettings& program = command.Program;
  number(program.Capabilities);
  number(static_cast<int>(program.ClearEnvironment));
  add(program.Umask.has_value() ? std::to_string(*program.Umask) : "");
  add(program.Nice.has_value() ? std::to_string(*program.Nice) : "");
  for (const Limit& limit : program.Limits) {
    number(limit.Resource);
    number(limit.Soft);
    number(limit.Hard);
  }
  add(program.OomScoreAdjust.has_value() ? std::to_string(*program.OomScoreAdjust) : "");
  add(program.WorkingDirectory);
  number(variables.size());
  for (const std::string& variable : variables) {
    add(variable);
  }
  for (char* const* arg = argv; *arg != nullptr; ++arg) {
    add(*arg);
  }
  // Two 64-bit FNV-1a digests, of the text and of the text after a tag,
  // make 128 bits: the control channel's request line stays short. (The
  // standard library's std::hash is libstdc++'s, which svcrun does not link.)
  auto digest = [](std::string_view bytes, std::uint64_t basis) {
    return std::accumulate(bytes.begin(), bytes.end(), basis, [](std::uint64_t value, char c) {
      return (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    });
  };
  constexpr std::uint64_t basis = 0xcbf29ce484222325ULL;
  std::string hex;
  for (const std::uint64_t value : {digest(text, basis), digest(text, digest("svcrun", basis))}) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      hex.push_back("0123456789abcdef"[(value >> shift) & 15]);
    }
  }
  return hex;
}

std::string_view HelpText() {
  return "Usage: svcrun start  [OPTION...] -- PROGRAM [ARGUMENT...]\n"
         "       svcrun stop   [OPTION...]\n"
         "       svcrun status [OPTION...]\n"
         "       svcrun reload [OPTION...]\n"
         "       svcrun rotate [OPTION...]\n"
         "       svcrun restart [OPTION...]\n"
         "       svcrun --help | --version\n"
         "Starts PROGRAM as a background service of a user, and stops, looks at, reloads\n"
         "it or has its log reopened.\n"
         "\n"
         "  --user NAME          the service user (default: daemon for start, the run\n"
         "                       directory's owner for the others)\n"
         "  --run-dir DIR        the run directory, whose service.pid is the pid file\n"
         "  --log-file PATH      the log for the program's output (start)\n"
         "  --log-group GROUP    the group of the log and its directory (start)\n"
         "  --ready=started|notify|alive:SECONDS\n"
         "                       start succeeds once the program runs, once it sends\n"
         "                       READY=1 to NOTIFY_SOCKET, or once it still runs SECONDS\n"
         "                       after its exec (default started)\n"
         "  --restart=no|on-failure|always\n"
         "                       start the program again after it failed, or after any\n"
         "                       end but a stop (default no)\n"
         "  --restart-delay FIRST[:MAX]\n"
         "                       the first restart's wait, doubled to MAX (default 1:60)\n"
         "  --restart-limit N    give up after N restarts in a row without a healthy run\n"
         "  --format=keys        status prints KEY=VALUE lines\n"
         "  --timeout SECONDS    the wait of start (default 60) and of stop (default 10)\n"
         "  --kill               stop ends the program with SIGKILL after the wait\n"
         "  --foreground         start stays in front, for a supervisor\n"
         "  --cap NAME           the program holds this capability (start; repeatable)\n"
         "  --env NAME=VALUE     a variable of the program's (start; repeatable)\n"
         "  --env-file FILE      NAME=VALUE lines of variables of the program's (start)\n"
         "  --clear-env          the program gets PATH, its user's variables and those\n"
         "                       given alone (start)\n"
         "  --umask MODE         the umask of the start and the program (start)\n"
         "  --nice N             the program's nice value (start)\n"
         "  --limit RESOURCE=VALUE[:HARD]\n"
         "                       a resource limit of the program's (start; repeatable)\n"
         "  --oom-score-adj N    the program's oom score adjustment (start)\n"
         "  --chdir DIR          the program's working directory (start; default /)\n"
         "\n"
         "Exit status: 0 success, 1 failure (an \"Err: \" line on standard output),\n"
         "2 usage error; status: 0 running, 1 dead or stale, 3 not running or restarting,\n"
         "4 unknown.\n"
         "See svcrun(8).\n";
}

std::string VersionText() {
  return "svcrun " + std::to_string(SVCSTART_VERSION_MAJOR) + "." +
         std::to_string(SVCSTART_VERSION_MINOR) + "." + std::to_string(SVCSTART_VERSION_PATCH) +
         "\n";
}

}  // namespace entry::svcrun
