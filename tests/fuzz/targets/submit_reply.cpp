// SPDX-License-Identifier: Apache-2.0
// The results server's reply through the lenient reader. It never fails; on
// a body that nlohmann reads, its three fields must be what a plain walk over
// the top-level members gives: the last string member whose key matches
// without regard to letter case.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "json.hpp"

namespace {

using nlohmann::json;

bool sameKeyFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Top-level members whose value is a string, in document order; duplicates
// kept. Nothing when the document is not an object.
std::vector<std::pair<std::string, std::string>> topLevelStrings(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  bool object = false;
  std::string key;
  const json whole = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth == 0 && ev == json::parse_event_t::object_start) object = true;
    if (object && depth == 1 && ev == json::parse_event_t::key) key = parsed.get<std::string>();
    if (object && depth == 1 && ev == json::parse_event_t::value && parsed.is_string())
      out.emplace_back(key, parsed.get<std::string>());
    return true;
  });
  (void)whole;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const SubmitResponse got = decodeSubmitResponse(body);
  for (const std::string* s : {&got.Slug, &got.URL, &got.Error, &got.DeleteToken})
    FUZZ_CHECK(fuzz::validUtf8(*s), "ill-formed UTF-8 in a reply field: " + fuzz::quoted(*s));

  bool ascii = true;
  for (unsigned char c : body) ascii = ascii && c < 0x80;
  SubmitResponse want;
  if (json::accept(body)) {
    if (body.substr(0, 3) != "\xEF\xBB\xBF") {
      for (const auto& [key, value] : topLevelStrings(body)) {
        if (sameKeyFolded(key, "slug")) want.Slug = value;
        if (sameKeyFolded(key, "url")) want.URL = value;
        if (sameKeyFolded(key, "error")) want.Error = value;
        if (sameKeyFolded(key, "delete_token")) want.DeleteToken = value;
      }
    }
  } else if (!ascii) {
    return 0;  // ill-formed UTF-8 is repaired first, so the body may still be read
  }
  FUZZ_CHECK(
      got.Slug == want.Slug && got.URL == want.URL && got.Error == want.Error && got.DeleteToken == want.DeleteToken,
      "reply " + fuzz::quoted(body) + " gave slug " + fuzz::quoted(got.Slug) + " url " + fuzz::quoted(got.URL) +
          " error " + fuzz::quoted(got.Error) + "; expected " + fuzz::quoted(want.Slug) + " " + fuzz::quoted(want.URL) +
          " " + fuzz::quoted(want.Error) + " delete token " + fuzz::quoted(got.DeleteToken) + " vs " +
          fuzz::quoted(want.DeleteToken));
  return 0;
}
