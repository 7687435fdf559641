/*
 * Carries out the program's settings with system calls, in two processes. Before the detached run,
 * GatherVariables collects the variables and HandOver seals them into a memory file, which
 * GatherVariables in the later run reads back. The watcher calls Prepare while it can still be
 * root, AfterDrop once it is the service user, and BeforeSpawn and AfterSpawn around each child.
 * The child itself runs ApplyInChild on the plain data that Child returns, and relies on the
 * ceilings Prepare raised being inherited.
 */
#include "svcrun/program_calls.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fs.h"
#include "platform/retry.h"
#include "platform/users.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;
using platform::Error;
using platform::File;
using platform::Result;

namespace {

// What any one file of variables may hold: far more than an environment
// the kernel passes to an exec (a quarter of the stack limit).
constexpr std::size_t largestVariables = std::size_t{16} << 20;

// With all four, the file can neither change size nor content, nor have its seals altered.
constexpr unsigned allSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::unexpected<Error> Refused(std::string text) { return std::unexpected(Error(std::move(text))); }

// ReadAll reads fd from where it stands to its end.
Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got =
        platform::RetryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    if (got < 0) {
      return platform::FileError("read", name, errno);
    }
    if (got == 0) {
      return text;
    }
    // Checked before the append, so text never grows past the cap.
    if (text.size() + static_cast<std::size_t>(got) > largestVariables) {
      return platform::FileError("read", name, "larger than 16 MiB");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<std::string> ReadFileOfVariables(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // refuses it.
  File file(platform::RetryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!file.IsOpen()) {
    return platform::FileError("open", path, errno);
  }
  struct stat info {};
  // The check is made on the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(file.Get(), &info) != 0) {
    return platform::FileError("stat", path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return platform::FileError("open", path, "not a regular file");
  }
  return ReadAll(file.Get(), path);
}

Result<std::vector<std::string>> ReceiveVariables(int fd) {
  // Takes ownership: the descriptor is closed on every way out, failures included.
  File file(fd);
  const std::string name = "--env-fd " + std::to_string(fd);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // F_GET_SEALS fails on a descriptor that has no seals, such as a pipe, and a partly sealed file
  // is refused too.
  if (seals < 0 || (static_cast<unsigned>(seals) & allSeals) != allSeals) {
    return Refused(name + ": not the sealed memory file svcrun hands over");
  }
  // HandOver's write left the offset at the end, and an exec keeps it; without this the read would
  // find nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return platform::FileError("seek", name, errno);
  }
  ASSIGN_OR_RETURN(const std::string text, ReadAll(fd, name));
  std::vector<std::string> variables;
  // Each entry ends in a zero byte: "A=1\0B=2\0" gives "A=1" and "B=2", and the last zero byte
  // adds no empty entry.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    variables.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& variable : variables) {
    RETURN_IF_ERROR(CheckVariable(variable));
  }
  return variables;
}

// TakeRootBack makes root the effective user again while the saved user ID
// is root's, for the calls that raise ceilings.
Result<> TakeRootBack() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0) {
    return platform::SystemError(errno);
  }
  // Changes the effective ID alone. When the saved ID is not root's this does nothing and still
  // succeeds, and a ceiling that needs root then fails at its own call.
  if (effective != 0 && saved == 0 && ::seteuid(0) != 0) {
    return platform::SystemError(errno);
  }
  return {};
}

// WriteScore writes an oom score adjustment through file.
int WriteScore(const File& file, int score) {
  // The write goes to offset 0 each time, so that one open descriptor serves for every later
  // change of the score.
  const std::string text = std::to_string(score);
  return ::pwrite(file.Get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())
             ? 0
             : errno;
}

}  // namespace

void SetUmask(unsigned mode) { ::umask(static_cast<mode_t>(mode & 0777)); }

Result<> CheckCapabilities(std::uint64_t capabilities, const std::string& user) {
  // Without capabilities the user is not even looked up.
  if (capabilities == 0) {
    return {};
  }
  for (int number = 0; number <= CAP_LAST_CAP; ++number) {
    // Bit N stands for capability N: the mask 1024 shifted right by 10 leaves 1, so number 10 is
    // wanted.
    if ((capabilities >> number & 1) == 0) {
      continue;
    }
    const std::string name(CapabilityName(number));
    if (GivesRootBack(number)) {
      return Refused("--cap " + name + ": it gives root back, which svcrun(8) lists as refused");
    }
    // The call gives 1 for a capability in the set, 0 for one outside it and -1 for one the kernel
    // does not know; the last two are both refused.
    if (::prctl(PR_CAPBSET_READ, number, 0, 0, 0) != 1) {
      return Refused("--cap " + name + ": not in the bounding set, so no process here can have it");
    }
  }
  ASSIGN_OR_RETURN(const platform::UserEntry entry, platform::LookupUserByName(user));
  if (entry.UID == 0) {
    return Refused("--cap: the service user " + user +
                   " is root, who holds every capability: --cap is for another user");
  }
  return {};
}

