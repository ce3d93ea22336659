// SPDX-License-Identifier: Apache-2.0
// Readers: strict for the helpers' output (a wrong type is an error), lenient
// for the results server's reply (nothing is an error). Both map members
// through the field tables in json_internal.hpp.
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "json.hpp"
#include "json_internal.hpp"
#include "utf8.hpp"

using nlohmann::json;

namespace {

using jsonimpl::Fields;
using jsonimpl::IsOptional;
using jsonimpl::IsVector;
using jsonimpl::JsonRecord;

// Input as the parser should see it: each ill-formed UTF-8 sequence becomes
// U+FFFD, so that one stray byte in a device name does not make a helper's
// whole output unreadable. Outside strings the result is still invalid JSON.
std::string validUtf8(std::string_view text) {
  std::string out;
  // Only a starting size: a replaced byte grows to three, so a text with ill-formed input can
  // outgrow this and reallocate.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 0;
    // A zero length marks an ill-formed sequence, and bad then says how many bytes to skip, so the
    // index moves by one or the other.
    const size_t len = utf8Sequence(text, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// nlohmann accepts a leading byte order mark; a document that starts with
// one has something before its value, which these readers refuse.
bool startsWithBom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

// "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ...".
std::string parseMessage(const std::string& what) {
  std::string_view m = what;
  if (!m.empty() && m.front() == '[') {
    const size_t end = m.find("] ");
    // Without a closing "] " the message is kept whole. Otherwise both of those characters go too,
    // leaving no space at the front.
    if (end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return "json: " + std::string(m);
}

// The path in where is built up by the callers, so a string found at "a.b[2]" for a bool gives:
// json: cannot read string into field "a.b[2]" of type bool.
Error typeError(const std::string& where, const json& v, const char* want) {
  return Error(std::string("json: cannot read ") + v.type_name() + " into field \"" + where + "\" of type " + want);
}

Error readValue(const json& v, const std::string& where, bool& dst) {
  // No conversion from 0, 1 or "true". As in the other scalar overloads, dst is written only once
  // the value has been accepted.
  if (!v.is_boolean()) return typeError(where, v, "bool");
  dst = v.get<bool>();
  return {};
}

Error readValue(const json& v, const std::string& where, int64_t& dst) {
  // The parser stores a non-negative integer literal as unsigned, so ordinary positive values
  // arrive here and need the upper bound checked before the cast. 9223372036854775807 passes, and
  // 9223372036854775808 is reported as an overflow.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("json: number " + v.dump() + " overflows field \"" + where + "\" of type int64");
    }
    dst = static_cast<int64_t>(u);
    return {};
  }
  // From parsed text, what still passes here is an integer written with a minus sign. 1.0 and 1e3
  // are stored as floating point and refused, even though their values are whole.
  if (!v.is_number_integer()) return typeError(where, v, "int64");
  dst = v.get<int64_t>();
  return {};
}

Error readValue(const json& v, const std::string& where, uint64_t& dst) {
  // This tests how the number is stored, so -1 is a type error and cannot wrap round to a huge
  // value.
  if (!v.is_number_unsigned()) return typeError(where, v, "uint64");
  dst = v.get<uint64_t>();
  return {};
}

Error readValue(const json& v, const std::string& where, double& dst) {
  // Integer literals are accepted as well: 3 reads as 3.0, and integers above 2^53 may be rounded
  // to the nearest double.
  if (!v.is_number()) return typeError(where, v, "float64");
  dst = v.get<double>();  // the parser itself refuses literals beyond the double range
  return {};
}

Error readValue(const json& v, const std::string& where, std::string& dst) {
  if (!v.is_string()) return typeError(where, v, "string");
  dst = v.get<std::string>();
  return {};
}

Error readValue(const json& v, const std::string& where, std::chrono::sys_time<std::chrono::nanoseconds>& dst) {
  if (!v.is_string()) return typeError(where, v, "timestamp");
  auto t = parseTimestamp(v.get_ref<const std::string&>());
  if (!t) return Error("json: field \"" + where + "\" is not an RFC 3339 UTC time");
  dst = *t;
  return {};
}

// Records, vectors and optionals can nest in one another, so their readers call each other. These
// declarations must come before the vector body, or its call for an element would not find the
// overloads defined further down.
template <JsonRecord R>
Error readRecord(const json& obj, const std::string& where, R& dst);
template <JsonRecord R>
Error readValue(const json& v, const std::string& where, R& dst);
template <class T>
Error readValue(const json& v, const std::string& where, std::optional<T>& dst);

template <class T>
Error readValue(const json& v, const std::string& where, std::vector<T>& dst) {
  if (!v.is_array()) return typeError(where, v, "array");
  // The elements are read into a separate vector that replaces dst only when all have succeeded,
  // so a bad element leaves dst as it was. An empty array replaces dst with an empty vector.
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error e = readValue(v[i], where + "[" + std::to_string(i) + "]", items[i])) return e;
  }
  dst = std::move(items);
  return {};
}

template <class T>
Error readValue(const json& v, const std::string& where, std::optional<T>& dst) {
  T rec{};
  // A null is not taken as "absent": it goes to the reader for T, which refuses it as a wrong
  // type. The optional stays empty only when its key is missing, because then this function is not
  // called.
  if (Error e = readValue(v, where, rec)) return e;
  dst = std::move(rec);
  return {};
}

template <JsonRecord R>
Error readValue(const json& v, const std::string& where, R& dst) {
  // find() on a value that is not an object just reports nothing found, so without this check a
  // number or array would read as a record with all its keys missing.
  if (!v.is_object()) return typeError(where, v, "object");
  return readRecord(v, where, dst);
}

template <JsonRecord R>
Error readRecord(const json& obj, const std::string& where, R& dst) {
  Error err;
  // The loop runs over the fields of R, not the keys of obj, so unknown keys are ignored and a
  // missing key leaves its member unchanged. Fields before a failing one have already been
  // written, which is why callers read into a scratch record and move it out on success.
  jsonimpl::forEachField<R>([&](const auto& f) {
    // The field loop cannot be left early. Once an error is set the remaining fields are skipped,
    // so the first error is the one returned.
    if (err) return;
    const auto it = obj.find(f.key);
    if (it == obj.end()) return;
    const std::string name = where.empty() ? std::string(f.key) : where + "." + std::string(f.key);
    err = readValue(*it, name, dst.*(f.member));
  });
  return err;
}

// Every always-written key of R present in obj, and in each record nested in
// it that is present.
template <JsonRecord R>
Error checkPresent(const json& obj, const std::string& where);

template <class M>
Error checkPresentValue(const json& v, const std::string& where) {
  if constexpr (JsonRecord<M>) {
    // Only presence is checked here. A value of the wrong type passes, since readRecord is what
    // reports that.
    return v.is_object() ? checkPresent<M>(v, where) : Error();
  } else if constexpr (IsOptional<M>::value) {
    // Unwrapped at the same path, so an optional record that is present must be as complete as a
    // plain one.
    return checkPresentValue<typename M::value_type>(v, where);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return {};
    for (size_t i = 0; i < v.size(); ++i) {
      if (Error e = checkPresentValue<typename M::value_type>(v[i], where + "[" + std::to_string(i) + "]")) return e;
    }
    return {};
  } else {
    return {};
  }
}

template <JsonRecord R>
Error checkPresent(const json& obj, const std::string& where) {
  Error err;
  jsonimpl::forEachField<R>([&](const auto& f) {
    if (err) return;
    const std::string name = where.empty() ? std::string(f.key) : where + "." + std::string(f.key);
    const auto it = obj.find(f.key);
    if (it == obj.end()) {
      // A key marked omitEmpty may be missing because the writer leaves it out when its value is
      // empty. The check needs the JSON itself, since in a decoded record a missing key looks the
      // same as a default value.
      if (!f.omitEmpty) err = Error("json: missing key \"" + name + "\"");
      return;
    }
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
    // The JSON value does not say which record it stands for, so the member's type M picks the
    // nested check at compile time.
    err = checkPresentValue<M>(*it, name);
  });
  return err;
}

// Lenient reading in document order, the way the server's reply is read:
// members of the top-level object whose key matches a string field without
// regard to ASCII letter case are taken when their value is a string; every
// other member, and everything nested, is passed over. Nothing is kept unless
// the whole body is valid JSON.
template <JsonRecord R>
class LenientReader : public nlohmann::json_sax<json> {
 public:
  explicit LenientReader(R& dst) : dst_(dst) {}

