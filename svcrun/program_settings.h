// What the program svcrun starts is given beyond its user: capabilities,
// environment, umask, nice value, resource limits, oom score and working
// directory, as the command line names them. Reading and checking the
// words only; the system calls that apply them are in program_calls.h.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "svcrun/long_options.h"

namespace entry::svcrun {

// Limit is one resource limit of the program's.
struct Limit {
  int Resource = 0;  // RLIMIT_...
  rlim_t Soft = 0;
  rlim_t Hard = 0;
};

struct ProgramSettings {
  // The capabilities the program holds, bit N for capability N.
  std::uint64_t Capabilities = 0;
  // "NAME=VALUE" entries, later ones winning: those of the environment file
  // first, then --env's, in order.
  std::vector<std::string> Variables;
  std::string EnvironmentFile;
  // The descriptor the first run hands Variables over through, -1 for none.
  int VariablesDescriptor = -1;
  // The indexes into argv of the words that held variables or the file's
  // name, which the detached run is not given.
  std::vector<int> VariableWords;
  bool ClearEnvironment = false;
  std::optional<unsigned> Umask;
  std::optional<int> Nice;
  std::vector<Limit> Limits;
  std::optional<int> OomScoreAdjust;
  std::string WorkingDirectory = "/";
};

// ProgramOptions are the options of start that TakeProgramOption reads.
[[nodiscard]] std::span<const svcstart::platform::LongOption> ProgramOptions();

// TakeProgramOption reads option, one of ProgramOptions, with its value into
// settings, and notes the words in argv (past the command: option.At + 1)
// that held variables. A refusal is a usage error's text, such as "--cap:
// unknown capability 'frob'".
[[nodiscard]] svcstart::platform::Result<> TakeProgramOption(
    ProgramSettings& settings, std::string_view name,
    const svcstart::platform::ParsedOption& option);

// CapabilityNumber is the number of a capability named as capabilities(7)
// names it, with or without "cap_", in any case; nothing for another name.
[[nodiscard]] std::optional<int> CapabilityNumber(std::string_view name);
// CapabilityName is "net_bind_service" for CAP_NET_BIND_SERVICE.
[[nodiscard]] std::string_view CapabilityName(int number);
// LimitName is "nofile" for RLIMIT_NOFILE, of the limits --limit names.
[[nodiscard]] std::string_view LimitName(int resource);
// GivesRootBack says whether capability number lets its holder become root
// again in a step or two (setuid, sys_admin, dac_override...).
[[nodiscard]] bool GivesRootBack(int number);

// ParseVariables reads the lines of an environment file: "NAME=VALUE", an
// optional "export " before the name, the value to the end of the line
// without a trailing CR, blank lines and "#" lines skipped. A refusal is
// "line N: ..." of the line that is none of these.
[[nodiscard]] svcstart::platform::Result<std::vector<std::string>> ParseVariables(
    std::string_view text);

// CheckVariable refuses an entry without a NAME= of [A-Za-z_][A-Za-z0-9_]*,
// and the names beginning with SVCSTART and NOTIFY_SOCKET.
[[nodiscard]] svcstart::platform::Result<> CheckVariable(std::string_view entry);

// ProgramEnvironment is the program's environment: base (this process's,
// or with clear PATH=/usr/local/bin:/usr/bin:/bin alone) less svcstart's
// variables and those given here, then user's HOME, USER, LOGNAME, SHELL,
// the readiness socket where there is one, and last the variables, each
// name once, a later entry replacing an earlier one in its place.
struct UserVariables {
  std::string Name;
  std::string Home;
  std::string Shell;
};
[[nodiscard]] std::vector<std::string> ProgramEnvironment(
    std::vector<std::string> base, bool clear, const UserVariables& user,
    const std::string& notifySocket, const std::vector<std::string>& variables);

}  // namespace entry::svcrun
