// SPDX-License-Identifier: Apache-2.0
// The results server's submission validator, with the body from the fuzzer.
// It never crashes; it accepts only what the strict report reader accepts,
// and an accepted report can be written again (its numbers are finite and
// its strings within the limits), its bytes are well-formed UTF-8 and no
// object in it has a key twice, so what is stored is what was decoded, and its
// stored row's figures and spreads are finite; a refusal is 400 or 422 with
// a reason.
#include <cmath>
#include <string>
#include <string_view>

#include "figures.hpp"
#include "fuzz_support.hpp"
#include "json.hpp"
#include "utf8.hpp"
#include "validate.hpp"

namespace {

bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0, bad = 0; i < s.size();) {
    const size_t n = utf8Sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether some object has fewer members than keys were read in it.
bool hasDuplicateKey(std::string_view body) {
  std::vector<size_t> keys;  // per open object
  bool duplicate = false;
  auto seen = [&](int, nlohmann::json::parse_event_t e, nlohmann::json& v) {
    using E = nlohmann::json::parse_event_t;
    if (e == E::object_start) keys.push_back(0);
    if (e == E::key) ++keys.back();
    if (e == E::object_end) {
      duplicate = duplicate || v.size() != keys.back();
      keys.pop_back();
    }
    return true;
  };
  const auto doc = nlohmann::json::parse(body, seen, false);
  return duplicate && !doc.is_discarded();
}

}  // namespace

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
    FUZZ_CHECK(wellFormedUtf8(body), "accepted ill-formed UTF-8: " + fuzz::quoted(body));
    FUZZ_CHECK(!hasDuplicateKey(body), "accepted a key twice: " + fuzz::quoted(body));
    const ReportRow row = summarize(v.Decoded);
    for (size_t i = 0; i < kFigureCount; ++i) {
      FUZZ_CHECK(!row.Figures[i] || std::isfinite(*row.Figures[i]), fuzz::quoted(body));
      FUZZ_CHECK(!row.Spreads[i] || (row.Figures[i] && std::isfinite(*row.Spreads[i])), fuzz::quoted(body));
    }
  } else {
    FUZZ_CHECK(v.Status == 400 || v.Status == 422, std::to_string(v.Status));
    FUZZ_CHECK(!v.Error.empty(), fuzz::quoted(body));
  }
  return 0;
}
