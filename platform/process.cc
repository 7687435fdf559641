#include "platform/process.h"

#include <link.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name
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

Result<std::vector<char*>> EnvironmentCopy(char* added) {
  std::size_t count = 0;
  while (environ != nullptr && environ[count] != nullptr) {
    ++count;
  }
  std::vector<char*> copy;
  copy.reserve(count + 2);
  // An open-addressing table of the names kept so far, at most half full:
  // each entry is read once up to its "=" and compared only with the kept
  // entries of its slot's run, so the copy takes time linear in the
  // environment. The hash starts from random bytes the kernel gives every
  // program and is mixed before a slot is taken from it: names chosen to
  // share slots share them in one run only.
  std::size_t slots = 16;
  while (slots < 2 * count) {
    slots *= 2;
  }
  std::uint64_t seed = 14695981039346656037ULL;  // FNV-1a's offset basis
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives the address as a number
  if (const auto* random = reinterpret_cast<const unsigned char*>(::getauxval(AT_RANDOM))) {
    std::memcpy(&seed, random, sizeof seed);
  }
  // Index + 1 into copy; 0 is a free slot. calloc's fresh pages are zero
  // already.
  auto* table = static_cast<std::uint32_t*>(  // NOLINT(cppcoreguidelines-no-malloc)
      std::calloc(slots, sizeof(std::uint32_t)));
  if (table == nullptr) {
    return SystemError(ENOMEM);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* entry = environ[i];
    // The name with its "=", or a whole entry that has none: such an entry
    // is nobody's variable, and must not hide a later "NAME=value".
    std::uint64_t hash = seed;
    std::size_t length = 0;
    while (entry[length] != '\0') {
      hash = (hash ^ static_cast<unsigned char>(entry[length])) * 1099511628211ULL;  // FNV-1a
      if (entry[length++] == '=') {
        break;
      }
    }
    const bool named = length > 0 && entry[length - 1] == '=';
    hash = (hash ^ (hash >> 31)) * 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
    std::size_t slot = hash & (slots - 1);
    bool seen = false;
    while (table[slot] != 0) {
      const char* kept = copy[table[slot] - 1];
      // A kept entry with the same first bytes has the same name when those
      // end in "=", or is the same entry when it ends there too.
      if (std::strncmp(kept, entry, length) == 0 && (named || kept[length] == '\0')) {
        seen = true;
        break;
      }
      slot = (slot + 1) & (slots - 1);
    }
    if (!seen) {
      copy.push_back(environ[i]);
      table[slot] = static_cast<std::uint32_t>(copy.size());
    }
  }
  std::free(table);  // NOLINT(cppcoreguidelines-no-malloc)
  copy.push_back(added);
  copy.push_back(nullptr);
  return copy;
}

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

void IgnoreWriteSignals() {
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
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