Result<std::vector<std::string>> GatherVariables(const ProgramSettings& settings) {
  // The descriptor stands for the whole list: a file or --env values in the same settings are not
  // read.
  if (settings.VariablesDescriptor >= 0) {
    return ReceiveVariables(settings.VariablesDescriptor);
  }
  std::vector<std::string> variables;
  if (!settings.EnvironmentFile.empty()) {
    ASSIGN_OR_RETURN(const std::string text, ReadFileOfVariables(settings.EnvironmentFile));
    auto parsed = ParseVariables(text);
    if (!parsed.has_value()) {
      return Refused(settings.EnvironmentFile + ": " + parsed.error().Message());
    }
    variables = std::move(parsed).value();
  }
  // The order matters: ProgramEnvironment lets the later of two equal names win, so --env
  // overrides the file.
  variables.insert(variables.end(), settings.Variables.begin(), settings.Variables.end());
  return variables;
}

Result<File> HandOver(const std::vector<std::string>& variables) {
  // Not close-on-exec: the detached run is an exec of this one.
  File file(::memfd_create("svcrun-environment", MFD_ALLOW_SEALING));
  if (!file.IsOpen()) {
    return platform::FileError("memfd_create", "svcrun-environment", errno);
  }
  std::string text;
  for (const std::string& variable : variables) {
    text.append(variable).push_back('\0');
  }
  RETURN_IF_ERROR(platform::WriteAllToDescriptor(file.Get(), text));
  // Sealed only after the text is written, since the write seal would refuse the write itself.
  if (::fcntl(file.Get(), F_ADD_SEALS, allSeals) != 0) {
    return platform::FileError("seal", "svcrun-environment", errno);
  }
  return file;
}

