// libFuzzer target for svcstart::platform::Clean, Dir and Join. The input is split at
// its first NUL byte into a path and a name (the name ends at the next NUL);
// each is checked against the reference in path_reference.h and for the
// properties a cleaned path must have.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "path_reference.h"
#include "platform/path.h"
#include "quote.h"

namespace {

// Prints the violation and stops; input is already quoted.
[[noreturn]] void Report(const char* what, const std::string& input, std::string_view got,
                         std::string_view want) {
  (void)std::fprintf(stderr, "\n%s\n  input: %s\n  got:   %s\n  want:  %s\n", what, input.c_str(),
                     Quote(got).c_str(), Quote(want).c_str());
  __builtin_trap();
}

[[noreturn]] void Fail(const char* what, std::string_view input, std::string_view got,
                       std::string_view want) {
  Report(what, Quote(input), got, want);
}

void Expect(const char* what, std::string_view input, const std::string& got,
            const std::string& want) {
  if (got != want) {
    Fail(what, input, got, want);
  }
}

// A cleaned path: "/" alone, or elements joined by single "/", none of them
// "" or ".", and ".." only as a leading run of a relative path.
void CheckCleanShape(std::string_view input, std::string_view c) {
  const auto bad = [&](const char* why) { Fail(why, input, c, "(a cleaned path)"); };
  if (c.empty()) {
    bad("Clean gave an empty path");
  }
  if (c == "/") {
    return;
  }
  const bool rooted = c.front() == '/';
  if (c.back() == '/') {
    bad("Clean left a trailing /");
  }
  bool namesSeen = false;
  const auto parts = reference::Split(rooted ? c.substr(1) : c);
  for (const std::string& e : parts) {
    if (e.empty()) {
      bad("Clean left an empty element");
    }
    if (e == "." && !(parts.size() == 1 && !rooted)) {
      bad("Clean left a . element");
    }
    if (e == "..") {
      if (rooted) {
        bad("Clean left .. in a rooted path");
      }
      if (namesSeen) {
        bad("Clean left .. after a name");
      }
    } else {
      namesSeen = true;
    }
  }
}

void CheckOne(std::string_view p) {
  const std::string c = svcstart::platform::Clean(p);
  Expect("Clean differs from the reference", p, c, reference::Clean(p));
  Expect("Clean is not idempotent", p, svcstart::platform::Clean(c), c);
  CheckCleanShape(p, c);

  const std::string d = svcstart::platform::Dir(p);
  if (p.find('/') == std::string_view::npos) {
    Expect("Dir of a path without / is not .", p, d, ".");
  }
  Expect("Dir differs from the reference", p, d, reference::Dir(p));
  Expect("Dir(Join(Dir(p), \"service.pid\")) != Dir(p)", p,
         svcstart::platform::Dir(svcstart::platform::Join(d, "service.pid")), d);
}

void CheckJoin(std::string_view a, std::string_view b) {
  const std::string got = svcstart::platform::Join(a, b);
  const std::string want = reference::Join(a, b);
  if (got != want) {
    Report("Join differs from the reference", Quote(a) + ", " + Quote(b), got, want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view path = in.substr(0, nul);
  std::string_view name;
  if (nul != std::string_view::npos) {
    name = in.substr(nul + 1);
    name = name.substr(0, name.find('\0'));
  }
  CheckOne(path);
  CheckOne(name);
  CheckJoin(path, name);
  CheckJoin(name, path);
  return 0;
}
