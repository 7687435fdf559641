// The rules of cmake/settings.cmake, by text. A start with built-in settings
// passes every rule, so nothing is allocated unless a rule is broken.
#include "service/layout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/path.h"
#include "service/layout_lists.h"

namespace svcstart::service {

namespace {

std::unexpected<platform::Error> Refusal(std::string text) {
  return platform::LibraryError(std::move(text), Errc::UnsafeLayout);
}

// Quoted is path in double quotes.
std::string Quoted(std::string_view path) {
  std::string text(1, '"');
  text += path;
  text += '"';
  return text;
}

// IsNormal tells whether an absolute path has no "//", no "." or ".."
// element and no trailing "/": no element after the leading "/" is empty or
// all of one or two dots.
bool IsNormal(std::string_view path) {
  std::size_t length = 0;
  std::size_t dots = 0;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      if (length == dots && dots <= 2) {
        return false;
      }
      length = 0;
      dots = 0;
    } else {
      ++length;
      dots += path[at] == '.' ? 1 : 0;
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
  return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
}

// FirstEntry returns the first path of list for which test holds, or "" when
// there is none.
template <std::size_t N, typename Test>
std::string_view FirstEntry(const std::string_view (&list)[N], const Test& test) {
  const auto* const found = std::ranges::find_if(list, test);
  return found == std::end(list) ? std::string_view() : *found;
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
  if (!FirstEntry(layout_lists::openDirs, [&](std::string_view open) {
         return IsBelow(dir, open);
       }).empty()) {
    return Refusal(named() + " lies under a directory where anyone can create it first");
  }
  if (!FirstEntry(layout_lists::sharedDirs, [&](std::string_view shared) {
         return dir == shared;
       }).empty()) {
    return Refusal(named() + " is one the system shares" + HandedOver(user));
  }
  std::string_view tree = FirstEntry(layout_lists::systemTrees, [&](std::string_view entry) {
    // A stem such as "/lib*" holds every first element that starts with it.
    if (entry.ends_with('*')) {
      return dir.starts_with(entry.substr(0, entry.size() - 1));
    }
    return dir == entry || IsBelow(dir, entry);
  });
  if (tree.empty()) {
    return {};
  }
  if (tree.ends_with('*')) {
    std::size_t end = tree.size() - 1;
    while (end < dir.size() && dir[end] != '/') {
      ++end;
    }
    tree = dir.substr(0, end);
  }
  return Refusal(named() + " lies in " + std::string(tree) + ", a tree that belongs to the system" +
                 HandedOver(user));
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

platform::Result<> CheckConfig(const Config& config, Judged judged) {
  const auto holdsNul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  if (holdsNul(config.Username)) {
    return platform::LibraryError("user name holds a NUL byte", Errc::NulByte);
  }
  if (holdsNul(config.PidPath)) {
    return platform::LibraryError("pid path holds a NUL byte", Errc::NulByte);
  }
  // In front, a Daemon may keep the output it was given: no log.
  const bool noLog = config.Daemon && config.Foreground && config.LogPath.empty();
  if (judged == Judged::Instance || noLog) {
    Config instance = config;
    // The log is not used: the pid file's own directory stands in for it,
    // which passes every rule the run directory passes.
    instance.LogPath = platform::Join(platform::Dir(config.PidPath), "service.log");
    return CheckLayout(instance);
  }
  if (holdsNul(config.LogPath)) {
    return platform::LibraryError("log path holds a NUL byte", Errc::NulByte);
  }
  if (holdsNul(config.LogGroup)) {
    return platform::LibraryError("log group holds a NUL byte", Errc::NulByte);
  }
  // Files made in the run directory would get the log's group too.
  if (!config.LogGroup.empty() && config.Daemon &&
      platform::Dir(config.LogPath) == platform::Dir(config.PidPath)) {
    return platform::LibraryError("LogGroup needs a log directory of its own: " +
                                      platform::Dir(config.LogPath) + " is the run directory",
                                  Errc::InvalidConfig);
  }
  if (config.WaitReady && !config.Daemon) {
    return platform::LibraryError("WaitReady needs Daemon: only a detached run can be waited for",
                                  Errc::InvalidConfig);
  }
  if (config.Daemon) {
    return CheckLayout(config);
  }
  return {};
}

}  // namespace svcstart::service
