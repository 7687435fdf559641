/*
 * Turns errno values, library codes and durations into finished message text, wrapped as
 * unexpected values that a failing function can return directly. Errors made from an errno get
 * their wording from SystemText and keep the number beside it as their code.
 */
#include "platform/error.h"

#include <string.h>

namespace svcstart::platform {

std::string SystemText(int errnum) {
  // The description is never translated, so messages read the same in every locale; an unknown
  // number gives null and becomes "errno N".
  const char* description = ::strerrordesc_np(errnum);
  std::string text = description != nullptr ? description : "errno " + std::to_string(errnum);
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (text.size() >= 2 && isUpper(text[0]) && isLower(text[1])) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SecondsText(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (const auto part = duration.count() % 1000; part != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves part 50, "1050" becomes "050", then
    // "05", giving "1.05 s".
    std::string fraction = std::to_string(1000 + part).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

std::unexpected<Error> SystemError(int errnum) {
  return std::unexpected(ErrorAccess::System(SystemText(errnum), errnum));
}

std::unexpected<Error> LibraryError(std::string message, Errc code) {
  return std::unexpected(ErrorAccess::Library(std::move(message), code));
}

std::unexpected<Error> FileError(std::string_view operation, std::string_view path,
                                 std::string_view text) {
  std::string message;
  message.reserve(operation.size() + path.size() + text.size() + 3);
  message.append(operation).append(" ").append(path).append(": ").append(text);
  return std::unexpected(Error(std::move(message)));
}

std::unexpected<Error> FileError(std::string_view operation, std::string_view path, int errnum) {
  // The text overload composes the message without a code, so the error is rebuilt here to carry
  // errnum.
  auto error = FileError(operation, path, SystemText(errnum));
  return std::unexpected(ErrorAccess::System(std::move(error).error().Message(), errnum));
}

}  // namespace svcstart::platform
