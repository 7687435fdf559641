#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/hold.h"
#include "platform/retry.h"
#include "platform/umask.h"
#include "platform/write.h"

namespace svcstart::platform {

void File::Close() {
  if (fd >= 0) {
    const int closing = fd;
    fd = -1;
    ::close(closing);
  }
}

namespace {

// How often Open looks again after finding the name missing and then taken
// when it creates the file. Starts racing to create the same file need one
// more look, since they leave the file there; a name that keeps coming and
// going is someone's doing, and is refused.
constexpr int openAttempts = 16;

// KeepAcrossExec clears close-on-exec on fd, the only descriptor flag.
bool KeepAcrossExec(int fd) { return ::fcntl(fd, F_SETFD, 0) == 0; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Appends(OpenMode mode) {
  return mode == OpenMode::AppendRegularOrFifo || mode == OpenMode::AppendRegularOrFifoNoWait;
}

// CheckOwnFile accepts only the owner's own file of a type mode takes, and
// refuses whatever else may stand at a path that the owner can write to: a
// symbolic link, a directory, anything with a second name (it may be any
// file of that user's choosing, linked here), a file of the wrong type and
// a file that is not the owner's. A device is opened and handed over only
// by mistake, and a FIFO at the pid path, or one of root's that nobody reads
// at the log path, would hold the start.
Result<> CheckOwnFile(const std::string& path, OpenMode mode, const struct stat& info,
                      const Owner& owner) {
  if (S_ISLNK(info.st_mode)) {
    return FileError("open", path, ELOOP);
  }
  if (S_ISDIR(info.st_mode)) {
    return FileError("open", path, EISDIR);
  }
  if (info.st_nlink > 1) {
    return FileError("open", path, EMLINK);
  }
  if (mode == OpenMode::WriteRegular && !S_ISREG(info.st_mode)) {
    return FileError("open", path, std::string_view("not a regular file"));
  }
  if (Appends(mode) && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    return FileError("open", path, std::string_view("not a regular file or FIFO"));
  }
  if (static_cast<Id>(info.st_uid) != owner.UID) {
    return FileError("open", path, "not owned by " + std::string(owner.Name));
  }
  return {};
}

std::unexpected<Error> Replaced(const std::string& path) {
  return FileError("open", path, std::string_view("replaced while being opened"));
}

// OpenThroughProc opens, with flags, the very file that pinned (an O_PATH
// descriptor) holds, through its magic link: the link is the last element,
// so O_NOFOLLOW cannot be given. A failure is "open <path>: <text>", with
// "/proc is not mounted" where the link cannot be there.
Result<File> OpenThroughProc(const std::string& path, const File& pinned, int flags) {
  char link[32] = "/proc/self/fd/";
  constexpr std::size_t prefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(link + prefix, link + sizeof link - 1, pinned.Get()).ptr = '\0';
  const int fd = RetryOnInterrupt([&] { return ::open(link, flags); });
  if (fd < 0) {
    const int saved = errno;
    if (saved == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      return FileError("open", path, std::string_view("/proc is not mounted"));
    }
    return FileError("open", path, saved);
  }
  return File(fd);
}

// Reopen opens for writing, as root, the very file that pinned (an O_PATH
// descriptor, already checked) holds, through its magic link: the link is
// the last element, so O_NOFOLLOW cannot be given. A regular file is opened
// without waiting, so that a lease on it refuses the open at once instead of
// holding the start for the kernel's lease-break time; a FIFO is opened
// waiting for its reader, unless the mode says not to wait. The descriptor
// returned waits as any other.
Result<File> Reopen(const std::string& path, OpenMode mode, const File& pinned,
                    const struct stat& info) {
  const int append = Appends(mode) ? O_APPEND : 0;
  const bool waits = S_ISFIFO(info.st_mode) && mode != OpenMode::AppendRegularOrFifoNoWait;
  const int nonBlocking = waits ? 0 : O_NONBLOCK;
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | append | nonBlocking;
  auto opened = OpenThroughProc(path, pinned, flags);
  if (!opened.has_value()) {
    if (ErrorAccess::KindOf(opened.error()) == ErrorAccess::Kind::System &&
        ErrorAccess::ValueOf(opened.error()) == ENXIO && S_ISFIFO(info.st_mode)) {
      return std::unexpected(
          ErrorAccess::System("open " + path + ": no reader on the FIFO", ENXIO));
    }
    return opened;
  }
  File file = std::move(*opened);
  if (nonBlocking != 0 && ::fcntl(file.Get(), F_SETFL, append) != 0) {
    return FileError("open", path, errno);
  }
  return file;
}

// CreateAsOwner creates name in dir with the owner's file-system user ID,
// so that the file is the owner's from its first moment and is made only
// where the owner may make it, and gives it the owner's group through the
// descriptor. It never follows a link and never opens what exists: then it
// returns no descriptor, and the caller looks again.
Result<File> CreateAsOwner(const std::string& path, OpenMode mode, unsigned permissions,
                           const Owner& owner, const File& dir, const std::string& name) {
  // setfsuid reports nothing: without CAP_SETUID the identity stays root's,
  // and a file of root's made here would refuse every later start.
  const auto uid = static_cast<uid_t>(owner.UID);
  const auto rootUid = static_cast<uid_t>(::setfsuid(uid));
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
    (void)::setfsuid(rootUid);
    return FileError("open", path, EPERM);
  }
  const int append = Appends(mode) ? O_APPEND : 0;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | append;
  const int fd =
      RetryOnInterrupt([&] { return ::openat(dir.Get(), name.c_str(), flags, permissions); });
  const int saved = errno;
  (void)::setfsuid(rootUid);
  if (fd < 0) {
    if (saved == EEXIST) {
      return File();
    }
    return FileError("open", path, saved);
  }
  File file(fd);
  RETURN_IF_ERROR(ChangeOwner(file, path, owner.UID, owner.GID));
  return file;
}

// FitsFileSizeLimit says whether size bytes, written from the start of a
// file, stay within the soft file-size limit.
bool FitsFileSizeLimit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

// Confirm looks at what file holds once more, and at what name in dir
// names now: the same file, still the owner's own with one name.
Result<> Confirm(const std::string& path, OpenMode mode, const Owner& owner, const File& dir,
                 const std::string& name, const File& file, const struct stat* pinned) {
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) {
    return FileError("open", path, errno);
  }
  // Through the kernel's /proc the reopen is the held file itself; this
  // refuses anything else, such as what a /proc mounted over it names.
  if (pinned != nullptr && !SameFile(opened, *pinned)) {
    return Replaced(path);
  }
  RETURN_IF_ERROR(CheckOwnFile(path, mode, opened, owner));
  struct stat named {};
  if (::fstatat(dir.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return FileError("open", path, errno);
  }
  if (!SameFile(named, opened)) {
    return Replaced(path);
  }
  return {};
}

}  // namespace

Result<std::optional<Held>> HoldAt(const File& dir, const std::string& name,
                                   std::string_view operation, std::string_view path) {
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return FileError(operation, path, errno);
  }
  Held held{File(fd)};
  if (::fstat(held.Handle.Get(), &held.Info) != 0) {
    return FileError(operation, path, errno);
  }
  return held;
}

