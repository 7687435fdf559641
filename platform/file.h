// File is the one owner of an open descriptor: move-only, -1 when empty,
// closed exactly once. Close clears the number before it calls close, so a
// failed close is never repeated on a number that may already be reused.
#pragma once

namespace svcstart::platform {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd(other.Release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      fd = other.Release();
    }
    return *this;
  }
  ~File() { Close(); }

  [[nodiscard]] int Get() const { return fd; }
  [[nodiscard]] bool IsOpen() const { return fd >= 0; }

  // Release gives up ownership without closing and returns the number.
  [[nodiscard]] int Release() {
    const int released = fd;
    fd = -1;
    return released;
  }

  // Close closes the descriptor if one is held; its result is not looked at.
  void Close();

 private:
  int fd = -1;
};

}  // namespace svcstart::platform
