#include "svcrun/long_options.h"

#include <getopt.h>

#include <string_view>

namespace svcstart::platform {

namespace {

// The option as written, up to a "=".
std::string Written(const char* argument) {
  std::string_view text(argument);
  return std::string(text.substr(0, text.find('=')));
}

// Ambiguous names a prefix that begins more than one option's name.
bool Ambiguous(std::string_view written, std::span<const LongOption> known) {
  if (!written.starts_with("--")) {
    return false;
  }
  written.remove_prefix(2);
  int matches = 0;
  for (const LongOption& one : known) {
    if (std::string_view(one.Name).starts_with(written)) {
      ++matches;
    }
  }
  return matches > 1;
}

std::unexpected<Error> Refusal(std::string_view before, std::string_view name,
                               std::string_view after) {
  std::string text(before);
  text.append(name).append(after);
  return std::unexpected(Error(std::move(text)));
}

}  // namespace

Result<ParsedOptions> ParseLongOptions(int argc, char** argv, std::span<const LongOption> known) {
  std::vector<option> table;
  table.reserve(known.size() + 1);
  for (std::size_t i = 0; i < known.size(); ++i) {
    // val is the index into known plus one: getopt_long gives it back, and as
    // optopt for an option given a value it takes none of.
    table.push_back(option{known[i].Name, known[i].TakesValue ? required_argument : no_argument,
                           nullptr, static_cast<int>(i + 1)});
  }
  table.push_back(option{nullptr, 0, nullptr, 0});

  ParsedOptions parsed;
  opterr = 0;
  optind = 0;  // 0: getopt_long starts afresh, its own state cleared
  for (;;) {
    optopt = 0;
    const int before = optind == 0 ? 1 : optind;
    const int found = ::getopt_long(argc, argv, "+:", table.data(), nullptr);
    if (found == -1) {
      break;
    }
    const int at = optind - 1 < argc ? optind - 1 : argc - 1;
    if (found == ':') {
      return Refusal("option '", Written(argv[at]), "' needs a value");
    }
    if (found == '?') {
      if (optopt > 0 && static_cast<std::size_t>(optopt) <= known.size()) {
        return Refusal("option '--", known[optopt - 1].Name, "' takes no value");
      }
      std::string written = "-";
      if (optopt > 0) {
        written += static_cast<char>(optopt);
      } else {
        written = Written(argv[at]);
      }
      return Refusal(Ambiguous(written, known) ? "ambiguous option '" : "unknown option '", written,
                     "'");
    }
    const auto index = static_cast<std::size_t>(found - 1);
    parsed.Options.push_back(
        ParsedOption{index, optarg != nullptr ? optarg : "", before, optind - before});
  }
  parsed.FirstOperand = optind;
  return parsed;
}

}  // namespace svcstart::platform
