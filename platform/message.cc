/*
 * Packs an error into a flat byte string and unpacks it again, with a lone kind byte standing for
 * readiness; both directions rely on the same six-byte header layout.
 */
#include "platform/message.h"

#include <cstring>

namespace svcstart::platform {

namespace {

constexpr char readyKind = 'R';
constexpr char errorKind = 'E';

}  // namespace

std::string_view ReadyMessage() { return {&readyKind, 1}; }

std::string ComposeError(unsigned char codeKind, std::int32_t value, std::string_view text) {
  text = text.substr(0, longestMessageText);
  std::string message(errorMessageHeader, '\0');
  message[0] = errorKind;
  message[1] = static_cast<char>(codeKind);
  std::memcpy(message.data() + 2, &value, sizeof value);
  message.append(text);
  return message;
}

std::optional<Message> ParseMessage(std::string_view bytes) {
  if (bytes == ReadyMessage()) {
    return Message{};
  }
  // Six bytes are 1 + 1 + 4, so this check keeps the reads below in range; exactly six bytes make
  // an error with empty text.
  if (bytes.size() < errorMessageHeader || bytes[0] != errorKind) {
    return std::nullopt;
  }
  Message message;
  message.What = Message::Kind::Error;
  message.CodeKind = static_cast<unsigned char>(bytes[1]);
  std::memcpy(&message.Value, bytes.data() + 2, sizeof message.Value);
  message.Text = bytes.substr(errorMessageHeader);
  return message;
}

}  // namespace svcstart::platform