Result<File> OpenUnchecked(const std::string& path) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    return FileError("open", path, errno);
  }
  return File(fd);
}

namespace {

// LastElement is what follows path's last "/", or the whole of a path
// without one.
std::string LastElement(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// OpenDirectoryOf holds the directory path lies in (O_PATH), or gives -1
// with errno set.
int OpenDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dirPath = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash);
  return RetryOnInterrupt(
      [&] { return ::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

}  // namespace

Result<File> Open(const std::string& path, OpenMode mode, unsigned permissions,
                  const Owner& owner) {
  // The directory is opened as root: the owner need not be able to reach
  // it, only to use it.
  const std::string name = LastElement(path);
  const int dirFd = OpenDirectoryOf(path);
  if (dirFd < 0) {
    return FileError("open", path, errno);
  }
  const File dir(dirFd);
  for (int attempt = 1;; ++attempt) {
    // What stands at the name, held without opening it. Whatever is
    // checked here is what the reopen opens, even if the name is swapped
    // meanwhile.
    ASSIGN_OR_RETURN(const std::optional<Held> pinned, HoldAt(dir, name, "open", path));
    if (pinned.has_value()) {
      RETURN_IF_ERROR(CheckOwnFile(path, mode, pinned->Info, owner));
      ASSIGN_OR_RETURN(File file, Reopen(path, mode, pinned->Handle, pinned->Info));
      RETURN_IF_ERROR(Confirm(path, mode, owner, dir, name, file, &pinned->Info));
      return file;
    }
    ASSIGN_OR_RETURN(File file, CreateAsOwner(path, mode, permissions, owner, dir, name));
    if (file.IsOpen()) {
      RETURN_IF_ERROR(Confirm(path, mode, owner, dir, name, file, nullptr));
      return file;
    }
    // Made by someone else since the look: look again, unless the name
    // keeps changing hands.
    if (attempt == openAttempts) {
      return Replaced(path);
    }
  }
}

Result<std::optional<File>> OpenToRead(const std::string& path, const Owner& owner) {
  const std::string name = LastElement(path);
  const int dirFd = OpenDirectoryOf(path);
  if (dirFd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return FileError("open", path, errno);
  }
  const File dir(dirFd);
  ASSIGN_OR_RETURN(const std::optional<Held> pinned, HoldAt(dir, name, "open", path));
  if (!pinned.has_value()) {
    return std::nullopt;
  }
  // Root's file passes as the owner's: a service of root's has one, and
  // only root could have put it there.
  const struct stat& info = pinned->Info;
  const bool roots = info.st_uid == 0;
  const Owner asOwner{roots ? 0 : owner.UID, owner.GID, owner.Name};
  if (auto own = CheckOwnFile(path, OpenMode::WriteRegular, info, asOwner); !own.has_value()) {
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
      return FileError("open", path, "not owned by " + std::string(owner.Name) + " or root");
    }
    return std::unexpected(std::move(own).error());
  }
  // The very file held, which is a regular one: nothing here can wait.
  ASSIGN_OR_RETURN(File file, OpenThroughProc(path, pinned->Handle,
                                              O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) {
    return FileError("open", path, errno);
  }
  if (!SameFile(opened, info)) {
    return Replaced(path);
  }
  return std::optional<File>(std::move(file));
}

Result<std::string_view> ReadPrefix(const std::string& path, std::span<char> buffer) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) {
    return FileError("read", path, errno);
  }
  const File file(fd);
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = RetryOnInterrupt(
        [&] { return ::read(file.Get(), buffer.data() + size, buffer.size() - size); });
    if (got < 0) {
      return FileError("read", path, errno);
    }
    if (got == 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer.data(), size);
}

