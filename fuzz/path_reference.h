// A slow, plain reference for svcstart::platform::Clean, Dir and Join, used only by the
// fuzzer: the path is split into its elements and rebuilt from a stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The parts of path between "/" characters, empty ones included.
inline std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

inline std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> stack;
  for (const std::string& e : Split(path)) {
    if (e.empty() || e == ".") {
      continue;
    }
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

inline std::string Dir(std::string_view path) {
  // Everything up to and including the last "/", found by a backward scan.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] != '/') {
    --end;
  }
  if (end == 0) {
    return ".";
  }
  return Clean(path.substr(0, end));
}

inline std::string Join(std::string_view dir, std::string_view name) {
  std::string joined;
  for (const std::string_view part : {dir, name}) {
    if (part.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined += part;
  }
  return joined.empty() ? "" : Clean(joined);
}

}  // namespace reference
