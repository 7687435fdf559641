// Quote is how the fuzzers show an input: in double quotes, with bytes
// outside printable ASCII as \xHH.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
