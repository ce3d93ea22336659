// SPDX-License-Identifier: Apache-2.0
#include "html.hpp"

#include <gtest/gtest.h>

#include "markup_check.hpp"

namespace {

// Attempts to leave text, a double-quoted attribute, an svg element and a single-quoted attribute.
// The last value looks escaped already and must be escaped again, or a reader would see something
// other than what was sent.
const std::string kHostile[] = {
    "<script>alert(1)</script>",        "\" onmouseover=\"alert(1)",      "</svg><img src=x onerror=alert(1)>",
    "' onfocus='alert(1)' autofocus='", "&lt;already escaped&gt; & more",
};

TEST(EscapeText, Cases) {
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // "be" of "bell" would be two of them. EF BF BD is U+FFFD, the replacement character. A cut
  // sequence (E2 82) gives one of them, while C0 BC gives two, since C0 can never begin a
  // character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
      {"tab\tnew\nline", "tab\tnew\nline"},
      {"nul\x01"
       "bell\x7f",
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"cr\r", "cr\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xBC", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"c1 \xC2\x85 control", "c1 \xEF\xBF\xBD control"},
      {"nbsp \xC2\xA0 kept", "nbsp \xC2\xA0 kept"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeText(c.in), c.out) << c.in;
}

TEST(EscapeText, HostileValuesStayTextInEveryContext) {
  for (const auto& payload : kHostile) {
    const std::string e = escapeText(payload);
    // With none of these four characters left, the text can neither open a tag nor end a quoted
    // value.
    EXPECT_EQ(e.find_first_of("<>\"'"), std::string::npos) << e;
    // A reader sees exactly what was submitted.
    EXPECT_EQ(markup::visibleText(e), payload);

    Html h;
    h.open("p", {{"title", payload}, {"data-x", payload}}).text(payload).close("p");
    h.open("svg").leaf("text", {{"aria-label", payload}}, payload).close("svg");
    EXPECT_EQ(markup::structureError(h.str()), "") << h.str();
    // visibleText() drops the tags with their attributes, so the payload appears twice, once from
    // the p and once from the svg text, and not five times.
    EXPECT_EQ(markup::visibleText(h.str()), payload + payload);
    EXPECT_EQ(h.str().find("<script"), std::string::npos);
    EXPECT_EQ(h.str().find("<img"), std::string::npos);
  }
}

TEST(Html, ElementsAndRaw) {
  // The ampersands in the link and the text are escaped, while raw() passes its markup through.
  // single() writes no end tag and shape() closes itself with "/>".
  Html h;
  h.open("a", {{"href", "/r/abc?x=1&y=2"}, {"class", "link"}})
      .text("A & B")
      .close("a")
      .single("meta", {{"charset", "utf-8"}})
      .shape("rect", {{"x", "1"}})
      .raw("<b>ours</b>");
  EXPECT_EQ(h.str(),
            "<a href=\"/r/abc?x=1&amp;y=2\" class=\"link\">A &amp; B</a><meta charset=\"utf-8\"><rect x=\"1\"/>"
            "<b>ours</b>");
  // Reading with str() first must leave the content in place for take().
  EXPECT_EQ(h.take(),
            "<a href=\"/r/abc?x=1&amp;y=2\" class=\"link\">A &amp; B</a><meta charset=\"utf-8\"><rect x=\"1\"/>"
            "<b>ours</b>");
}

TEST(UrlComponent, EncodesAllButUnreserved) {
  EXPECT_EQ(urlComponent("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
  EXPECT_EQ(urlComponent("a b/c?d&e=f#g%"), "a%20b%2Fc%3Fd%26e%3Df%23g%25");
  EXPECT_EQ(urlComponent("\"><script>"), "%22%3E%3Cscript%3E");
  EXPECT_EQ(urlComponent("caf\xC3\xA9"), "caf%C3%A9");
  // Every byte survives a decode, and nothing outside the unreserved set and
  // '%' is left.
  std::string all;
  // Appended one at a time, so the zero byte is kept and the string holds all 256 bytes.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string enc = urlComponent(all);
  std::string dec;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      dec += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this moves past the three characters of "%C3".
      i += 2;
    } else {
      // The cast is needed because std::isalnum() is undefined for negative char values.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(enc[i])) ||
                  std::string("-._~").find(enc[i]) != std::string::npos)
          << enc[i];
      dec += enc[i];
    }
  }
  EXPECT_EQ(dec, all);
}

TEST(SvgNumber, Cases) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0, "0"},         {3, "3"},     {12.5, "12.5"},   {12.345, "12.35"}, {-0.001, "0"},
               {-4.25, "-4.25"}, {100, "100"}, {1e6, "1000000"}, {0.1, "0.1"}};
  // At most two decimals, with trailing zeros dropped: 12.345 becomes 12.35 and 12.5 stays. Tiny
  // negatives give "0", not "-0", and 1e6 is written out without an exponent.
  for (const auto& c : cases) EXPECT_EQ(svgNumber(c.in), c.out) << c.in;
}

}  // namespace

// The browser test relies on this reading of serialized markup: a real
// handler attribute is found, one quoted inside a value or written as text
// is not.
TEST(MarkupCheck, AttributeNamesSeeOnlyRealAttributes) {
  using V = std::vector<std::string>;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(markup::attributeNames("<td class=\"a\" onmouseover=\"alert(1)\">x</td>"), (V{"class", "onmouseover"}));
  EXPECT_EQ(markup::attributeNames("<img src=x onerror=alert(1)>"), (V{"src", "onerror"}));
  // The double quotes sit inside a single-quoted value, and the second onmouseover is text after
  // the tag, so title is the only attribute.
  EXPECT_EQ(markup::attributeNames("<p title='\" onmouseover=\"alert(1)'>\" onmouseover=\"alert(1)</p>"), (V{"title"}));
  // The "<b onclick=x>" is raw text of the style element, skipped up to its end tag.
  EXPECT_EQ(markup::attributeNames("<style>a<b onclick=x></style><br/>"), (V{}));
}
