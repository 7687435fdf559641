#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/hold.h"
#include "platform/path.h"
#include "platform/retry.h"

namespace svcstart::platform {

namespace {

// As many links as the kernel follows on one path: a way the walk accepts
// is one that mkdir and chown can take too.
constexpr int maxLinks = 40;
constexpr Id rootUid = 0;

// NameOf is the name of uid among the users given, or its digits.
std::string NameOf(Id uid, const User& service, const User& starter) {
  if (uid == starter.UID) {
    return std::string(starter.Name);
  }
  if (uid == service.UID) {
    return std::string(service.Name);
  }
  return std::to_string(uid);
}

// OwnersText is "root", "root or A" or "root, A or B".
std::string OwnersText(const std::vector<std::string>& others) {
  std::string text = "root";
  for (std::size_t i = 0; i < others.size(); ++i) {
    text += i + 1 == others.size() ? " or " : ", ";
    text += others[i];
  }
  return text;
}

// Walk holds one walk: the directory reached, its path as reached, and the
// elements still to go, the next one last.
class Walk {
 public:
  Walk(const User& service, const User& starter)
      : service(service), starter(starter), effective(static_cast<Id>(::geteuid())) {}

  Result<Way> Run(const std::string& path) {
    Push(path);
    RETURN_IF_ERROR(Begin(path.starts_with('/')));
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      const std::string element = Join(at, name);
      ASSIGN_OR_RETURN(std::optional<Held> held, HoldAt(dir, name, "mkdir", element));
      if (!held.has_value()) {
        return Way{links > 0};
      }
      const struct stat& info = held->Info;
      if (S_ISLNK(info.st_mode)) {
        // The directory it stands in has passed: only its owner and root
        // could have put it there, and only root's is taken.
        if (static_cast<Id>(info.st_uid) != rootUid) {
          return FileError("mkdir", element, std::string_view("symbolic link not owned by root"));
        }
        if (++links > maxLinks) {
          return FileError("mkdir", element, ELOOP);
        }
        ASSIGN_OR_RETURN(const std::string target, ReadLink(held->Handle, element));
        Push(target);
        if (target.starts_with('/')) {
          RETURN_IF_ERROR(Begin(true));
        }
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        return Way{links > 0};
      }
      RETURN_IF_ERROR(Check(element, info));
      dir = std::move(held->Handle);
      at = element;
    }
    return Way{links > 0};
  }

 private:
  // Push puts the elements of path in front of those still to go.
  void Push(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0) {
      const std::size_t slash = path.rfind('/', end - 1);
      const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
      const std::string_view element = path.substr(start, end - start);
      if (!element.empty() && element != ".") {
        pending.emplace_back(element);
      }
      end = slash == std::string_view::npos ? 0 : slash;
    }
  }

  // Begin starts again from "/" (or the working directory) and checks it.
  Result<> Begin(bool rooted) {
    at = std::string(rooted ? "/" : ".");
    const int fd =
        RetryOnInterrupt([&] { return ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
      return FileError("mkdir", at, errno);
    }
    dir = File(fd);
    struct stat info {};
    if (::fstat(dir.Get(), &info) != 0) {
      return FileError("mkdir", at, errno);
    }
    return Check(at, info);
  }

  // Check judges a directory reached: one above the path while elements
  // are still to go, otherwise the directory itself.
  [[nodiscard]] Result<> Check(const std::string& element, const struct stat& info) const {
    const auto owner = static_cast<Id>(info.st_uid);
    if (!pending.empty()) {
      if (owner != rootUid && owner != effective) {
        return FileError("mkdir", element,
                         effective == rootUid
                             ? std::string("not owned by root")
                             : "not owned by root or " + NameOf(effective, service, starter));
      }
      // A sticky bit keeps nobody from making a name that is still missing.
      if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FileError("mkdir", element, std::string_view("writable by group or others"));
      }
      return {};
    }
    if (owner != rootUid && owner != service.UID && owner != starter.UID) {
      std::vector<std::string> others;
      if (service.UID != rootUid) {
        others.emplace_back(service.Name);
      }
      if (starter.UID != rootUid && starter.UID != service.UID) {
        others.emplace_back(starter.Name);
      }
      return FileError("mkdir", element, "not owned by " + OwnersText(others));
    }
    return {};
  }