  // Returning true from a callback tells the parser to go on. Values that are not strings are
  // accepted this way, so they neither set a field nor fail the body.
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& val) override {
    // In {"a":{"b":"x"}} the string arrives at depth 2 and is passed over. In ["x"] the depth is
    // 1, but top_ is false because the outermost container is an array.
    if (depth_ == 1 && top_) {
      jsonimpl::forEachField<R>([&](const auto& f) {
        using M = std::remove_reference_t<decltype(dst_.*(f.member))>;
        static_assert(std::is_same_v<M, std::string>, "the lenient reader reads string fields only");
        // The value is held with a pointer to its target member, and that member stays untouched
        // until commit(). The record must therefore outlive the reader.
        if (sameKey(key_, f.key)) pending_.push_back({&(dst_.*(f.member)), val});
      });
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& val) override {
    // Nested keys are not stored, so they cannot replace the top-level key that string() compares.
    if (depth_ == 1) key_ = val;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse return false, so malformed input ends the parse without an
  // exception and commit() is not reached.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Applies what was read, in document order (a later duplicate wins).
  void commit() {
    // Call this once, and only after the parse has succeeded, because the held values are moved
    // out.
    for (auto& p : pending_) *p.dst = std::move(p.value);
  }

 private:
  struct Pending {
    std::string* dst;
    std::string value;
  };

  static bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Only A to Z are folded, without the locale, so bytes of non-ASCII characters must match
      // exactly.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  bool scalar() { return true; }

  R& dst_;
  // Number of objects and arrays open at this point; 1 means directly inside the outermost one.
  size_t depth_ = 0;
  bool top_ = false;
  std::string key_;
  std::vector<Pending> pending_;
};

}  // namespace

namespace {

template <class T>
void addKeyPaths(const std::string& at, std::vector<std::string>& out) {
  // A parent is listed before its children: a vector of records at "a" with a field "b" gives "a",
  // "a[]", "a[].b". The recursion follows types rather than values, so a record type that
  // contained itself through a vector would never finish.
  out.push_back(at);
  if constexpr (IsOptional<T>::value) {
    // The wrapped type adds the same path again, so this entry is removed to avoid listing it
    // twice.
    out.pop_back();
    addKeyPaths<typename T::value_type>(at, out);
  } else if constexpr (IsVector<T>::value) {
    addKeyPaths<typename T::value_type>(at + "[]", out);
  } else if constexpr (JsonRecord<T>) {
    jsonimpl::forEachField<T>([&]<class R, class M>(const jsonimpl::Field<R, M>& f) {
      addKeyPaths<M>(at.empty() ? std::string(f.key) : at + "." + std::string(f.key), out);
    });
  }
}

}  // namespace

std::vector<std::string> reportKeyPaths() {
  std::vector<std::string> out;
  // The root has no key of its own, so the first entry is the empty string.
  addKeyPaths<Report>("", out);
  return out;
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly n decimal digits at a fixed position; signs, spaces and shorter numbers fail.
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest accepted form, such as 1970-01-01T00:00:00Z, has 20 characters. Testing the
  // length first keeps the fixed positions here, and s[19] below, within the text.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // A tenth fraction digit is refused rather than rounded or dropped.
      if (n == 9) return std::nullopt;
      frac = frac * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" gives frac 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (; n < 9; ++n) frac *= 10;
  }
  // The Z must be the last character, so an offset such as +00:00, a lower-case z or trailing text
  // is refused.
  if (i + 1 != s.size() || s[i] != 'Z') return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Nanoseconds in an int64 reach from 1677 to 2262.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59 || y < 1678 || y > 2261) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(frac);
}

