// libFuzzer target for the readers of /proc text in svcrun/texts.h: the
// input's first byte picks ParentIn (even: a /proc/PID/stat line, whose
// comm a process chooses) or SizeIn (odd: a /proc/sys number), the rest is
// the text; the result must be the reference's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "svcrun/texts.h"
#include "texts_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto parent = entry::svcrun::ParentIn(text);
    const std::optional<long long> got = parent ? std::optional<long long>(*parent) : std::nullopt;
    const std::optional<long long> want = reference::Parent(text);
    if (got != want) {
      reference::Mismatch("ParentIn differs", text, reference::Show(got), reference::Show(want));
    }
  } else {
    const auto read = entry::svcrun::SizeIn(text);
    const std::optional<long long> got = read ? std::optional<long long>(*read) : std::nullopt;
    const std::optional<long long> want = reference::Size(text);
    if (got != want) {
      reference::Mismatch("SizeIn differs", text, reference::Show(got), reference::Show(want));
    }
  }
  return 0;
}