std::optional<std::string_view> StatusValue(std::string_view status, std::string_view key) {
  // The key is searched for, not each line compared with it: the signal
  // masks come some 35 lines in, which line by line took 14,800
  // instructions of a start.
  for (std::size_t at = status.find(key); at != std::string_view::npos;
       at = status.find(key, at + 1)) {
    if (at != 0 && status[at - 1] != '\n') {
      continue;
    }
    const std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view line = status.substr(at + key.size(), end - at - key.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return line;
  }
  return std::nullopt;
}

namespace {

// ExistingDirectory is whether path is a directory or a link to one, and
// the failure when it is something else.
Result<bool> ExistingDirectory(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    return FileError("mkdir", path, ENOTDIR);
  }
  return true;
}

// MakeMissing makes path, which is missing, after its missing parents.
Result<> MakeMissing(const std::string& path, unsigned permissions) {
  // Make the parent first: skip trailing slashes, then the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') {
    --start;
  }
  if (start > 1) {
    const std::string parent = path.substr(0, start - 1);
    ASSIGN_OR_RETURN(const bool parentExists, ExistingDirectory(parent));
    if (!parentExists) {
      RETURN_IF_ERROR(MakeMissing(parent, permissions));
    }
  }
  if (RetryOnInterrupt([&] { return ::mkdir(path.c_str(), permissions); }) != 0) {
    const int saved = errno;
    // Another process may have made it meanwhile; that is no failure.
    if (ExistingDirectory(path).value_or(false)) {
      return {};
    }
    return FileError("mkdir", path, saved);
  }
  return {};
}

}  // namespace

Result<bool> MakeDirectoryAll(const std::string& path, unsigned permissions,
                              std::optional<unsigned>* knownMask) {
  ASSIGN_OR_RETURN(const bool exists, ExistingDirectory(path));
  if (exists) {
    return false;
  }
  // A directory that its owner cannot write or search would stay behind
  // and refuse every later start, whatever umask that one has.
  std::optional<unsigned> readMask;
  std::optional<unsigned>& known = knownMask != nullptr ? *knownMask : readMask;
  if (!known.has_value()) {
    ASSIGN_OR_RETURN(known, CurrentUmask());
  }
  const unsigned mask = *known;
  if ((permissions & ~mask & 0300) != 0300) {
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "%04o", mask);
    return FileError(
        "mkdir", path,
        "umask " + std::string(octal) + " leaves its owner no write or search permission");
  }
  RETURN_IF_ERROR(MakeMissing(path, permissions));
  return true;
}

