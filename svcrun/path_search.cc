/*
 * Turns a program's name into an absolute path by the rules exec follows. FindProgram checks a
 * name with a slash directly and tries any other against each PATH entry, and the first hit goes
 * through Absolute, which puts the working directory in front of a relative path and refuses one
 * that is too long.
 */
#include "svcrun/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>

#include "platform/error.h"

namespace svcstart::platform {

namespace {

// Follows symbolic links; error is written only when the answer is false.
bool IsExecutableFile(const std::string& path, int* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
    *error = EACCES;
    return false;
  }
  return true;
}

Result<std::string> WorkingDirectory() {
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) {
    return FileError("getwd", ".", errno);
  }
  std::string result(path);
  std::free(path);  // NOLINT(cppcoreguidelines-no-malloc): the C library's
  return result;
}

Result<std::string> Absolute(std::string path) {
  if (path.starts_with('/')) {
    return path;
  }
  // In /srv, "./bin/x" becomes "/srv/bin/x"; a leading "../" is kept as it stands.
  while (path.starts_with("./")) {
    path.erase(0, 2);
  }
  ASSIGN_OR_RETURN(std::string directory, WorkingDirectory());
  // The root directory already ends in a slash.
  if (!directory.ends_with('/')) {
    directory += '/';
  }
  std::string absolute = directory + path;
  // exec refuses it, and only the run that starts it would find out.
  if (absolute.size() >= PATH_MAX) {
    return FileError("program", absolute, ENAMETOOLONG);
  }
  return absolute;
}

}  // namespace

Result<std::string> FindProgram(std::string_view name) {
  const std::string wanted(name);
  int error = ENOENT;
  if (wanted.find('/') != std::string::npos) {
    if (!IsExecutableFile(wanted, &error)) {
      return FileError("program", wanted, error);
    }
    return Absolute(wanted);
  }
  if (!wanted.empty()) {
    const char* variable = ::getenv("PATH");
    const std::string_view searched = variable != nullptr ? variable : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
      // A PATH of "/a::/b" gives "/a", "" and "/b"; the empty entry leaves the candidate as the
      // bare name, relative to the working directory.
      const std::size_t end = std::min(searched.find(':', start), searched.size());
      const std::string_view directory = searched.substr(start, end - start);
      std::string candidate(directory);
      if (!candidate.empty()) {
        candidate += '/';
      }
      candidate += wanted;
      // A failed candidate is passed over whatever its error, so the final message does not depend
      // on error.
      if (IsExecutableFile(candidate, &error)) {
        return Absolute(candidate);
      }
      if (end == searched.size()) {
        break;
      }
      start = end + 1;
    }
  }
  return std::unexpected(Error("program " + wanted + ": not found in PATH"));
}

}  // namespace svcstart::platform
