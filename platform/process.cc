#include "platform/process.h"

#include <link.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

// The program's own ELF header, placed there by the linker under this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern const ElfW(Ehdr) __ehdr_start;

namespace svcstart::platform {

namespace {

char* emptyArguments[] = {nullptr};
char* const* savedArguments = emptyArguments;

}  // namespace

Id RealUserId() { return static_cast<Id>(::getuid()); }
Id RealGroupId() { return static_cast<Id>(::getgid()); }
Id ProcessId() { return static_cast<Id>(::getpid()); }
Id EffectiveUserId() { return static_cast<Id>(::geteuid()); }
Id EffectiveGroupId() { return static_cast<Id>(::getegid()); }

Result<> SetEffectiveGroup(Id gid) {
  if (::setegid(static_cast<gid_t>(gid)) != 0) {
    return SystemError(errno);
  }
  return {};
}

Result<> SetEffectiveUser(Id uid) {
  if (::seteuid(static_cast<uid_t>(uid)) != 0) {
    return SystemError(errno);
  }
  return {};
}

void SaveArguments(int argc, char** argv) {
  savedArguments = (argc > 0 && argv != nullptr) ? argv : emptyArguments;
}

char* const* Arguments() { return savedArguments; }

bool HasEnvironment(const char* name) { return ::getenv(name) != nullptr; }

void UnsetEnvironment(const char* name) { ::unsetenv(name); }

bool StartedThroughLoader() {
  // The kernel gives a program that names an interpreter the interpreter's
  // address; a dynamic loader run as the program itself has none, and leaves
  // it 0 for the program it then loads. A program without an interpreter
  // (linked statically) has none either.
  if (::getauxval(AT_BASE) != 0) {
    return false;
  }
  const auto* header = &__ehdr_start;
  const auto* programHeaders =
      reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(header) + header->e_phoff);
  for (std::size_t i = 0; i < header->e_phnum; ++i) {
    if (programHeaders[i].p_type == PT_INTERP) {
      return true;
    }
  }
  return false;
}

void NameAfterExecutable() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return;
  }
  std::string_view name(path, static_cast<std::size_t>(length));
  // An executable replaced or removed since it was started.
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) {
    name.remove_suffix(deleted.size());
  }
  name.remove_prefix(name.rfind('/') + 1);
  char comm[16] = {};  // the kernel keeps 15 bytes of a name
  name.copy(comm, sizeof comm - 1);
  (void)::prctl(PR_SET_NAME, comm, 0, 0, 0);
}

WriteSignals IgnoreWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  WriteSignals before;
  (void)::sigaction(SIGXFSZ, &ignore, &before.FileSize);
  (void)::sigaction(SIGPIPE, &ignore, &before.Pipe);
  return before;
}

void RestoreWriteSignals(const WriteSignals& signals) {
  (void)::sigaction(SIGXFSZ, &signals.FileSize, nullptr);
  (void)::sigaction(SIGPIPE, &signals.Pipe, nullptr);
}

Result<> LeadOwnSession() {
  if (::getsid(0) == ::getpid()) {
    return {};
  }
  if (::setsid() < 0) {
    return SystemError(errno);
  }
  return {};
}

void ExitNow(int status) { ::_exit(status); }

}  // namespace svcstart::platform
