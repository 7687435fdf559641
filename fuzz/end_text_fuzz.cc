// libFuzzer target for the readers of svcrun/end_text.h (the record of an
// end, which the service user can write, and the watcher's report and
// answers on its control socket): the input is the text; whatever a reader
// takes must be what its writer writes for the result, byte for byte, so
// that no two texts can say one thing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "svcrun/end_text.h"
#include "texts_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto digits = entry::svcrun::ParseDigits(text, 18); digits.has_value()) {
    if (std::to_string(*digits) != text) {
      reference::Mismatch("ParseDigits took another text", text, std::to_string(*digits),
                          std::string(text));
    }
  }
  if (const auto record = entry::svcrun::ParseRecord(text); record.has_value()) {
    if (const std::string back = entry::svcrun::RecordText(*record); back != text) {
      reference::Mismatch("ParseRecord took another text", text, back, std::string(text));
    }
  }
  if (const auto report = entry::svcrun::ParseReport(text); report.has_value()) {
    // A report that ends at ready= is the one with noted=0.
    if (const std::string back = entry::svcrun::ReportText(*report);
        back != text && back != std::string(text) + " noted=0") {
      reference::Mismatch("ParseReport took another text", text, back, std::string(text));
    }
  }
  if (const auto answer = entry::svcrun::ParseAnswer(text); answer.has_value()) {
    const std::string_view words = text.substr(0, text.size() - 1);
    const std::string back = std::to_string(answer->Code) +
                             (words.find(' ') == std::string_view::npos ? "" : " ") + answer->Text +
                             "\n";
    if (back != text) {
      reference::Mismatch("ParseAnswer took another text", text, back, std::string(text));
    }
  }
  return 0;
}
