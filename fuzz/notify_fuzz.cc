// libFuzzer target for entry::svcrun::SaysReady (a readiness datagram's
// text, from any process that can reach the socket): it must hold exactly
// when one of the reference's lines is "READY=1".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "svcrun/texts.h"
#include "texts_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  bool want = false;
  for (const std::string& line : reference::Lines(message)) {
    want = want || line == "READY=1";
  }
  if (entry::svcrun::SaysReady(message) != want) {
    reference::Mismatch("SaysReady differs", message, want ? "false" : "true",
                        want ? "true" : "false");
  }
  return 0;
}
