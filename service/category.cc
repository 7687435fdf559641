// The error category of the library's own failures. It lies apart from the
// rest, so that a program that never asks an Error for its code links no
// error category, and so nothing of the C++ runtime's.
#include <string>
#include <system_error>

#include "svcstart/svcstart.h"

namespace svcstart {

namespace {

class LibraryCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "svcstart"; }

  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::UnknownUser:
        return "unknown user";
      case Errc::UnknownGroup:
        return "unknown group";
      case Errc::UnsafeLayout:
        return "unsafe layout";
      case Errc::NulByte:
        return "string holds a NUL byte";
      case Errc::InvalidConfig:
        return "invalid configuration";
      case Errc::AlreadyRunning:
        return "already running";
      case Errc::NotReadyInTime:
        return "not ready in time";
      case Errc::EndedBeforeReady:
        return "ended before it was ready";
      case Errc::NotRunning:
        return "not running";
      case Errc::HolderUnnamed:
        return "the pid file's holder cannot be named here";
      case Errc::StillRunning:
        return "still running";
      case Errc::HolderUnknown:
        return "the pid file's lock names no process";
      case Errc::ForeignLock:
        return "the pid file is locked, not by the service";
    }
    return "svcstart error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& Category() noexcept {
  static const LibraryCategory category;
  return category;
}

}  // namespace svcstart
