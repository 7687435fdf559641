// Long options of a command line, through the C library's getopt_long: in
// order, stopping at the first operand or after "--", "--name VALUE" and
// "--name=VALUE" alike, a unique prefix of a name for the name. getopt_long
// prints nothing of its own here: every refusal is an error whose text the
// caller prints.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace svcstart::platform {

struct LongOption {
  const char* Name;  // without the "--"
  bool TakesValue;
};

struct ParsedOption {
  std::size_t Index;  // into the options ParseLongOptions was given
  std::string Value;  // empty for an option that takes none
  int At = 0;         // the index into argv of its first word
  int Words = 1;      // 1, or 2 for "--name VALUE"
};

struct ParsedOptions {
  std::vector<ParsedOption> Options;
  int FirstOperand = 0;  // the index into argv of the first operand, argc when none
};

// ParseLongOptions parses argv[1] to argv[argc - 1]; argv[0] (a command's
// name) is skipped. A refusal is "unknown option '--x'", "ambiguous option
// '--x'", "option '--x' needs a value" or "option '--x' takes no value".
// It keeps getopt_long's state to itself: a second call parses afresh.
[[nodiscard]] Result<ParsedOptions> ParseLongOptions(int argc, char** argv,
                                                     std::span<const LongOption> known);

}  // namespace svcstart::platform
