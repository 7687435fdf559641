#include "platform/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/retry.h"

namespace svcstart::platform {

namespace {

// The held pid file, its run directory and the process that holds them: a
// child that fork handlers do not reach inherits all three numbers.
int heldFd = -1;
int heldDirFd = -1;
Id heldBy = 0;
bool forkHandled = false;

struct flock OneByte(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Probe asks with command for a write lock on byte, which conflicts with
// every lock of another owner there, and so names one if there is any.
Result<std::optional<Lock>> Probe(const File& file, std::string_view name, int command,
                                  off_t byte) {
  struct flock probe = OneByte(F_WRLCK, byte);
  if (RetryOnInterrupt([&] { return ::fcntl(file.Get(), command, &probe); }) != 0) {
    return FileError("lock", name, errno);
  }
  if (probe.l_type == F_UNLCK) {
    return std::nullopt;
  }
  return Lock{probe.l_type == F_WRLCK, probe.l_start, probe.l_len,
              probe.l_pid > 0 ? Id{probe.l_pid} : Id{probe.l_pid < 0 ? -1 : 0}};
}

// Take asks with command for a write lock on byte without waiting: false
// when another owner holds a lock there.
Result<bool> Take(const File& file, std::string_view name, int command, off_t byte) {
  struct flock lock = OneByte(F_WRLCK, byte);
  if (RetryOnInterrupt([&] { return ::fcntl(file.Get(), command, &lock); }) == 0) {
    return true;
  }
  if (errno == EACCES || errno == EAGAIN) {
    return false;
  }
  return FileError("lock", name, errno);
}

void CloseHeld() {
  if (heldFd >= 0) {
    ::close(heldFd);
    heldFd = -1;
  }
  if (heldDirFd >= 0) {
    ::close(heldDirFd);
    heldDirFd = -1;
  }
}

// In a forked child: its copy of the descriptor would keep the keep lock
// for as long as the child lives. Only close(2) runs here, which is safe
// in the child of a process with threads.
void CloseHeldInChild() { CloseHeld(); }

}  // namespace

Result<std::optional<Lock>> NameLockOn(const File& file, std::string_view name) {
  return Probe(file, name, F_GETLK, nameByte);
}

Result<std::optional<Lock>> KeepLockOn(const File& file, std::string_view name) {
  return Probe(file, name, F_OFD_GETLK, keepByte);
}

Result<bool> TakeLocks(const File& file, std::string_view name) {
  // Registered before the first lock: no child forked after it may keep
  // one. (A start runs on main's thread alone.)
  if (!forkHandled) {
    if (const int refused = ::pthread_atfork(nullptr, nullptr, CloseHeldInChild); refused != 0) {
      return FileError("lock", name, refused);
    }
    forkHandled = true;
  }
  // The keep lock first: a holder that has both took it before it named
  // itself, so a start that finds the name lock free and the keep lock
  // taken knows another start is on its way or the holder lost its name.
  ASSIGN_OR_RETURN(const bool kept, Take(file, name, F_OFD_SETLK, keepByte));
  if (!kept) {
    return false;
  }
  return Take(file, name, F_SETLK, nameByte);
}

Result<bool> HasDescriptorOf(Id pid, const std::string& dir) {
  struct statx wanted {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_TYPE | STATX_INO, &wanted) != 0) {
    return FileError("stat", dir, errno);
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const int listFd = RetryOnInterrupt(
      [&] { return ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); });
  if (listFd < 0) {
    return FileError("open", fds, errno);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(listFd), ::closedir);
  if (list == nullptr) {
    const int saved = errno;
    ::close(listFd);
    return FileError("open", fds, saved);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(list.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    // The attributes the kernel holds, with no request to a file system
    // (a FUSE server or an NFS server) that could keep this waiting.
    struct statx seen {};
    if (::statx(::dirfd(list.get()), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO,
                &seen) != 0) {
      // Listing the descriptors may be allowed where following them is
      // not; one closed meanwhile is gone.
      if (errno == EACCES || errno == EPERM) {
        return FileError("stat", fds + "/" + entry->d_name, errno);
      }
    } else if (seen.stx_dev_major == wanted.stx_dev_major &&
               seen.stx_dev_minor == wanted.stx_dev_minor && seen.stx_ino == wanted.stx_ino &&
               (seen.stx_mode & S_IFMT) == S_IFDIR) {
      return true;
    }
    errno = 0;
  }
  if (errno != 0) {
    return FileError("open", fds, errno);
  }
  return false;
}

void PauseBetweenLooks() {
  const timespec pause{0, 10'000'000};
  (void)::nanosleep(&pause, nullptr);
}

Result<> LimitPermissions(const File& file, std::string_view name, unsigned allowed) {
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    return FileError("chmod", name, errno);
  }
  const mode_t permissions = info.st_mode & 07777;
  if ((permissions & ~allowed) == 0) {
    return {};
  }
  if (RetryOnInterrupt([&] { return ::fchmod(file.Get(), permissions & allowed); }) != 0) {
    return FileError("chmod", name, errno);
  }
  return {};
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

Result<File> OpenRunDirectory(const std::string& path) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return FileError("open", path, errno);
  }
  return File(fd);
}

void HoldForLife(File file, File runDir) {
  CloseHeld();
  heldFd = file.Release();
  heldDirFd = runDir.Release();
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
  // Emptied while still locked: no start can take the file over between
  // the two, and none finds digits of a process that has ended.
  if (heldBy == static_cast<Id>(::getpid())) {
    (void)RetryOnInterrupt([&] { return ::ftruncate(heldFd, 0); });
  }
  CloseHeld();
}

}  // namespace svcstart::platform