  // ReadLink is the target of the link opened at element.
  static Result<std::string> ReadLink(const File& link, const std::string& element) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlinkat(link.Get(), "", target.data(), target.size());
    if (length < 0) {
      return FileError("mkdir", element, errno);
    }
    if (static_cast<std::size_t>(length) == target.size()) {
      return FileError("mkdir", element, ENAMETOOLONG);
    }
    return std::string(target.data(), static_cast<std::size_t>(length));
  }

  const User& service;
  const User& starter;
  Id effective;
  File dir;
  std::string at;
  std::vector<std::string> pending;
};

// HoldsOnlyOwn refuses dir (held at path, not yet uid's) unless every entry
// in it is uid's, apart from ownFiles and a lost+found at the root of a file
// system. The entries are read straight into a buffer of this function's,
// so that the descriptor stays a File, and each is looked at once.
Result<> HoldsOnlyOwn(const File& dir, const struct stat& info, const std::string& path,
                      std::span<const std::string_view> ownFiles, Id uid) {
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return FileError("mkdir", path, errno);
  }
  const File reading(fd);
  alignas(struct dirent64) std::array<char, 4096> records{};
  for (;;) {
    const ssize_t length = RetryOnInterrupt(
        [&] { return ::getdents64(reading.Get(), records.data(), records.size()); });
    if (length < 0) {
      return FileError("mkdir", path, errno);
    }
    if (length == 0) {
      return {};
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
      const auto* record = reinterpret_cast<const struct dirent64*>(records.data() + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name == "." || name == ".." || std::ranges::find(ownFiles, name) != ownFiles.end()) {
        continue;
      }
      struct stat entry {};
      if (::fstatat(dir.Get(), record->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed since it was read: it holds nothing.
        if (errno == ENOENT) {
          continue;
        }
        return FileError("mkdir", path, errno);
      }
      if (static_cast<Id>(entry.st_uid) == uid) {
        continue;
      }
      // The file system's own, made with it: the directory is a mount point.
      if (name == "lost+found" && S_ISDIR(entry.st_mode)) {
        struct stat parent {};
        if (::fstatat(dir.Get(), "..", &parent, AT_SYMLINK_NOFOLLOW) != 0) {
          return FileError("mkdir", path, errno);
        }
        if (parent.st_dev != info.st_dev) {
          continue;
        }
      }
      return FileError("mkdir", path, std::string_view("holds files of another user"));
    }
  }
}

}  // namespace

Result<> HandOverDirectory(const std::string& path, std::span<const std::string_view> ownFiles,
                           Id uid, Id gid, const SharedGroup* shared) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return FileError("chown", path, errno);
  }
  const File dir(fd);
  struct stat info {};
  if (::fstat(dir.Get(), &info) != 0) {
    return FileError("chown", path, errno);
  }
  if (shared != nullptr && !shared->Made && (info.st_mode & S_ISGID) == 0 && !shared->UserInGroup) {
    return FileError("mkdir", path,
                     "not set-group-ID, and " + std::string(shared->User) + " is not in group " +
                         std::string(shared->Group) +
                         ", so the logs made in it could not get the group");
  }
  // The user's own directory is theirs already, with all it holds.
  if (static_cast<Id>(info.st_uid) != uid) {
    RETURN_IF_ERROR(HoldsOnlyOwn(dir, info, path, ownFiles, uid));
  }
  if (RetryOnInterrupt([&] {
        return ::fchownat(dir.Get(), "", static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                          AT_EMPTY_PATH);
      }) != 0) {
    return FileError("chown", path, errno);
  }
  if (shared != nullptr && shared->Made) {
    // An O_PATH descriptor takes no fchmod: the directory is opened again
    // through it.
    const File opened(RetryOnInterrupt(
        [&] { return ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!opened.IsOpen() || ::fchmod(opened.Get(), 02750) != 0) {
      return FileError("chmod", path, errno);
    }
  }
  return {};
}

Result<Way> CheckDirectoryPath(const std::string& path, const User& service, const User& starter) {
  return Walk(service, starter).Run(path);
}

}  // namespace svcstart::platform