Result<> ChangeOwner(const File& file, std::string_view name, Id uid, Id gid) {
  if (RetryOnInterrupt([&] {
        return ::fchown(file.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      }) != 0) {
    return FileError("chown", name, errno);
  }
  return {};
}

Result<> WriteAllToDescriptor(int fd, std::string_view data) {
  return WriteAllWith(
      [](int to, const void* bytes, std::size_t size) { return ::write(to, bytes, size); }, fd,
      data);
}

Result<> WriteAllToFile(const File& file, std::string_view name, std::string_view data) {
  auto written = WriteAllToDescriptor(file.Get(), data);
  if (!written.has_value()) {
    return FileError("write", name, written.error().Message());
  }
  return {};
}

Result<> ReplaceContents(const File& file, std::string_view name, std::string_view data) {
  // Another start holds the lock only while it empties and writes the file;
  // a lock held longer is someone else's, and is not waited for.
  constexpr long attemptNanoseconds = 2'000'000;
  constexpr int attempts = 150;  // about 0.3 s
  for (int attempt = 1;; ++attempt) {
    if (RetryOnInterrupt([&] { return ::flock(file.Get(), LOCK_EX | LOCK_NB); }) == 0) {
      break;
    }
    if (errno != EWOULDBLOCK || attempt == attempts) {
      return FileError("lock", name, errno);
    }
    const timespec pause{0, attemptNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
  // Another process may have opened the file and written to it before this
  // one got the lock: empty it now.
  Result<> replaced;
  if (RetryOnInterrupt([&] { return ::ftruncate(file.Get(), 0); }) != 0) {
    replaced = FileError("truncate", name, errno);
  } else if (!FitsFileSizeLimit(data.size())) {
    // Not begun: a write cut short by the limit would leave part of a
    // number until the file is emptied again, and a kill in between would
    // leave it for good.
    replaced = FileError("write", name, EFBIG);
  } else if (replaced = WriteAllToFile(file, name, data); !replaced.has_value()) {
    // Part of a number names some other process: leave the file empty.
    (void)RetryOnInterrupt([&] { return ::ftruncate(file.Get(), 0); });
  }
  (void)::flock(file.Get(), LOCK_UN);
  return replaced;
}

Result<> DuplicateOnto(File& file, int target) {
  if (file.Get() == target) {
    // The file already has the number (0, 1 or 2 were closed when it was
    // opened): the number becomes the inheritable copy, and file keeps a
    // close-on-exec copy of its own, so closing file leaves target open.
    const int own = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      return SystemError(errno);
    }
    if (!KeepAcrossExec(target)) {
      const int saved = errno;
      ::close(own);
      return SystemError(saved);
    }
    (void)file.Release();
    file = File(own);
    return {};
  }
  if (::dup2(file.Get(), target) < 0) {
    return SystemError(errno);
  }
  return {};
}

Result<> ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    return FileError("chdir", path, errno);
  }
  return {};
}

Result<> CheckWorkingDirectory() {
  char path[4096];
  if (::getcwd(path, sizeof path) != nullptr) {
    return {};
  }
  // A longer path: with no buffer the C library allocates one as long as the
  // path needs.
  char* longer = errno == ERANGE ? ::getcwd(nullptr, 0) : nullptr;
  if (longer == nullptr) {
    return std::unexpected(Error("getwd: " + SystemText(errno)));
  }
  ::free(longer);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's own allocation
  return {};
}

Result<> EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
      if ((flags & FD_CLOEXEC) != 0 && !KeepAcrossExec(fd)) {
        return SystemError(errno);
      }
      continue;
    }
    // The lower numbers are open by now, so the lowest free one is fd.
    const int opened = RetryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
    if (opened < 0) {
      return FileError("open", "/dev/null", errno);
    }
    if (opened != fd) {
      ::close(opened);
      return SystemError(EBADF);
    }
  }
  return {};
}

}  // namespace svcstart::platform
