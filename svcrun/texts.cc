/*
 * Parses short texts into numbers or a yes or no, with no state kept between calls. The number
 * parsers give nothing for malformed input, and bound the digits or check the range so that no sum
 * overflows.
 */
#include "svcrun/texts.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <numeric>
#include <system_error>

namespace entry::svcrun {

namespace {

// The kernel's bound on pids (PID_MAX_LIMIT, 2^22).
constexpr std::int64_t pidLimit = std::int64_t{1} << 22;

// True for an empty part too, which lets ParseSeconds take "5." and ".5".
bool AllDigits(std::string_view part) {
  return part.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  // A number is judged by its value: zeros in front change nothing.
  while (whole.size() > 1 && whole.front() == '0') {
    whole.remove_prefix(1);
  }
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Up to 9 digits of whole seconds: over 31 years, and no overflow.
  if ((whole.empty() && fraction.empty()) || whole.size() > 9 || !AllDigits(whole) ||
      !AllDigits(fraction)) {
    return std::nullopt;
  }
  long long ms = std::accumulate(whole.begin(), whole.end(), 0LL,
                                 [](long long sum, char c) { return sum * 10 + (c - '0'); });
  ms *= 1000;
  long long scale = 100;
  bool rest = false;
  // Digits past the third only round up: "1.2345" gives 1000 + 200 + 30 + 4, then 1 for the 5, so
  // 1235 ms. A tiny nonzero time thus never becomes 0.
  for (const char c : fraction) {
    if (scale > 0) {
      ms += (c - '0') * scale;
      scale /= 10;
    } else if (c != '0') {
      rest = true;
    }
  }
  return std::chrono::milliseconds(ms + (rest ? 1 : 0));
}

bool SaysReady(std::string_view message) {
  for (std::size_t start = 0; start <= message.size();) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    // The whole line must match: "READY=10" does not count.
    if (message.substr(start, end - start) == "READY=1") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<std::int64_t> ParentIn(std::string_view stat) {
  // The last parenthesis ends the name, which may itself hold parentheses and spaces: "7 (a) b) S
  // 123 7" gives 123.
  const std::size_t close = stat.rfind(')');
  // ") S 123": the state is one letter between two spaces.
  if (close == std::string_view::npos || stat.size() - close < 5 || stat[close + 1] != ' ' ||
      stat[close + 3] != ' ') {
    return std::nullopt;
  }
  const std::string_view rest = stat.substr(close + 4);
  const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
  // Eight digits fit the sum easily; the pid bound is checked afterwards.
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  const std::int64_t parent =
      std::accumulate(digits.begin(), digits.end(), std::int64_t{0},
                      [](std::int64_t sum, char c) { return sum * 10 + (c - '0'); });
  if (parent > pidLimit) {
    return std::nullopt;
  }
  return parent;
}

// Reads the leading digits and ignores what follows: "4096 kB" gives 4096, while "-1" or a number
// beyond int gives nothing.
std::optional<int> SizeIn(std::string_view text) {
  const std::string_view digits = text.substr(0, text.find_first_not_of("0123456789"));
  int size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return size;
}

}  // namespace entry::svcrun
