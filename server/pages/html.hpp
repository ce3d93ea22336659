// SPDX-License-Identifier: Apache-2.0
// The HTML and SVG writer of the pages. Everything a report carries was
// written by whoever submitted it, so every text() and attribute value is
// escaped; raw() is the one way to emit markup unescaped, and only our own
// fixed markup goes through it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Text content (HTML or SVG): & < > " ' escaped, control characters and
// ill-formed UTF-8 replaced with U+FFFD, so the output is always well-formed.
std::string escapeText(std::string_view s);
// An attribute value between double quotes; the same rules as escapeText.
inline std::string escapeAttr(std::string_view s) { return escapeText(s); }
// One path segment or query value: every byte outside the unreserved set
// percent-encoded, so a value can never end the component it sits in.
std::string urlComponent(std::string_view s);

class Html {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // <tag name="value" ...>; names are our own, values are escaped.
  Html& open(std::string_view tag, Attrs attrs = {});
  Html& close(std::string_view tag);
  // <tag ...>text</tag>
  Html& leaf(std::string_view tag, Attrs attrs, std::string_view text);
  // A void element: <tag ...> in HTML (meta, link, br, input).
  Html& single(std::string_view tag, Attrs attrs = {});
  // A self-closed SVG element: <tag .../>.
  Html& shape(std::string_view tag, Attrs attrs = {});
  Html& text(std::string_view s);
  // Markup emitted as is: our own fixed markup and the output of another
  // Html writer, never a value from a report.
  Html& raw(std::string_view markup);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void startTag(std::string_view tag, Attrs attrs);
  std::string out_;
};

// A number for an SVG coordinate: fixed, at most two decimals, no exponent.
std::string svgNumber(double v);
