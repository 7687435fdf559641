// Failures as values. Every fallible operation returns Result<T>: either the
// value or one Error carrying the finished message text. The text is built
// where the failure happens, with errno captured at the call, so callers pass
// errors up unchanged and never rebuild or re-read anything.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "svcstart/svcstart.h"

namespace svcstart {

// ErrorAccess builds and reads an Error's code as an int and a kind, never
// through std::error_code: the launcher links no error category.
struct ErrorAccess {
  enum class Kind : unsigned char { None, System, Library };

  [[nodiscard]] static Error System(std::string message, int errnum) {
    Error error(std::move(message));
    error.kind = Error::Kind::System;
    error.value = errnum;
    return error;
  }
  [[nodiscard]] static Error Library(std::string message, Errc code) {
    Error error(std::move(message));
    error.kind = Error::Kind::Library;
    error.value = static_cast<int>(code);
    return error;
  }
  // KindOf is the error's kind; a code of a caller's own category counts as
  // none.
  [[nodiscard]] static Kind KindOf(const Error& error) {
    switch (error.kind) {
      case Error::Kind::System:
        return Kind::System;
      case Error::Kind::Library:
        return Kind::Library;
      default:
        return Kind::None;
    }
  }
  [[nodiscard]] static int ValueOf(const Error& error) { return error.value; }
  // Is tells whether error is the library's code.
  [[nodiscard]] static bool Is(const Error& error, Errc code) {
    return error.kind == Error::Kind::Library && error.value == static_cast<int>(code);
  }
};

}  // namespace svcstart

namespace svcstart::platform {

// Error holds the message text a user reads after "Err: ". It is the public
// svcstart::Error, so a Result<> is what the public calls return as it is.
using Error = svcstart::Error;

template <typename T = void>
using Result = std::expected<T, Error>;

// SystemText returns the C library's text for errnum with its first letter
// lowercased when the second letter is lowercase: "operation not permitted",
// "not a directory".
[[nodiscard]] std::string SystemText(int errnum);

// SystemError is an error whose message is the system's text alone, with
// errnum as its code.
[[nodiscard]] std::unexpected<Error> SystemError(int errnum);

// LibraryError is message with the library's code.
[[nodiscard]] std::unexpected<Error> LibraryError(std::string message, Errc code);

// SecondsText is a duration as a message gives it, in seconds without
// trailing zeros: "60 s", "1.5 s", "0.25 s".
[[nodiscard]] std::string SecondsText(std::chrono::milliseconds duration);

// FileError is "<operation> <path>: <system text>", with errnum as its
// code; given a text instead, it has no code.
[[nodiscard]] std::unexpected<Error> FileError(std::string_view operation, std::string_view path,
                                               int errnum);
[[nodiscard]] std::unexpected<Error> FileError(std::string_view operation, std::string_view path,
                                               std::string_view text);

}  // namespace svcstart::platform

// RETURN_IF_ERROR(expr) returns the error of a Result<> from the enclosing
// function, unchanged; on success it does nothing.
#define RETURN_IF_ERROR(expr)                                    \
  do {                                                           \
    if (auto resultOfStep = (expr); !resultOfStep.has_value()) { \
      return std::unexpected(std::move(resultOfStep).error());   \
    }                                                            \
  } while (false)

#define PLATFORM_CONCAT_INNER(a, b) a##b
#define PLATFORM_CONCAT(a, b) PLATFORM_CONCAT_INNER(a, b)

// ASSIGN_OR_RETURN(decl, expr) declares decl from the value of a Result<T>,
// or returns its error from the enclosing function.
#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL(PLATFORM_CONCAT(resultOfStep, __COUNTER__), decl, expr)
// tmp is a fresh name and decl a declaration: neither can be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)      \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) {                           \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  decl = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
