// Plain second readings of what svcrun/texts.h reads, written apart from it
// and without its shortcuts, for the fuzzers to compare against; and the
// report of a difference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quote.h"

namespace reference {

// Mismatch prints what differs and stops.
[[noreturn]] inline void Mismatch(const char* what, std::string_view input, const std::string& got,
                                  const std::string& want) {
  (void)std::fprintf(stderr, "\n%s\n  input: %s\n  got:   %s\n  want:  %s\n", what,
                     Quote(input).c_str(), got.c_str(), want.c_str());
  __builtin_trap();
}

inline std::string Show(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "nothing";
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lines are text's lines, split at every "\n"; the last one is what follows
// the last "\n", empty or not.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// Seconds: digits, an optional "." and digits, not both parts empty; at
// most 9 digits of whole seconds once the zeros in front are gone; the
// value in milliseconds rounded up.
inline std::optional<long long> Seconds(std::string_view text) {
  std::string whole;
  std::string fraction;
  bool point = false;
  for (const char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (!IsDigit(c)) {
      return std::nullopt;
    } else {
      (point ? fraction : whole) += c;
    }
  }
  if (whole.empty() && fraction.empty()) {
    return std::nullopt;
  }
  const std::size_t firstNonZero = whole.find_first_not_of('0');
  whole = firstNonZero == std::string::npos ? "" : whole.substr(firstNonZero);
  if (whole.size() > 9) {
    return std::nullopt;
  }
  long long ms = whole.empty() ? 0 : std::stoll(whole) * 1000;
  std::string first = fraction.substr(0, 3);
  first.resize(3, '0');
  ms += std::stoll(first);
  if (fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string::npos) {
    ++ms;
  }
  return ms;
}

// Parent: after the last ")", a space, one byte of state, a space, then
// the digits of the parent's pid up to the next byte that is not one; at
// most 2^22.
inline std::optional<long long> Parent(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view after = stat.substr(close + 1);
  if (after.size() < 4 || after[0] != ' ' || after[2] != ' ') {
    return std::nullopt;
  }
  std::string digits;
  for (std::size_t i = 3; i < after.size() && IsDigit(after[i]); ++i) {
    digits += after[i];
  }
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  const long long parent = std::stoll(digits);
  if (parent > (1LL << 22)) {
    return std::nullopt;
  }
  return parent;
}

// Size: the digits the text begins with, as an int; nothing without one or
// past INT_MAX.
inline std::optional<long long> Size(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
    digits += text[i];
  }
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  if (digits.empty()) {
    return std::nullopt;
  }
  const std::string significant =
      firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
  if (significant.size() > 10) {
    return std::nullopt;
  }
  const long long size = std::stoll(significant);
  if (size > 2147483647LL) {
    return std::nullopt;
  }
  return size;
}

}  // namespace reference
