// SPDX-License-Identifier: Apache-2.0
// The report's JSON writer. Its output rules are exact (float form, HTML-safe
// escaping, U+FFFD for invalid UTF-8, omit-when-empty, key order), so it is
// our own rather than a library's.
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "json.hpp"
#include "json_internal.hpp"
#include "utf8.hpp"

namespace {

using jsonimpl::Fields;
using jsonimpl::IsOptional;
using jsonimpl::IsVector;
using jsonimpl::JsonRecord;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;  // -0.0 too
  } else {
    return false;  // records and timestamps always count as present
  }
}

// Shortest text that reads back as the same double: plain decimal for
// magnitudes 0 and [1e-6, 1e21), otherwise exponent form without leading
// exponent zeros (1e-7, 1e+21). The plain form is built from the shortest
// digits padded with zeros (9.999999999999999e20 -> 999999999999999900000),
// not from the exact binary value that a fixed-format conversion would print.
// Caller has checked the value is finite.
void appendFloat(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  // text is [-]d[.ddd]e(+|-)dd[d]
  const size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  const char expSign = text[e + 1];
  std::string_view expDigits = text.substr(e + 2);
  while (expDigits.size() > 1 && expDigits.front() == '0') expDigits.remove_prefix(1);

  const double mag = std::fabs(v);
  if (mag < 1e-6 || mag >= 1e21) {
    out += mant;
    out += 'e';
    out += expSign;
    out += expDigits;
    return;
  }
  int exp10 = 0;
  std::from_chars(expDigits.data(), expDigits.data() + expDigits.size(), exp10);
  if (expSign == '-') exp10 = -exp10;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // value = 0.digits * 10^(exp10 + 1)
  const int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += std::string_view(digits).substr(0, static_cast<size_t>(point));
    out += '.';
    out += std::string_view(digits).substr(static_cast<size_t>(point));
  }
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t len = utf8Sequence(s, i, &bad);
      if (len == 0) {
        out += "\\ufffd";
        i += bad;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
}  // namespace

std::string timestampText(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Whole seconds and the nanoseconds past them, split by hand: turning a day
  // count back into nanoseconds overflows near the ends of the range.
  constexpr int64_t perSecond = 1'000'000'000;
  int64_t secs = t.time_since_epoch().count() / perSecond;
  long long frac = t.time_since_epoch().count() % perSecond;
  if (frac < 0) {
    frac += perSecond;
    --secs;
  }
  const sys_seconds s{seconds(secs)};
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{s - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string text(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    text += fs;
  }
  text += 'Z';
  return text;
}

namespace {

void appendTimestamp(std::string& out, Timestamp t) { appendString(out, timestampText(t)); }

class Writer {
 public:
  explicit Writer(JsonStyle style) : indented_(style == JsonStyle::Indented) {}

  template <JsonRecord R>
  void record(const R& rec) {
    open('{');
    jsonimpl::forEachField<R>([&](const auto& f) {
      const auto& v = rec.*(f.member);
      if (f.omitEmpty && isEmpty(v)) return;
      item();
      appendString(out_, f.key);
      out_ += indented_ ? ": " : ":";
      value(v);
    });
    close('}');
  }

  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      appendString(out_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
      number(v);
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      appendTimestamp(out_, v);
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (IsVector<T>::value) {
      open('[');
      for (const auto& e : v) {
        item();
        value(e);
      }
      close(']');
    } else {
      record(v);
    }
  }

  // The first non-finite value met, in the form the error names it.
  const std::optional<std::string>& unsupported() const { return unsupported_; }
  std::string take() { return std::move(out_); }

 private:
  void number(double v) {
    if (!std::isfinite(v)) {
      if (!unsupported_) unsupported_ = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      out_ += '0';  // discarded: the encoding fails as a whole
      return;
    }
    appendFloat(out_, v);
  }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    empty_.push_back(true);
  }

  // Starts a member or element: separator, then its own indented line.
  void item() {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    newline();
  }

  // An empty container stays on one line: {} or [].
  void close(char bracket) {
    --depth_;
    const bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty) newline();
    out_ += bracket;
  }

  void newline() {
    if (!indented_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  bool indented_;
  size_t depth_ = 0;
  std::vector<bool> empty_;
  std::string out_;
  std::optional<std::string> unsupported_;
};

template <JsonRecord R>
Result<std::string> encode(const R& rec, JsonStyle style) {
  Result<std::string> r;
  Writer w(style);
  w.record(rec);
  if (w.unsupported()) {
    r.err = Error("json: unsupported value: " + *w.unsupported());
    return r;
  }
  r.value = w.take();
  if (style == JsonStyle::Indented) r.value += '\n';
  return r;
}

}  // namespace

Result<std::string> encodeReport(const Report& report, JsonStyle style) { return encode(report, style); }

Result<std::string> encodeAIResult(const AIResult& ai, JsonStyle style) { return encode(ai, style); }