Result<json> parseOneObject(std::string_view text) {
  Result<json> r;
  if (startsWithBom(text)) {
    r.err = Error("json: invalid character before the object (byte order mark)");
    return r;
  }
  try {
    const std::string input = validUtf8(text);
    // parse() throws on malformed or empty text and on anything but whitespace after the value;
    // the handler turns that into an Error.
    r.value = json::parse(input.begin(), input.end());
  } catch (const json::exception& e) {
    r.value = json();
    r.err = Error(parseMessage(e.what()));
    return r;
  }
  if (!r.value.is_object()) {
    r.err = Error(std::string("json: expected an object, got ") + r.value.type_name());
    // Clears the value so that a failed result does not carry the array or scalar that was parsed.
    r.value = json();
  }
  return r;
}

// In these overloads a missing key is success and leaves dst unchanged, so the caller sets the
// default beforehand. A null that is present is still a type error.
Error readStrict(const json& obj, const char* key, bool& dst) {
  auto it = obj.find(key);
  return it == obj.end() ? Error() : readValue(*it, key, dst);
}

Error readStrict(const json& obj, const char* key, int64_t& dst) {
  auto it = obj.find(key);
  return it == obj.end() ? Error() : readValue(*it, key, dst);
}

Error readStrict(const json& obj, const char* key, uint64_t& dst) {
  auto it = obj.find(key);
  return it == obj.end() ? Error() : readValue(*it, key, dst);
}

