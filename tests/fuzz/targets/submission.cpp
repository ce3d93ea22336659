// The results server's submission validator, with the body from the fuzzer.
// It never crashes; it accepts only what the strict report reader accepts,
// and an accepted report can be written again (its numbers are finite and
// its strings within the limits); a refusal is 400 or 422 with a reason.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "validate.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Verdict v = validateSubmission(body);
  if (v.Status == 0) {
    auto strict = decodeReport(body);
    FUZZ_CHECK(!strict.err,
               "accepted, but the strict reader refuses: " + strict.err.message() + "\n" + fuzz::quoted(body));
    FUZZ_CHECK(v.Decoded.Name == "torvane", fuzz::quoted(body));
    auto again = encodeReport(v.Decoded, JsonStyle::Compact);
    FUZZ_CHECK(!again.err, "accepted, but not writable: " + again.err.message());
    FUZZ_CHECK(v.Decoded.Platform.Hostname.size() <= kMaxStringBytes, fuzz::quoted(body));
    FUZZ_CHECK(v.Decoded.Warnings.size() <= kMaxArrayItems, fuzz::quoted(body));
  } else {
    FUZZ_CHECK(v.Status == 400 || v.Status == 422, std::to_string(v.Status));
    FUZZ_CHECK(!v.Error.empty(), fuzz::quoted(body));
  }
  return 0;
}
