// SPDX-License-Identifier: Apache-2.0
// A helper's output through parseOneObject, then every member through each
// typed readStrict: it must accept exactly the JSON types it promises, and a
// refusal or a missing key must leave the destination untouched.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"

namespace {

using nlohmann::json;

std::string shown(const json& obj, const std::string& key) {
  const auto it = obj.find(key);
  return it == obj.end() ? "<absent>" : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
void check(const json& obj, const std::string& key, bool acceptable, T sentinel) {
  T dst = sentinel;
  const Error e = readStrict(obj, key.c_str(), dst);
  FUZZ_CHECK(!e == acceptable, "readStrict of " + fuzz::quoted(key) + " gave " +
                                   (e ? fuzz::quoted(e.message()) : std::string("no error")) + " for the value " +
                                   shown(obj, key));
  if (e) FUZZ_CHECK(dst == sentinel, "a refused value was stored for " + fuzz::quoted(key));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = parseOneObject(text);
  if (r.err) {
    FUZZ_CHECK(r.value.is_null(), "a refused document left a value");
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (!bom && json::accept(text)) {
      FUZZ_CHECK(!json::parse(text).is_object(), "nlohmann reads one object that parseOneObject refuses: " +
                                                     r.err.message() + " for " + fuzz::quoted(text));
    }
    return 0;
  }
  FUZZ_CHECK(r.value.is_object(), "parseOneObject returned a non-object");

  size_t members = 0;
  for (const auto& [key, v] : r.value.items()) {
    if (++members > 64) break;
    // Keys that a C string cannot carry are out of readStrict's reach.
    if (key.find('\0') != std::string::npos) continue;
    const bool fitsInt64 =
        v.is_number_integer() &&
        (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    check<bool>(r.value, key, v.is_boolean(), true);
    check<int64_t>(r.value, key, fitsInt64, -7);
    check<uint64_t>(r.value, key, v.is_number_unsigned(), 7);
    check<double>(r.value, key, v.is_number(), -0.5);
    check<std::string>(r.value, key, v.is_string(), "sentinel");
    if (v.is_number_integer()) {
      int64_t i = 0;
      if (!readStrict(r.value, key.c_str(), i)) FUZZ_CHECK(json(i) == v, "int64 read changed " + v.dump());
    }
  }
  // A key that is absent: no error, nothing stored.
  std::string absent =
      "\x01"
      "absent";
  while (r.value.contains(absent)) absent += 'x';
  check<std::string>(r.value, absent, true, "sentinel");
  std::string s = "sentinel";
  (void)readStrict(r.value, absent.c_str(), s);
  FUZZ_CHECK(s == "sentinel", "a missing key changed the destination");
  return 0;
}
