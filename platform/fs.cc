#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/retry.h"
#include "platform/write.h"

namespace platform {

void File::Close() {
  if (fd >= 0) {
    const int closing = fd;
    fd = -1;
    ::close(closing);
  }
}

namespace {

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadWrite:
      return O_RDWR;
    case OpenMode::CreateReplace:
      return O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
    case OpenMode::CreateAppend:
      return O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
  }
  return O_RDONLY;
}

// KeepAcrossExec clears close-on-exec on fd, the only descriptor flag.
bool KeepAcrossExec(int fd) { return ::fcntl(fd, F_SETFD, 0) == 0; }

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<File> Open(const std::string& path, OpenMode mode, unsigned permissions) {
  const int flags = OpenFlags(mode) | O_CLOEXEC | O_NOCTTY;
  const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), flags, permissions); });
  if (fd < 0) {
    return FileError("open", path, errno);
  }
  File file(fd);
  if (mode != OpenMode::ReadWrite) {
    // A second name for a file means it may be someone else's file, linked
    // here; nothing has been written to it yet.
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
      return FileError("open", path, errno);
    }
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
      return FileError("open", path, EMLINK);
    }
  }
  return file;
}

Result<> MakeDirectoryAll(const std::string& path, unsigned permissions) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return FileError("mkdir", path, ENOTDIR);
  }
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
    RETURN_IF_ERROR(MakeDirectoryAll(path.substr(0, start - 1), permissions));
  }
  if (RetryOnInterrupt([&] { return ::mkdir(path.c_str(), permissions); }) != 0) {
    const int saved = errno;
    // Another process may have made it meanwhile; that is no failure.
    if (IsDirectory(path)) {
      return {};
    }
    return FileError("mkdir", path, saved);
  }
  return {};
}

Result<> ChangeOwner(const std::string& path, Id uid, Id gid) {
  if (RetryOnInterrupt([&] {
        return ::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      }) != 0) {
    return FileError("chown", path, errno);
  }
  return {};
}

Result<> ChangeOwner(const File& file, std::string_view name, Id uid, Id gid) {
  if (RetryOnInterrupt([&] {
        return ::fchown(file.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
      }) != 0) {
    return FileError("chown", name, errno);
  }
  return {};
}

Result<> WriteAllTo(int fd, std::string_view data) { return WriteFully(::write, fd, data); }

Result<> WriteAll(const File& file, std::string_view name, std::string_view data) {
  auto written = WriteAllTo(file.Get(), data);
  if (!written.has_value()) {
    return FileError("write", name, written.error().Message());
  }
  return {};
}

Result<> ReplaceContents(const File& file, std::string_view name, std::string_view data) {
  if (RetryOnInterrupt([&] { return ::flock(file.Get(), LOCK_EX); }) != 0) {
    return FileError("lock", name, errno);
  }
  // Another process may have opened (and so emptied) the file and written
  // to it before this one got the lock: empty it again now.
  if (RetryOnInterrupt([&] { return ::ftruncate(file.Get(), 0); }) != 0) {
    return FileError("truncate", name, errno);
  }
  return WriteAll(file, name, data);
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

Result<std::string> WorkingDirectory() {
  // With no buffer the C library allocates one as long as the path needs.
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) {
    return std::unexpected(Error("getwd: " + SystemText(errno)));
  }
  std::string copy(path);
  ::free(path);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's own allocation
  return copy;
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

}  // namespace platform
