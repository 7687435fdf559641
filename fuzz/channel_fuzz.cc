// libFuzzer target for the channel's messages (svcstart::platform::
// ParseMessage and ComposeError). Any bytes are parsed; what is parsed must
// be exactly what the bytes hold, composing it again must give the same
// bytes, and what does not parse must be of neither shape. The input is also
// read as the parts of an error (a code kind, a value, a text) whose
// composed message must parse back to them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/message.h"

namespace {

using svcstart::platform::ComposeError;
using svcstart::platform::errorMessageHeader;
using svcstart::platform::longestMessageText;
using svcstart::platform::Message;
using svcstart::platform::ParseMessage;
using svcstart::platform::ReadyMessage;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  (void)std::fprintf(stderr, "\n%s\n  input: %zu bytes:", what, input.size());
  for (const unsigned char c : input.substr(0, 64)) {
    (void)std::fprintf(stderr, " %02x", c);
  }
  (void)std::fprintf(stderr, "\n");
  __builtin_trap();
}

void CheckParse(std::string_view bytes) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message.has_value()) {
    if (bytes == ReadyMessage() || (bytes.size() >= errorMessageHeader && bytes[0] == 'E')) {
      Fail("a message of a known shape was not parsed", bytes);
    }
    return;
  }
  if (message->What == Message::Kind::Ready) {
    if (bytes != ReadyMessage()) {
      Fail("bytes other than the ready message were taken for it", bytes);
    }
    return;
  }
  if (bytes.size() < errorMessageHeader || bytes[0] != 'E') {
    Fail("bytes of no error's shape were taken for an error", bytes);
  }
  if (message->Text.data() != bytes.data() + errorMessageHeader ||
      message->Text.size() != bytes.size() - errorMessageHeader) {
    Fail("the text is not the bytes after the header", bytes);
  }
  if (message->Text.size() <= longestMessageText &&
      ComposeError(message->CodeKind, message->Value, message->Text) != bytes) {
    Fail("an error composed again differs from its bytes", bytes);
  }
}

void CheckCompose(std::string_view input) {
  if (input.size() < 5) {
    return;
  }
  const auto codeKind = static_cast<unsigned char>(input[0]);
  std::int32_t value = 0;
  std::memcpy(&value, input.data() + 1, sizeof value);
  const std::string_view text = input.substr(5);
  const std::string composed = ComposeError(codeKind, value, text);
  const std::optional<Message> message = ParseMessage(composed);
  if (!message.has_value() || message->What != Message::Kind::Error ||
      message->CodeKind != codeKind || message->Value != value ||
      message->Text != text.substr(0, longestMessageText)) {
    Fail("a composed error does not parse back to its parts", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckParse(in);
  CheckCompose(in);
  return 0;
}
