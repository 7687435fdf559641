// The full-write loop, kept apart from the system call so that a test can
// hand it a writer that stores a few bytes at a time, nothing, or fails.
#pragma once

#include <cerrno>
#include <string_view>

#include "platform/error.h"
#include "platform/retry.h"

namespace svcstart::platform {

// WriteAllWith is the loop under WriteAllToDescriptor and WriteAllToFile,
// with the write call given: it calls write(fd, data, size) until every byte
// is stored. write is repeated after EINTR; a call that stores nothing
// without an error gives "unexpected EOF", any other failure the system text.
template <typename WriteCall>
Result<> WriteAllWith(WriteCall&& write, int fd, std::string_view data) {
  while (!data.empty()) {
    const auto written = RetryOnInterrupt([&] { return write(fd, data.data(), data.size()); });
    if (written < 0) {
      return SystemError(errno);
    }
    if (written == 0) {
      return std::unexpected(Error("unexpected EOF"));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace svcstart::platform
