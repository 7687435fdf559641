// Slash-separated paths taken apart and joined by text alone: nothing here
// looks at the file system, so "a/../b" cleans to "b" whatever "a" is.
#pragma once

#include <string>
#include <string_view>

namespace svcstart::platform {

// Clean returns the shortest lexically equal path: doubled "/" and "."
// elements removed, each ".." removed with the element before it, ".." at the
// start of a rooted path dropped and at the start of a relative path kept,
// no trailing "/" except for the root itself, and "." for an empty result.
[[nodiscard]] std::string Clean(std::string_view path);

// Dir returns everything up to and including the last "/", cleaned; "." for a
// path without "/".
[[nodiscard]] std::string Dir(std::string_view path);

// Join puts one "/" between dir and name and cleans the result; an empty
// part is left out, and two empty parts give "".
[[nodiscard]] std::string Join(std::string_view dir, std::string_view name);

}  // namespace svcstart::platform
