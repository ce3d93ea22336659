#include "validate.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "json.hpp"

namespace {

using nlohmann::json;

// Deepest nesting of arrays and objects, looked at before parsing so that a
// hostile body never reaches a recursive walk. Brackets inside strings do
// not count.
size_t nestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string keyIn(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// The first value that breaks a limit, as an error naming its key; depth is
// bounded by the prescan.
std::string checkLimits(const json& v, const std::string& where) {
  switch (v.type()) {
    case json::value_t::object:
      for (const auto& [k, item] : v.items()) {
        if (k.size() > kMaxStringBytes) return "a key in \"" + where + "\" is longer than 4096 bytes";
        if (auto e = checkLimits(item, keyIn(where, k)); !e.empty()) return e;
      }
      return {};
    case json::value_t::array:
      if (v.size() > kMaxArrayItems) return "key \"" + where + "\": array of more than 1000 items";
      for (size_t i = 0; i < v.size(); ++i)
        if (auto e = checkLimits(v[i], where + "[" + std::to_string(i) + "]"); !e.empty()) return e;
      return {};
    case json::value_t::string:
      if (v.get_ref<const std::string&>().size() > kMaxStringBytes)
        return "key \"" + where + "\": string longer than 4096 bytes";
      return {};
    case json::value_t::number_integer:
      if (v.get<int64_t>() < 0) return "key \"" + where + "\": negative number";
      return {};
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return "key \"" + where + "\": number is not finite";
      if (d < 0) return "key \"" + where + "\": negative number";
      return {};
    }
    default:
      return {};
  }
}

// "json: cannot read ..." -> "cannot read ...": the reply is about the body.
std::string plain(const std::string& msg) { return msg.rfind("json: ", 0) == 0 ? msg.substr(6) : msg; }

}  // namespace

Verdict validateSubmission(std::string_view body) {
  Verdict v;
  auto fail = [&](int status, std::string msg) {
    v.Status = status;
    v.Error = std::move(msg);
    return std::move(v);
  };
  if (nestingDepth(body) > kMaxDepth) return fail(400, "body is nested deeper than 64 levels");
  json doc;
  {
    auto parsed = parseOneObject(body);
    if (parsed.err) {
      // JSON that is not an object (an array, a number) is 422, the rest 400.
      const std::string& m = parsed.err.message();
      if (m.rfind("json: expected an object", 0) == 0) return fail(422, "body is not a JSON object");
      return fail(400, "body is not valid JSON: " + plain(m));
    }
    doc = std::move(parsed.value);
  }
  const auto name = doc.find("name");
  if (name == doc.end()) return fail(422, "missing key \"name\"");
  if (!name->is_string() || name->get_ref<const std::string&>() != "torvane")
    return fail(422, "key \"name\": must be \"torvane\"");
  if (Error e = checkReportComplete(doc)) return fail(422, plain(e.message()));
  auto decoded = readReport(doc);
  if (decoded.err) return fail(422, plain(decoded.err.message()));
  if (auto e = checkLimits(doc, ""); !e.empty()) return fail(422, e);
  v.Decoded = std::move(decoded.value);
  return v;
}
