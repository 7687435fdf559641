// The rules of cmake/settings.cmake, by text. Nothing is allocated unless a
// rule is broken: a start with built-in settings passes every rule.
#include "service/layout.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "service/layout_lists.h"

namespace svcstart::service {

namespace {

std::unexpected<platform::Error> Refusal(std::string text) {
  return std::unexpected(platform::Error(std::move(text)));
}

// Quoted is path in double quotes.
std::string Quoted(std::string_view path) {
  std::string text(1, '"');
  text += path;
  text += '"';
  return text;
}

// IsNormal tells whether path has no "//", no "." or ".." element and no
// trailing "/".
bool IsNormal(std::string_view path) {
  if (path.ends_with('/') || path.find("//") != std::string_view::npos) {
    return false;
  }
  for (auto at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
    std::string_view rest = path.substr(at + 2);
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest.starts_with('/')) {
      return false;
    }
  }
  return true;
}

// Parent is the directory of an absolute path in normal form.
std::string_view Parent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// IsBelow tells whether path lies strictly below dir.
bool IsBelow(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// HandedOver is the end of a text that refuses a directory for user.
std::string HandedOver(std::string_view user) {
  return ": it would be handed to " + std::string(user) +
         "; give the service a directory of its own";
}

// CheckDirectory judges dir, the run or the log directory as kind says, which
// a start would hand to user.
platform::Result<> CheckDirectory(std::string_view kind, std::string_view dir,
                                  std::string_view user) {
  const auto named = [&]() {
    return "the " + std::string(kind) + " directory " + std::string(dir);
  };
  if (std::ranges::any_of(layout_lists::openDirs,
                          [&](std::string_view open) { return IsBelow(dir, open); })) {
    return Refusal(named() + " lies under a directory where anyone can create it first");
  }
  if (std::ranges::find(layout_lists::sharedDirs, dir) != layout_lists::sharedDirs.end()) {
    return Refusal(named() + " is one the system shares" + HandedOver(user));
  }
  // The first element, "/etc" of "/etc/cron.d", for the trees named by a stem.
  const std::string_view top = dir.substr(0, dir.find('/', 1));
  for (std::string_view tree : layout_lists::systemTrees) {
    if (tree.ends_with('*')) {
      tree.remove_suffix(1);
      if (!top.starts_with(tree)) {
        continue;
      }
      tree = top;
    } else if (dir != tree && !IsBelow(dir, tree)) {
      continue;
    }
    return Refusal(named() + " lies in " + std::string(tree) +
                   ", a tree that belongs to the system" + HandedOver(user));
  }
  return {};
}

}  // namespace

platform::Result<> CheckLayout(const Config& config) {
  for (const std::string_view path :
       std::array<std::string_view, 2>{config.PidPath, config.LogPath}) {
    if (!path.starts_with('/')) {
      return Refusal(Quoted(path) +
                     " must be an absolute path: a relative one would hand over a directory of "
                     "wherever svcstart is started");
    }
    // The log is opened by the path as written while its directory is made
    // from the cleaned one: the two must be the same.
    if (!IsNormal(path)) {
      return Refusal(Quoted(path) +
                     " must be in normal form: no \".\" or \"..\" elements, no \"//\", no "
                     "trailing \"/\"");
    }
  }
  const std::string_view runDir = Parent(config.PidPath);
  const std::string_view logDir = Parent(config.LogPath);
  RETURN_IF_ERROR(CheckDirectory("run", runDir, config.Username));
  RETURN_IF_ERROR(CheckDirectory("log", logDir, config.Username));
  // runDir is not "/" here, so the pid file is runDir + "/service.pid".
  if (const std::string_view logPath = config.LogPath;
      logPath.starts_with(runDir) && logPath.substr(runDir.size()) == "/service.pid") {
    return Refusal("the log path " + config.LogPath + " is the pid file");
  }
  if (IsBelow(logDir, runDir) || IsBelow(runDir, logDir)) {
    return Refusal("the run directory " + std::string(runDir) + " and the log directory " +
                   std::string(logDir) + " lie one inside the other: " + config.Username +
                   " could replace the inner one with a link to any directory, which the next "
                   "start hands over");
  }
  return {};
}

}  // namespace svcstart::service
