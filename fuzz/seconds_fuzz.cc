// libFuzzer target for entry::svcrun::ParseSeconds (svcrun's --timeout):
// the input is the text; the result must be the reference's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "svcrun/texts.h"
#include "texts_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = entry::svcrun::ParseSeconds(text);
  const std::optional<long long> got =
      parsed ? std::optional<long long>(parsed->count()) : std::nullopt;
  const std::optional<long long> want = reference::Seconds(text);
  if (got != want) {
    reference::Mismatch("ParseSeconds differs", text, reference::Show(got), reference::Show(want));
  }
  return 0;
}
