#include "platform/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/retry.h"

namespace svcstart::platform {

namespace {

// The held pid file and the process that holds it: a forked child inherits
// both numbers but not the lock.
int heldFd = -1;
Id heldBy = 0;

// How often LockWhole tries again when the holder it was refused by has
// let go before it could be named.
constexpr int lockAttempts = 16;

struct flock WholeFile(short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however long the file grows
  return whole;
}

}  // namespace

Result<std::optional<Id>> LockHolder(const File& file, std::string_view name) {
  // A write lock conflicts with every other lock: asking for one names any
  // holder. The file's open mode matters only for taking a lock.
  struct flock probe = WholeFile(F_WRLCK);
  if (RetryOnInterrupt([&] { return ::fcntl(file.Get(), F_GETLK, &probe); }) != 0) {
    return FileError("lock", name, errno);
  }
  if (probe.l_type == F_UNLCK) {
    return std::nullopt;
  }
  // An open file description's lock has no process (-1), nor has one in
  // a namespace that this one cannot see (0): neither can be named.
  return probe.l_pid > 0 ? static_cast<Id>(probe.l_pid) : Id{0};
}

Result<std::optional<Id>> LockWhole(const File& file, std::string_view name) {
  for (int attempt = 1;; ++attempt) {
    struct flock whole = WholeFile(F_WRLCK);
    if (RetryOnInterrupt([&] { return ::fcntl(file.Get(), F_SETLK, &whole); }) == 0) {
      return std::nullopt;
    }
    if (errno != EACCES && errno != EAGAIN) {
      return FileError("lock", name, errno);
    }
    ASSIGN_OR_RETURN(const std::optional<Id> holder, LockHolder(file, name));
    if (holder.has_value()) {
      return holder;
    }
    if (attempt == lockAttempts) {
      return FileError("lock", name, EAGAIN);
    }
  }
}

Result<bool> IsEmpty(const File& file, std::string_view name) {
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    return FileError("stat", name, errno);
  }
  return info.st_size == 0;
}

void Empty(const File& file) {
  (void)RetryOnInterrupt([&] { return ::ftruncate(file.Get(), 0); });
}

void HoldForLife(File file) {
  if (heldFd >= 0) {
    ::close(heldFd);
  }
  heldFd = file.Release();
  heldBy = static_cast<Id>(::getpid());
}

bool HoldsFileAt(const std::string& path) {
  if (heldFd < 0 || heldBy != static_cast<Id>(::getpid())) {
    return false;
  }
  struct stat held {};
  struct stat named {};
  return ::fstat(heldFd, &held) == 0 &&
         ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void ReleaseHeld() {
  if (heldFd < 0) {
    return;
  }
  const int held = heldFd;
  heldFd = -1;
  // Emptied while still locked: no start can take the file over between
  // the two, and none finds digits of a process that has ended.
  if (heldBy == static_cast<Id>(::getpid())) {
    (void)RetryOnInterrupt([&] { return ::ftruncate(held, 0); });
  }
  ::close(held);
}

}  // namespace svcstart::platform