Error readStrict(const json& obj, const char* key, double& dst) {
  auto it = obj.find(key);
  return it == obj.end() ? Error() : readValue(*it, key, dst);
}

Error readStrict(const json& obj, const char* key, std::string& dst) {
  auto it = obj.find(key);
  return it == obj.end() ? Error() : readValue(*it, key, dst);
}

namespace {

// One object read into R by read(obj, rec); on error the value is an empty
// record.
template <class R, class Read>
Result<R> decodeObject(std::string_view text, Read read) {
  Result<R> r;
  auto parsed = parseOneObject(text);
  if (parsed.err) {
    r.err = parsed.err;
    return r;
  }
  // Filled separately because read can fail after setting some fields; r.value gets the record
  // only when it is complete.
  R rec;
  if (Error e = read(parsed.value, rec)) {
    r.err = e;
    return r;
  }
  r.value = std::move(rec);
  return r;
}

// A record whose fields are the object's top-level keys.
template <JsonRecord R>
Result<R> decodeRecord(std::string_view text) {
  // The object check has already been made, so readRecord is called directly. The empty path makes
  // top-level keys appear in errors without a leading dot.
  return decodeObject<R>(text, [](const json& obj, R& rec) { return readRecord(obj, "", rec); });
}

}  // namespace

Result<AIResult> decodeAIResult(std::string_view text) { return decodeRecord<AIResult>(text); }

Result<GPUResult> decodeGPUResult(std::string_view text) { return decodeRecord<GPUResult>(text); }

SubmitResponse decodeSubmitResponse(std::string_view body) {
  SubmitResponse resp;
  if (startsWithBom(body)) return resp;
  LenientReader<SubmitResponse> reader(resp);
  try {
    const std::string input = validUtf8(body);
    // The parse must consume the whole body, so text after the closing brace also returns the
    // default response, even if matching members were already seen.
    if (!json::sax_parse(input.begin(), input.end(), &reader)) return resp;
  } catch (const json::exception&) {
    return resp;
  }
  reader.commit();
  return resp;
}

Result<ComputeResult> decodeComputeResult(std::string_view text) {
  // The report's own fields for the two sections, so that their keys stay
  // spelled once.
  return decodeObject<ComputeResult>(text, [](const json& obj, ComputeResult& rec) {
    Error err;
    jsonimpl::forEachField<Report>([&](const auto& f) {
      using M = std::remove_cvref_t<decltype(std::declval<Report&>().*(f.member))>;
      const auto it = obj.find(f.key);
      if (err || it == obj.end()) return;
      // Sections are matched by the type of the Report member, not by key. A second member of the
      // same type would be read into the same place, and one wrapped in an optional would match
      // neither line. Other keys are ignored without a type check.
      if constexpr (std::is_same_v<M, CPUResult>) err = readValue(*it, std::string(f.key), rec.CPU);
      if constexpr (std::is_same_v<M, MemoryResult>) err = readValue(*it, std::string(f.key), rec.Memory);
    });
    return err;
  });
}

Result<Report> decodeReport(std::string_view text) { return decodeRecord<Report>(text); }

Result<Report> readReport(const json& obj) {
  Result<Report> r;
  Report rec;
  // Same field reading as decodeReport, for JSON that is already parsed. Missing keys are accepted
  // here.
  if (Error e = readRecord(obj, "", rec)) {
    r.err = e;
    return r;
  }
  r.value = std::move(rec);
  return r;
}

// Complements readReport: this finds missing keys but accepts wrong types, while readReport does
// the opposite, so a caller that needs both guarantees must call both.
Error checkReportComplete(const json& obj) { return checkPresent<Report>(obj, ""); }
