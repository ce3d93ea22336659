/*
 * Turns text into one JSON object and copies single members out of it with type checks. A caller
 * parses first, then calls readStrict for each key, where the type of dst picks the overload and
 * so the accepted JSON type. Failures come back as Error values, and dst is written only after its
 * checks pass.
 */
#include "json.hpp"

#include <limits>

using nlohmann::json;

namespace {

Error typeError(const char* key, const json& v, const char* want) {
  return Error(std::string("json: cannot read ") + v.type_name() + " into field \"" + key + "\" of type " + want);
}

}  // namespace

Result<json> parseOneObject(std::string_view text) {
  Result<json> r;
  try {
    r.value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    r.value = json();
    r.err = Error(e.what());
    return r;
  }
  if (!r.value.is_object()) {
    r.err = Error(std::string("json: expected an object, got ") + r.value.type_name());
    // Cleared only after the message has read the type name from it.
    r.value = json();
  }
  return r;
}

Error readStrict(const json& obj, const char* key, bool& dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return typeError(key, *it, "bool");
  dst = it->get<bool>();
  return {};
}

Error readStrict(const json& obj, const char* key, int64_t& dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // The parser stores non-negative integers as unsigned, so 8 takes this branch and -8 the one
  // below.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // 9223372036854775808 is one past the int64 maximum and would turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(key, *it, "int64");
    dst = static_cast<int64_t>(u);
    return {};
  }
  if (!it->is_number_integer()) return typeError(key, *it, "int64");
  dst = it->get<int64_t>();
  return {};
}

Error readStrict(const json& obj, const char* key, uint64_t& dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // Refuses negative numbers too, which are stored as signed.
  if (!it->is_number_unsigned()) return typeError(key, *it, "uint64");
  dst = it->get<uint64_t>();
  return {};
}

Error readStrict(const json& obj, const char* key, double& dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // Integers are accepted here, so 8 reads as 8.0.
  if (!it->is_number()) return typeError(key, *it, "float64");
  dst = it->get<double>();
  return {};
}

Error readStrict(const json& obj, const char* key, std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return typeError(key, *it, "string");
  dst = it->get<std::string>();
  return {};
}
