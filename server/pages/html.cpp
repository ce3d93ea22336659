// SPDX-License-Identifier: Apache-2.0
#include "html.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>

#include "utf8.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Tag and attribute names come from our own code; a name outside this set
// would be a bug that lets a value break out of its place.
[[maybe_unused]] bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':'))
      return false;
  return true;
}

}  // namespace

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
          out += static_cast<char>(c);
          break;
        default:
          // C0 controls (CR too: it would be folded) and DEL are parse
          // errors or invisible; show that something was there.
          if (c < 0x20 || c == 0x7f)
            out += kReplacement;
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t n = utf8Sequence(s, i, &bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) likewise.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
      out += kReplacement;
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string urlComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Html::startTag(std::string_view tag, Attrs attrs) {
  assert(plainName(tag));
  out_ += '<';
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    assert(plainName(name));
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += escapeAttr(value);
    out_ += '"';
  }
}

Html& Html::open(std::string_view tag, Attrs attrs) {
  startTag(tag, attrs);
  out_ += '>';
  return *this;
}

Html& Html::close(std::string_view tag) {
  assert(plainName(tag));
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

Html& Html::leaf(std::string_view tag, Attrs attrs, std::string_view s) {
  open(tag, attrs);
  text(s);
  return close(tag);
}

Html& Html::single(std::string_view tag, Attrs attrs) { return open(tag, attrs); }

Html& Html::shape(std::string_view tag, Attrs attrs) {
  startTag(tag, attrs);
  out_ += "/>";
  return *this;
}

Html& Html::text(std::string_view s) {
  out_ += escapeText(s);
  return *this;
}

Html& Html::raw(std::string_view markup) {
  out_ += markup;
  return *this;
}

std::string svgNumber(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[512];  // the largest double in fixed notation fits
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  // 12.50 -> 12.5, 3.00 -> 3: shorter markup, same value.
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}
