// SPDX-License-Identifier: Apache-2.0
// An AI helper's standard output through the strict reader. Whatever it
// accepts must survive a round trip through the writer unchanged, and the
// reader must agree with nlohmann about what is a single JSON object.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"

namespace {

std::string encoded(const AIResult& ai, JsonStyle style) {
  auto r = encodeAIResult(ai, style);
  FUZZ_CHECK(!r.err, "a decoded AI result cannot be encoded: " + r.err.message());
  return r.value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = decodeAIResult(text);
  if (r.err) {
    FUZZ_CHECK(!r.err.message().empty(), "an error without a message");
    FUZZ_CHECK(encoded(r.value, JsonStyle::Compact) == R"({"available":false})",
               "a failed decode left a filled record: " + encoded(r.value, JsonStyle::Compact));
    // Refused although nlohmann sees one object: only a wrong member type or
    // an out-of-range integer may be the reason.
    const bool oneObject = nlohmann::json::accept(text) && nlohmann::json::parse(text).is_object();
    if (oneObject && text.substr(0, 3) != "\xEF\xBB\xBF") {
      FUZZ_CHECK(r.err.message().find("into field") != std::string::npos ||
                     r.err.message().find("overflows field") != std::string::npos,
                 "a valid object refused with " + fuzz::quoted(r.err.message()) + " for " + fuzz::quoted(text));
    }
    return 0;
  }
  FUZZ_CHECK(parseOneObject(text).err.message().empty(), "decoded although parseOneObject refuses");

  // What the writer makes of the record reads back as the same record.
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Indented}) {
    const std::string first = encoded(r.value, style);
    const auto again = decodeAIResult(first);
    FUZZ_CHECK(!again.err, "the writer's own output is refused: " + again.err.message() + "\n" + first);
    const std::string second = encoded(again.value, style);
    FUZZ_CHECK(first == second, "round trip changed the record:\n" + first + "\n" + second);
    FUZZ_CHECK(again.value.MemoryTotalBytes == r.value.MemoryTotalBytes && again.value.GemmN == r.value.GemmN &&
                   again.value.Gemm.size() == r.value.Gemm.size() && again.value.Available == r.value.Available,
               "round trip changed a number:\n" + first);
    for (size_t i = 0; i < r.value.Gemm.size(); ++i) {
      FUZZ_CHECK(again.value.Gemm[i].TFLOPS == r.value.Gemm[i].TFLOPS &&
                     again.value.Gemm[i].Iterations == r.value.Gemm[i].Iterations,
                 "round trip changed a gemm entry:\n" + first);
    }
    // The reader turned ill-formed UTF-8 into U+FFFD, so every string it
    // produced is well formed and comes back byte for byte.
    for (const std::string* s : {&r.value.Backend, &r.value.Device, &r.value.Notes, &r.value.CUDAVersion}) {
      FUZZ_CHECK(fuzz::validUtf8(*s), "the reader produced ill-formed UTF-8: " + fuzz::quoted(*s));
    }
    FUZZ_CHECK(again.value.Device == r.value.Device && again.value.Notes == r.value.Notes,
               "round trip changed a string:\n" + first);
  }
  return 0;
}
