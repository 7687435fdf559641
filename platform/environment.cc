#include "platform/environment.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace svcstart::platform {

namespace {

// HashSeed is 8 bytes from the kernel's random pool; should it not have
// them (early at boot, or no getrandom), the time and the process ID mixed.
// Not the auxiliary vector's AT_RANDOM bytes: they are the stack
// protector's canary and the pointer guard, secrets that nothing else may
// use.
std::uint64_t HashSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  seed =
      static_cast<std::uint64_t>(::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  return (seed ^ (seed >> 33)) * 0xff51afd7ed558ccdULL;
}

}  // namespace

Result<std::vector<char*>> EnvironmentCopy(char* added) { return EnvironmentCopy(environ, added); }

Result<std::vector<char*>> EnvironmentCopy(char* const* environment, char* added) {
  std::size_t count = 0;
  while (environment != nullptr && environment[count] != nullptr) {
    ++count;
  }
  std::vector<char*> copy;
  copy.reserve(count + 2);
  // An open-addressing table of the names kept so far, at most half full:
  // each entry is read once up to its "=" and compared only with the kept
  // entries of its slot's run, so the copy takes time linear in the
  // environment. The hash starts from a random seed and is mixed before a
  // slot is taken from it: names chosen to share slots share them in one
  // run only.
  std::size_t slots = 16;
  while (slots < 2 * count) {
    slots *= 2;
  }
  const std::uint64_t seed = 14695981039346656037ULL ^ HashSeed();  // FNV-1a's offset basis
  // Index + 1 into copy; 0 is a free slot. calloc's fresh pages are zero
  // already.
  auto* table = static_cast<std::uint32_t*>(  // NOLINT(cppcoreguidelines-no-malloc)
      std::calloc(slots, sizeof(std::uint32_t)));
  if (table == nullptr) {
    return SystemError(ENOMEM);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* entry = environment[i];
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
      copy.push_back(environment[i]);
      table[slot] = static_cast<std::uint32_t>(copy.size());
    }
  }
  std::free(table);  // NOLINT(cppcoreguidelines-no-malloc)
  copy.push_back(added);
  copy.push_back(nullptr);
  return copy;
}

}  // namespace svcstart::platform
