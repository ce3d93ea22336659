// SPDX-License-Identifier: Apache-2.0
#include "validate.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "json.hpp"
#include "utf8.hpp"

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

// The key paths the report reader reads; nothing else is kept of a body.
const std::unordered_set<std::string>& readPaths() {
  static const std::unordered_set<std::string> paths = [] {
    const auto v = reportKeyPaths();
    return std::unordered_set<std::string>(v.begin(), v.end());
  }();
  return paths;
}

// Parses the body once and checks each value as it arrives: a key twice in
// one object, the limits, negative and non-finite numbers. It stops at the
// first fault and builds that fault's key path only then. The document it
// builds holds only what the report reader reads (a key it does not know
// is checked, then dropped), so that unknown content, however shaped, costs
// no more than reading its bytes.
class CheckingParser {
 public:
  // Without strict, a key twice and the bytes of all keys are let through,
  // for bodies stored before those rules.
  CheckingParser(json& root, bool strict) : dom_(root), strict_(strict) {}
  const std::string& fault() const { return fault_; }

  bool null() { return element() ? dom_.null() : true; }
  bool boolean(bool v) { return element() ? dom_.boolean(v) : true; }
  bool number_integer(json::number_integer_t v) {
    const bool keep = element();
    if (v < 0) return fail("key \"" + path() + "\": negative number");
    return keep ? dom_.number_integer(v) : true;
  }
  bool number_unsigned(json::number_unsigned_t v) { return element() ? dom_.number_unsigned(v) : true; }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    const bool keep = element();
    if (!std::isfinite(v)) return fail("key \"" + path() + "\": number is not finite");
    if (v < 0) return fail("key \"" + path() + "\": negative number");
    return keep ? dom_.number_float(v, s) : true;
  }
  bool string(json::string_t& v) {
    const bool keep = element();
    if (v.size() > kMaxStringBytes) return fail("key \"" + path() + "\": string longer than 4096 bytes");
    return keep ? dom_.string(v) : true;
  }
  bool binary(json::binary_t& v) { return element() ? dom_.binary(v) : true; }
  bool start_object(std::size_t n) { return open(false, n); }
  bool key(json::string_t& k) {
    Open& o = open_.back();
    if (k.size() > kMaxStringBytes) return fail("a key in \"" + path(true) + "\" is longer than 4096 bytes");
    keyBytes_ += k.size();
    if (strict_ && keyBytes_ > kMaxKeyBytes)
      return fail("keys add up to more than " + std::to_string(kMaxKeyBytes) + " bytes");
    if (strict_ && !o.Keys.insert(k).second) return fail("duplicate key \"" + keyIn(path(true), k) + "\"");
    o.Key = k;
    o.NextKept = o.Kept && readPaths().count(keyIn(o.Known, k));
    return o.NextKept ? dom_.key(k) : true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t n) { return open(true, n); }
  bool end_array() {
    if (open_.back().Items > kMaxArrayItems) return fail("key \"" + path(true) + "\": array of more than 1000 items");
    return close();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);  // throws, as json::parse does
  }

 private:
  struct Open {
    bool Array = false;
    bool Kept = false;      // in the document
    std::string Known;      // its key path as the reader spells it, when kept
    bool NextKept = false;  // whether the value being read is kept
    size_t Items = 0;       // so far, in an array
    std::string Key;        // the latest, in an object
    std::unordered_set<std::string> Keys;
  };

  static std::string keyIn(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
  }
  // Counts a value that begins as an item of the innermost array; whether
  // the document keeps it.
  bool element() {
    if (open_.empty()) return true;
    Open& o = open_.back();
    if (o.Array) ++o.Items;
    return o.NextKept;
  }
  bool open(bool array, std::size_t n) {
    const bool keep = element();
    Open& o = open_.emplace_back();
    o.Array = array;
    o.Kept = keep;
    if (!keep) return true;
    if (open_.size() > 1) {
      const Open& parent = open_[open_.size() - 2];
      o.Known = parent.Array ? parent.Known + "[]" : keyIn(parent.Known, parent.Key);
    }
    o.NextKept = array && readPaths().count(o.Known + "[]");
    return array ? dom_.start_array(n) : dom_.start_object(n);
  }
  bool close() {
    const bool kept = open_.back().Kept, array = open_.back().Array;
    open_.pop_back();
    if (!kept) return true;
    return array ? dom_.end_array() : dom_.end_object();
  }
  bool fail(std::string message) {
    fault_ = std::move(message);
    return false;
  }
  // "cpu.notes", "warnings[3]": where the value being read sits; with
  // ofInnermost, the innermost container itself (an array's own key, an
  // object whose key is at fault).
  std::string path(bool ofInnermost = false) const {
    std::string p;
    const size_t n = open_.size() - (ofInnermost && !open_.empty());
    for (size_t i = 0; i < n; ++i) {
      const Open& o = open_[i];
      if (o.Array) {
        p += '[';
        p += std::to_string(o.Items - 1);
        p += ']';
      } else {
        p = keyIn(p, o.Key);
      }
    }
    return p;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  bool strict_;
  std::vector<Open> open_;
  size_t keyBytes_ = 0;
  std::string fault_;
};

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string parseMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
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
  // nlohmann skips a byte order mark; a body that starts with one has
  // something before its value.
  if (body.substr(0, 3) == "\xEF\xBB\xBF")
    return fail(400, "body is not valid JSON: invalid character before the object (byte order mark)");
  if (const size_t at = illFormedAt(body); at != std::string_view::npos)
    return fail(400, "body is not valid UTF-8: ill-formed byte at offset " + std::to_string(at));
  if (nestingDepth(body) > kMaxDepth) return fail(400, "body is nested deeper than 64 levels");
  json doc;
  try {
    CheckingParser parser(doc, true);
    if (!json::sax_parse(body, &parser)) return fail(422, parser.fault());
  } catch (const json::exception& e) {
    return fail(400, "body is not valid JSON: " + parseMessage(e.what()));
  }
  if (!doc.is_object()) return fail(422, "body is not a JSON object");
  const auto name = doc.find("name");
  if (name == doc.end()) return fail(422, "missing key \"name\"");
  if (!name->is_string() || name->get_ref<const std::string&>() != "torvane")
    return fail(422, "key \"name\": must be \"torvane\"");
  if (Error e = checkReportComplete(doc)) return fail(422, plain(e.message()));
  auto decoded = readReport(doc);
  if (decoded.err) return fail(422, plain(decoded.err.message()));
  v.Decoded = std::move(decoded.value);
  return v;
}

Result<Report> readStoredReport(std::string_view body) {
  if (illFormedAt(body) != std::string_view::npos) return decodeReport(body);
  Result<Report> r;
  json doc;
  try {
    CheckingParser parser(doc, false);
    if (!json::sax_parse(body, &parser)) r.err = Error(parser.fault());
  } catch (const json::exception& e) {
    r.err = Error(parseMessage(e.what()));
  }
  if (r.err) return r;
  if (!doc.is_object()) {
    r.err = Error("not a JSON object");
    return r;
  }
  return readReport(doc);
}
