/*
 * Normalises paths in one pass over the text, building the result in a string that is cut back
 * where a ".." cancels an element. Dir and Join prepare a text and leave the rest to Clean.
 */
#include "platform/path.h"

namespace svcstart::platform {

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  // dotdot is where out may be cut back to by a "..": past the root, or past
  // ".." elements a relative path had to keep.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    dotdot = 1;
  }
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    // A final "." ends up here, so the ".." test below can read path[r + 1] within bounds.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty or "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        // For "/a/b/.." out is "/a/b": w stops at 2, the slash, and out becomes "/a".
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out.append("..");
        // A kept ".." must not be cancelled by the next one: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') {
        out.push_back(path[r]);
        ++r;
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in, so "/a" gives "/" and not an empty text, which would clean to ".".
  return Clean(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) {
    return "";
  }
  if (dir.empty()) {
    return Clean(name);
  }
  if (name.empty()) {
    return Clean(dir);
  }
  std::string joined;
  joined.reserve(dir.size() + name.size() + 1);
  joined.append(dir).append("/").append(name);
  return Clean(joined);
}

}  // namespace svcstart::platform
