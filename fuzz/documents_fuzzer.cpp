// The round-document reader, and its writer as the reader's inverse.
//
// Whatever the reader accepts (and what it kept before a fault) is a record; the writer's
// text of that record must be JSON and must read back, without a fault, into an equal
// record. The one difference the writer makes on purpose: an empty sticky-wild list is
// left out of the text, so it reads back absent.
#include <algorithm>
#include <string>

#include "engine/documents.h"
#include "fuzz/fuzz_support.h"

namespace korvu::fuzz {
namespace {

// The JSON grammar allows any \uXXXX escape, and the reader takes a lone surrogate as
// U+FFFD; the checking parser refuses lone surrogates. Every surrogate escape is turned
// into \uFFFD for it, which keeps a text JSON exactly when it was.
std::string WithoutSurrogateEscapes(std::string_view text) {
  std::string out(text);
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i + 5 < out.size(); ++i) {
    if (out[i] != '\\' || out[i + 1] != 'u') continue;
    const char a = out[i + 2], b = out[i + 3];
    if ((a == 'd' || a == 'D') && std::string_view("89abcdefABCDEF").find(b) != std::string_view::npos &&
        hex(out[i + 4]) && hex(out[i + 5])) {
      out.replace(i + 2, 4, "FFFD");
    }
  }
  return out;
}

void Normalise(engine::CustomData& doc) {
  if (doc.StickyWilds && doc.StickyWilds->empty()) doc.StickyWilds.reset();
}

}  // namespace
}  // namespace korvu::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvu::fuzz::QuietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvu::engine::CustomData;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CustomData doc;
  const std::string fault = doc.UnmarshalJSON(text);
  // The reader never takes a text that is not JSON. (Checked on ASCII texts: the reader
  // passes the bytes of strings through without judging their encoding.)
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c > 0; });
  if (fault.empty() && ascii) {
    KORVU_FUZZ_CHECK(korvu::fuzz::IsJson(korvu::fuzz::WithoutSurrogateEscapes(text)), text);
  }

  const std::string written = doc.MarshalJSON();
  KORVU_FUZZ_CHECK(korvu::fuzz::IsJson(written), written);
  CustomData again;
  const std::string again_fault = again.UnmarshalJSON(written);
  KORVU_FUZZ_CHECK(again_fault.empty(), again_fault + "\n" + written);
  korvu::fuzz::Normalise(doc);
  KORVU_FUZZ_CHECK(again == doc, written);
  // Writing is stable: the record read back writes the same text.
  KORVU_FUZZ_CHECK(again.MarshalJSON() == written, written);
  return 0;
}
