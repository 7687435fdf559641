// The bytes of the channel's messages, apart from the channel: one byte of
// kind, then for an error one byte of the code's kind, four of its value in
// the machine's order, and the text. Reading them takes what another
// process sent, so it takes any bytes; nothing here needs more than the
// standard library (the fuzzer builds it alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svcstart::platform {

// A text longer than this is cut: a message must fit the socket's buffer in
// one piece.
inline constexpr std::size_t longestMessageText = 60000;
// The bytes before an error's text.
inline constexpr std::size_t errorMessageHeader = 6;

// Message is what a message says; Text points into the bytes read.
struct Message {
  enum class Kind { Ready, Error };
  Kind What = Kind::Ready;
  unsigned char CodeKind = 0;
  std::int32_t Value = 0;
  std::string_view Text;
};

// ReadyMessage is the one message of a start that serves.
[[nodiscard]] std::string_view ReadyMessage();

// ComposeError is the message of an error, its text cut to
// longestMessageText.
[[nodiscard]] std::string ComposeError(unsigned char codeKind, std::int32_t value,
                                       std::string_view text);

// ParseMessage is what bytes say: Ready for ReadyMessage() alone, Error for
// a message of ComposeError's shape, nothing for any other bytes.
[[nodiscard]] std::optional<Message> ParseMessage(std::string_view bytes);

}  // namespace svcstart::platform
