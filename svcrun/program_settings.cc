/*
 * Reads the options that shape the program's process and builds its environment, without touching
 * the process itself. TakeProgramOption checks one option at a time and stores it in
 * ProgramSettings, through small parsers that return nothing for bad text so that the caller can
 * word the refusal. CheckVariable is the one rule for variables, shared by --env, by
 * ParseVariables for a file's lines and by the run that receives them. ProgramEnvironment later
 * merges the accepted variables over the inherited ones.
 */
#include "svcrun/program_settings.h"

#include <linux/capability.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <numeric>

namespace entry::svcrun {

namespace {

using svcstart::platform::Error;
using svcstart::platform::Result;

// The names capabilities(7) gives, without "CAP_", by number.
constexpr std::array<std::string_view, CAP_LAST_CAP + 1> capabilityNames = {
    "chown",
    "dac_override",
    "dac_read_search",
    "fowner",
    "fsetid",
    "kill",
    "setgid",
    "setuid",
    "setpcap",
    "linux_immutable",
    "net_bind_service",
    "net_broadcast",
    "net_admin",
    "net_raw",
    "ipc_lock",
    "ipc_owner",
    "sys_module",
    "sys_rawio",
    "sys_chroot",
    "sys_ptrace",
    "sys_pacct",
    "sys_admin",
    "sys_boot",
    "sys_nice",
    "sys_resource",
    "sys_time",
    "sys_tty_config",
    "mknod",
    "lease",
    "audit_write",
    "audit_control",
    "setfcap",
    "mac_override",
    "mac_admin",
    "syslog",
    "wake_alarm",
    "block_suspend",
    "audit_read",
    "perfmon",
    "bpf",
    "checkpoint_restore",
};
// A name's place in the list is its number, so an entry added or removed in the middle would shift
// every later one. These three numbers belong to net_bind_service, sys_admin and bpf.
static_assert(CAP_NET_BIND_SERVICE == 10 && CAP_SYS_ADMIN == 21 && CAP_BPF == 39);

// The capabilities that give root back: IDs, capabilities of files and
// processes, the kernel itself, and any file's content or mode.
constexpr std::array<int, 18> givingRootBack = {
    CAP_SETUID,          CAP_SETGID,     CAP_SETPCAP,      CAP_SETFCAP,  CAP_SYS_ADMIN,
    CAP_SYS_MODULE,      CAP_SYS_PTRACE, CAP_SYS_RAWIO,    CAP_SYS_BOOT, CAP_DAC_OVERRIDE,
    CAP_DAC_READ_SEARCH, CAP_FOWNER,     CAP_CHOWN,        CAP_MKNOD,    CAP_BPF,
    CAP_LINUX_IMMUTABLE, CAP_MAC_ADMIN,  CAP_MAC_OVERRIDE,
};

struct NamedLimit {
  std::string_view Name;
  int Resource;
};
// The size matches ChildSetup::Limits; a resource added here needs a slot there and a mention in
// TakeLimit's message.
constexpr std::array<NamedLimit, 8> limitNames = {{
    {"nofile", RLIMIT_NOFILE},
    {"nproc", RLIMIT_NPROC},
    {"core", RLIMIT_CORE},
    {"memlock", RLIMIT_MEMLOCK},
    {"as", RLIMIT_AS},
    {"fsize", RLIMIT_FSIZE},
    {"cpu", RLIMIT_CPU},
    {"stack", RLIMIT_STACK},
}};

// Matches any name that begins with it, not just the word alone.
constexpr std::string_view libraryPrefix = "SVCSTART";
constexpr std::string_view notifyName = "NOTIFY_SOCKET";

std::unexpected<Error> Refused(std::string text) { return std::unexpected(Error(std::move(text))); }

// ASCII only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Decimal reads digits up to limit; nothing past it or for another text.
std::optional<unsigned long long> Decimal(std::string_view text, unsigned long long limit) {
  if (!IsDigits(text)) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, so value never overflows. With a limit of 255, "256" reaches value
    // 25 and digit 6: (255 - 6) / 10 is 24, and 25 is above it. For "255" the bound is 25, which
    // passes. The limit must be at least 9, or the subtraction would wrap.
    if (value > (limit - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Integer reads an optional "-" and digits within [low, high].
std::optional<int> Integer(std::string_view text, int low, int high) {
  const bool negative = text.starts_with('-');
  if (negative) {
    text.remove_prefix(1);
  }
  // Capped at INT_MAX, so the negation below cannot overflow. A "-" alone leaves no digits and is
  // refused, as is a leading "+".
  const auto magnitude = Decimal(text, static_cast<unsigned long long>(INT_MAX));
  if (!magnitude.has_value()) {
    return std::nullopt;
  }
  const int value = negative ? -static_cast<int>(*magnitude) : static_cast<int>(*magnitude);
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// LimitValue is a number in the resource's unit or "unlimited".
std::optional<rlim_t> LimitValue(std::string_view text) {
  if (text == "unlimited") {
    return RLIM_INFINITY;
  }
  // One less than RLIM_INFINITY, so that only the word can mean unlimited and no number turns into
  // it.
  const auto value = Decimal(text, static_cast<unsigned long long>(RLIM_INFINITY) - 1);
  if (!value.has_value()) {
    return std::nullopt;
  }
  return static_cast<rlim_t>(*value);
}

Result<> TakeLimit(ProgramSettings& settings, const std::string& value) {
  const std::size_t equals = value.find('=');
  // Without a "=" this is the whole text; the test below refuses that before equals is used as a
  // position.
  const std::string_view name = std::string_view(value).substr(0, equals);
  const auto known = std::ranges::find(limitNames, name, &NamedLimit::Name);
  if (equals == std::string::npos || known == limitNames.end()) {
    return Refused(
        "--limit takes RESOURCE=VALUE[:HARD], RESOURCE one of nofile, nproc, core, "
        "memlock, as, fsize, cpu, stack; not '" +
        value + "'");
  }
  const std::string_view values = std::string_view(value).substr(equals + 1);
  const std::size_t colon = values.find(':');
  const auto soft = LimitValue(values.substr(0, colon));
  // One value sets both limits: "4096" is 4096 soft and hard, "1024:4096" sets them apart. In
  // "1:2:3" the hard part is "2:3", which is no number and is refused.
  const auto hard = colon == std::string_view::npos ? soft : LimitValue(values.substr(colon + 1));
  if (!soft.has_value() || !hard.has_value()) {
    return Refused("--limit " + std::string(name) + ": a value is a number or unlimited, not '" +
                   std::string(values) + "'");
  }
  // RLIM_INFINITY is the largest value: the order holds for it too.
  if (*soft > *hard) {
    return Refused("--limit " + std::string(name) + ": the soft limit is above the hard one");
  }
  // A later --limit for the same resource replaces the earlier one. The list thus holds at most
  // one entry per resource, which ApplyInChild's fixed array counts on.
  std::erase_if(settings.Limits, [&](const Limit& one) { return one.Resource == known->Resource; });
  settings.Limits.push_back(Limit{known->Resource, *soft, *hard});
  return {};
}

Result<> TakeCapability(ProgramSettings& settings, const std::string& value) {
  const auto number = CapabilityNumber(value);
  if (!number.has_value()) {
    return Refused("--cap: unknown capability '" + value + "'");
  }
  // Repeated options add up in one mask: number 10 sets 1024. The shift is made in 64 bits because
  // the numbers go beyond 31.
  settings.Capabilities |= std::uint64_t{1} << *number;
  return {};
}

// An entry without "=" is its own name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Takes either case, with or without the prefix: "CAP_NET_RAW" and "net_raw" both give 13.
std::optional<int> CapabilityNumber(std::string_view name) {
  std::string lower;
  std::ranges::transform(name, std::back_inserter(lower), Lower);
  std::string_view bare = lower;
  if (bare.starts_with("cap_")) {
    bare.remove_prefix(4);
  }
  const auto found = std::ranges::find(capabilityNames, bare);
  if (found == capabilityNames.end()) {
    return std::nullopt;
  }
  return static_cast<int>(found - capabilityNames.begin());
}

// The range is checked before the cast, so a negative number gives "?" and not a huge index.
std::string_view CapabilityName(int number) {
  return number >= 0 && number <= CAP_LAST_CAP ? capabilityNames[static_cast<std::size_t>(number)]
                                               : std::string_view("?");
}

std::string_view LimitName(int resource) {
  const auto found = std::ranges::find(limitNames, resource, &NamedLimit::Resource);
  return found != limitNames.end() ? found->Name : std::string_view("?");
}

bool GivesRootBack(int number) {
  return std::ranges::find(givingRootBack, number) != givingRootBack.end();
}

Result<> CheckVariable(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  const std::string_view name = entry.substr(0, equals);
  // The order of the tests matters: the first character is read only once the name is known not to
  // be empty. The value is not looked at, so "A=" passes.
  const bool valid = equals != std::string_view::npos && !name.empty() &&
                     name.find_first_not_of(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                         "0123456789_") == std::string_view::npos &&
                     (name[0] < '0' || name[0] > '9');
  if (!valid) {
    return Refused("not NAME=VALUE with a NAME of letters, digits and _: '" + std::string(entry) +
                   "'");
  }
  // Refusing these here is what lets ProgramEnvironment add the given variables last without their
  // replacing the notify socket's name.
  if (name.starts_with(libraryPrefix) || name == notifyName) {
    return Refused(std::string(name) + " is svcrun's own, not for the program");
  }
  return {};
}

// Values are kept as written: quotes, backslashes and trailing blanks stay part of them, and
// "A=$B" is not expanded. The first bad line fails the whole text.
Result<std::vector<std::string>> ParseVariables(std::string_view text) {
  std::vector<std::string> variables;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    // When the last line has no newline, this goes one past the end and the loop stops.
    start = end + 1;
    // Blank and comment lines count as well, so that the number in a message is the line's number
    // in the file.
    ++number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // A line of blanks alone is a blank line.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with('#')) {
      // Only a "#" in the first column makes a comment; one after blanks goes on to CheckVariable,
      // which refuses it.
      continue;
    }
    // Takes off exactly one blank after the word, so a second one would make the name invalid.
    if (line.starts_with("export ")) {
      line.remove_prefix(7);
    }
    if (auto checked = CheckVariable(line); !checked.has_value()) {
      return Refused("line " + std::to_string(number) + ": " + checked.error().Message());
    }
    variables.emplace_back(line);
  }
  return variables;
}

// The table is static, so the span stays valid after the return.
std::span<const svcstart::platform::LongOption> ProgramOptions() {
  static constexpr std::array<svcstart::platform::LongOption, 10> programOptions = {{
      {"cap", true},
      {"env", true},
      {"env-file", true},
      // The descriptor the first run hands the variables over through.
      {"env-fd", true},
      {"clear-env", false},
      {"umask", true},
      {"nice", true},
      {"limit", true},
      {"oom-score-adj", true},
      {"chdir", true},
  }};
  return programOptions;
}

// The name must be one from ProgramOptions: whatever matches no branch is handled as chdir at the
// end. Settings may already be changed when a refusal is returned, so they are not to be used
// after one.
Result<> TakeProgramOption(ProgramSettings& settings, std::string_view name,
                           const svcstart::platform::ParsedOption& option) {
  const std::string& value = option.Value;
  // Notes which argument words carry variables. An option at At 3 that took two words, such as
  // "--env A=1", adds 4 and 5. The option's own word is included, and clear-env is not, since it
  // carries none.
  if (name == "env" || name == "env-file" || name == "env-fd") {
    for (int word = 0; word < option.Words; ++word) {
      settings.VariableWords.push_back(option.At + 1 + word);
    }
  }
  if (name == "cap") {
    return TakeCapability(settings, value);
  }
  if (name == "env") {
    if (auto checked = CheckVariable(value); !checked.has_value()) {
      return Refused("--env: " + checked.error().Message());
    }
    // Each --env adds to the list, duplicates too; ProgramEnvironment settles which one wins.
    settings.Variables.push_back(value);
    return {};
  }
  if (name == "env-file") {
    if (!value.starts_with('/')) {
      return Refused("--env-file takes an absolute path, not '" + value + "'");
    }
    // Unlike --env, a second --env-file replaces the first.
    settings.EnvironmentFile = value;
    return {};
  }
  if (name == "env-fd") {
    // Starts at 3, past standard input, output and error.
    const auto fd = Integer(value, 3, INT_MAX);
    if (!fd.has_value()) {
      return Refused("--env-fd takes a descriptor, not '" + value + "'");
    }
    settings.VariablesDescriptor = *fd;
    return {};
  }
  if (name == "clear-env") {
    settings.ClearEnvironment = true;
    return {};
  }
  if (name == "umask") {
    // Four digits allow for a leading zero, as in 0027. They also let 7777 through, which SetUmask
    // cuts down to the nine permission bits.
    const bool octal = !value.empty() && value.size() <= 4 &&
                       value.find_first_not_of("01234567") == std::string::npos;
    if (!octal) {
      return Refused("--umask takes an octal mode such as 027, not '" + value + "'");
    }
    // Reads the digits in base 8: 027 goes 0, then 2, then 2 * 8 + 7 = 23.
    settings.Umask = std::accumulate(value.begin(), value.end(), 0U, [](unsigned mode, char c) {
      return mode * 8 + static_cast<unsigned>(c - '0');
    });
    return {};
  }
  if (name == "nice") {
    // An empty result is the mark of a refused number, so the field can be assigned first and
    // tested after.
    settings.Nice = Integer(value, -20, 19);
    if (!settings.Nice.has_value()) {
      return Refused("--nice takes a number from -20 to 19, not '" + value + "'");
    }
    return {};
  }
  if (name == "limit") {
    return TakeLimit(settings, value);
  }
  if (name == "oom-score-adj") {
    settings.OomScoreAdjust = Integer(value, -1000, 1000);
    if (!settings.OomScoreAdjust.has_value()) {
      return Refused("--oom-score-adj takes a number from -1000 to 1000, not '" + value + "'");
    }
    return {};
  }
  // chdir
  if (!value.starts_with('/')) {
    return Refused("--chdir takes an absolute path, not '" + value + "'");
  }
  settings.WorkingDirectory = value;
  return {};
}

// Builds the list in layers: the inherited entries or a fixed PATH, then the user's own variables
// and the notify socket, then the given variables, which may replace any entry before them. An
// empty notifySocket means that the program gets no such variable.
std::vector<std::string> ProgramEnvironment(std::vector<std::string> base, bool clear,
                                            const UserVariables& user,
                                            const std::string& notifySocket,
                                            const std::vector<std::string>& variables) {
  std::vector<std::string> environment;
  if (clear) {
    environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  } else {
    // These are taken out of the inherited list because they describe the caller, not the service
    // user. The notify name goes even when no socket is given, so that the program never inherits
    // svcrun's own.
    constexpr std::array<std::string_view, 5> replaced = {"HOME", "USER", "LOGNAME", "SHELL",
                                                          notifyName};
    for (std::string& entry : base) {
      const std::string_view name = NameOf(entry);
      if (!name.starts_with(libraryPrefix) && std::ranges::find(replaced, name) == replaced.end()) {
        environment.push_back(std::move(entry));
      }
    }
  }
  environment.push_back("HOME=" + user.Home);
  environment.push_back("USER=" + user.Name);
  environment.push_back("LOGNAME=" + user.Name);
  environment.push_back("SHELL=" + user.Shell);
  if (!notifySocket.empty()) {
    environment.push_back(std::string(notifyName) + "=" + notifySocket);
  }
  // Without given variables nothing replaces anything: no sort.
  if (variables.empty()) {
    return environment;
  }
  // The given ones replace an entry of the same name in its place, a later
  // one winning. Sorted by name, the entries of one name lie together,
  // so that a long list costs no more than a sort of it.
  const std::size_t before = environment.size();
  // From position before on, the entries are given ones; the test further down tells them from the
  // rest by that alone.
  environment.insert(environment.end(), variables.begin(), variables.end());
  // Positions are sorted and not the entries, so that the environment keeps its order.
  std::vector<std::size_t> order(environment.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // By name, then by position (a stable sort would take memory of its own).
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    // These views point into environment, which the sort leaves alone: it moves only the
    // positions.
    const std::string_view left = NameOf(environment[a]);
    const std::string_view right = NameOf(environment[b]);
    return left < right || (left == right && a < b);
  });
  std::vector<bool> dropped(environment.size(), false);
  for (std::size_t first = 0; first < order.size();) {
    std::size_t end = first + 1;
    while (end < order.size() &&
           NameOf(environment[order[end]]) == NameOf(environment[order[first]])) {
      ++end;
    }
    // Positions rise within a group: the last is a given one, if any is.
    if (order[end - 1] >= before && end - first > 1) {
      // With PATH=a, HOME=h and the given PATH=b, PATH=c, before is 2 and the PATH group is 0, 2,
      // 3. Its last position, 3, is a given one, so slot 0 becomes PATH=c while 2 and 3 are
      // dropped, which leaves PATH=c, HOME=h. A group of inherited entries alone keeps its
      // duplicates.
      environment[order[first]] = environment[order[end - 1]];
      for (std::size_t i = first + 1; i < end; ++i) {
        dropped[order[i]] = true;
      }
    }
    first = end;
  }
  std::vector<std::string> kept;
  kept.reserve(environment.size());
  for (std::size_t i = 0; i < environment.size(); ++i) {
    if (!dropped[i]) {
      // Moving is fine here: environment is not read again, and dropped has one flag for each of
      // its entries.
      kept.push_back(std::move(environment[i]));
    }
  }
  return kept;
}

}  // namespace entry::svcrun