// Runs after the drop, so each step has to be open to the service user. It stops at the first
// failure and undoes nothing, which leaves a half-configured child that must not go on to exec.
int ApplyInChild(const ChildSetup& setup) {
  for (std::size_t i = 0; i < setup.LimitCount; ++i) {
    const rlimit limit{setup.Limits[i].Soft, setup.Limits[i].Hard};
    if (::setrlimit(setup.Limits[i].Resource, &limit) != 0) {
      return errno;
    }
  }
  // Must come before the nice ceiling is put back: a nice value of -5 needs a ceiling of 25, and
  // with an old ceiling of 0 the call would be refused.
  if (setup.SetNice && ::setpriority(PRIO_PROCESS, 0, setup.Nice) != 0) {
    return errno;
  }
  if (setup.RestoreNiceLimit && ::setrlimit(RLIMIT_NICE, &setup.NiceLimit) != 0) {
    return errno;
  }
  if (setup.Directory != nullptr && ::chdir(setup.Directory) != 0) {
    return errno;
  }
  if (setup.Capabilities != 0) {
    for (int number = 0; number <= CAP_LAST_CAP; ++number) {
      // An ambient capability survives the exec of an ordinary file. Raising one needs it in the
      // permitted and inheritable sets already, so the drop has to have kept it there.
      if ((setup.Capabilities >> number & 1) != 0 &&
          ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, number, 0, 0) != 0) {
        return errno;
      }
    }
    // Set only along with capabilities; from here on no exec can gain privileges through a
    // set-user-ID file or file capabilities.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

Result<ProgramCeilings> ProgramCeilings::Prepare(const ProgramSettings& settings) {
  ProgramCeilings setup;
  setup.settings = settings;
  ChildSetup& child = setup.child;
  child.Capabilities = settings.Capabilities;
  // Capabilities and the working directory need nothing raised here, so they alone do not bring
  // root back.
  const bool needsRoot =
      !settings.Limits.empty() || settings.Nice.has_value() || settings.OomScoreAdjust.has_value();
  if (needsRoot) {
    RETURN_IF_ERROR(TakeRootBack());
  }
  for (const Limit& limit : settings.Limits) {
    const std::string name = "--limit " + std::string(LimitName(limit.Resource));
    rlimit now{};
    if (::getrlimit(limit.Resource, &now) != 0) {
      return platform::FileError("getrlimit", name, errno);
    }
    // Only a hard limit above the present one is raised here; lowering is left to the child, as an
    // unprivileged process could not raise it again. With 4096 as the present hard limit,
    // 1024:8192 raises it to 8192, while 1024:2048 changes nothing yet.
    if (limit.Hard > now.rlim_max) {
      // The watcher's own soft limit stays: only the ceiling is raised.
      const rlimit raised{now.rlim_cur, limit.Hard};
      if (::setrlimit(limit.Resource, &raised) != 0) {
        return Refused(
            name + ": a hard limit of " +
            (limit.Hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.Hard)) +
            " cannot be had here: " + platform::SystemText(errno));
      }
    }
    // Stays within the eight slots because TakeLimit knows eight resources and keeps one entry for
    // each.
    child.Limits[child.LimitCount++] = limit;
  }
  if (settings.Nice.has_value()) {
    child.SetNice = true;
    child.Nice = *settings.Nice;
    // A nice value of N needs a nice ceiling (RLIMIT_NICE) of 20 - N.
    const auto ceiling = static_cast<rlim_t>(20 - *settings.Nice);
    rlimit now{};
    if (::getrlimit(RLIMIT_NICE, &now) != 0) {
      return platform::FileError("getrlimit", "--nice", errno);
    }
    // Only a value below the watcher's own needs one.
    errno = 0;
    // -1 is also a valid nice value, so only errno, cleared just before, tells a failure from it.
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0) {
      return platform::FileError("getpriority", "--nice", errno);
    }
    // For a watcher at nice 0 with a ceiling of 0, --nice -5 raises the ceiling to 20 + 5 = 25.
    // The watcher keeps it raised, so that later children can use it as well; each child goes back
    // to the old one through NiceLimit.
    if (*settings.Nice < current && now.rlim_cur < ceiling) {
      const rlimit raised{ceiling, std::max(now.rlim_max, ceiling)};
      if (::setrlimit(RLIMIT_NICE, &raised) != 0) {
        return Refused("--nice " + std::to_string(*settings.Nice) + ": a nice ceiling of " +
                       std::to_string(ceiling) +
                       " cannot be had here: " + platform::SystemText(errno));
      }
      child.RestoreNiceLimit = true;
      child.NiceLimit = now;
    }
  }
  if (settings.OomScoreAdjust.has_value()) {
    const char* path = "/proc/self/oom_score_adj";
    // Opened before the drop and kept: the same descriptor serves AfterDrop and each spawn.
    setup.oom = File(platform::RetryOnInterrupt([&] { return ::open(path, O_RDWR | O_CLOEXEC); }));
    if (!setup.oom.IsOpen()) {
      return platform::FileError("open", path, errno);
    }
    char buffer[16] = {};
    // One byte is left unread so that the text ends in a zero byte for strtol.
    const ssize_t got = ::pread(setup.oom.Get(), buffer, sizeof buffer - 1, 0);
    if (got <= 0) {
      // An empty read sets no errno, so EIO stands in for it.
      return platform::FileError("read", path, got < 0 ? errno : EIO);
    }
    char* end = nullptr;
    const long before = std::strtol(buffer, &end, 10);
    if (end == buffer || before < -1000 || before > 1000) {
      return platform::FileError("read", path, "not an oom score adjustment");
    }
    setup.oomBefore = static_cast<int>(before);
    // Written as root, a score lower than the watcher's sets the floor the
    // service user may then go down to; the watcher goes back to its own
    // after the drop.
    if (*settings.OomScoreAdjust < setup.oomBefore) {
      if (const int error = WriteScore(setup.oom, *settings.OomScoreAdjust); error != 0) {
        return platform::FileError("write", path, error);
      }
    }
  }
  return setup;
}

Result<> ProgramCeilings::AfterDrop() {
  // Open only when a score was asked for. If Prepare left the score alone, this writes the value
  // it already has.
  if (oom.IsOpen()) {
    if (const int error = WriteScore(oom, oomBefore); error != 0) {
      return platform::FileError("write", "/proc/self/oom_score_adj", error);
    }
  }
  // Enters the directory once as the service user, so that one it may not enter fails the start
  // here and not in a child, and then goes back to "/".
  if (settings.WorkingDirectory != "/") {
    RETURN_IF_ERROR(platform::ChangeDirectory(settings.WorkingDirectory));
    RETURN_IF_ERROR(platform::ChangeDirectory("/"));
  }
  return {};
}

void ProgramCeilings::BeforeSpawn() const {
  // An open file implies that OomScoreAdjust has a value. A failed write is ignored: the child
  // then starts with the score the watcher has.
  if (oom.IsOpen()) {
    (void)WriteScore(oom, *settings.OomScoreAdjust);
  }
}

void ProgramCeilings::AfterSpawn() const {
  if (oom.IsOpen()) {
    (void)WriteScore(oom, oomBefore);
  }
}

ChildSetup ProgramCeilings::Child() const {
  ChildSetup setup = child;
  // Set here and not in Prepare, because moving this object can move the string's bytes. The
  // result is valid only while this object lives and stays where it is.
  setup.Directory = settings.WorkingDirectory.c_str();
  return setup;
}

}  // namespace entry::svcrun
