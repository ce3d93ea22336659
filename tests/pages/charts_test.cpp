// SPDX-License-Identifier: Apache-2.0
#include "charts.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "markup_check.hpp"

namespace {

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// in "aaa" gives 2. The patterns passed below cannot overlap themselves.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

// The x of this report's marker (the path "M<x> ...").
double markerX(const std::string& svg) {
  // Returns -1 when the chart has no such path. The pattern admits no minus sign, so -1 cannot be
  // mistaken for a drawn position, and the not-measured test relies on that.
  std::smatch m;
  const std::regex re("class=\"value\" d=\"M([0-9.]+) ");
  if (!std::regex_search(svg, m, re)) return -1;
  return std::stod(m[1]);
}

// Only the value and the direction vary between tests. The spread stays fixed, so the expected
// positions can be worked out by hand.
PercentileBar bar(std::optional<double> value, bool lower) {
  PercentileBar b;
  b.Id = "f1";
  b.Label = "Pointer chase";
  b.Unit = "ns";
  b.LowerIsBetter = lower;
  b.Value = value;
  // In order: count, minimum, 10th percentile, median, 90th percentile, maximum. The description
  // sentence checked in the first test reads them back in this order.
  b.Marks = Spread{1204, 10, 20, 50, 90, 110};
  return b;
}

TEST(PercentileBarSvg, TitleDescriptionAndMarks) {
  const std::string svg = percentileBarSvg(bar(30.0, false));
  EXPECT_EQ(markup::structureError(svg), "");
  EXPECT_NE(svg.find("<title id=\"f1-t\">Pointer chase among stored reports</title>"), std::string::npos);
  // Both ids are built from Id, so the label resolves to this chart's own title and description.
  EXPECT_NE(svg.find("aria-labelledby=\"f1-t f1-d\""), std::string::npos);
  EXPECT_NE(svg.find("Among 1,204 reports: minimum 10.0, 10th percentile 20.0, median 50.0, 90th percentile 90.0, "
                     "maximum 110.0 ns."),
            std::string::npos);
  // The pattern leaves out the closing quote so that it matches "tick" and "tick median" alike:
  // minimum, 10th, median, 90th and maximum make five.
  EXPECT_EQ(count(svg, "class=\"tick"), 5u);
  EXPECT_EQ(count(svg, "class=\"tick median\""), 1u);
}

TEST(PercentileBarSvg, BetterEndIsOnTheRight) {
  // Axis from x=8 to x=312 over 10..110.
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(110.0, false))), 312);
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(10.0, false))), 8);
  // Halfway along the axis: 8 + (60 - 10) / 100 * 304 = 160.
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(60.0, false))), 160);
  // With lower is better the axis is mirrored, so the minimum moves to the right end.
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(10.0, true))), 312);
  // 35 lies a quarter of the way up the range, which mirrored is three quarters along: 8 + 0.75 *
  // 304 = 236.
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(35.0, true))), 236);
  EXPECT_NE(percentileBarSvg(bar(10.0, true)).find("Lower is better"), std::string::npos);
  // Outside the stored range (a stale spread): clamped to the ends.
  EXPECT_DOUBLE_EQ(markerX(percentileBarSvg(bar(500.0, false))), 312);
}

TEST(PercentileBarSvg, NotMeasuredIsNotZero) {
  const std::string svg = percentileBarSvg(bar(std::nullopt, false));
  EXPECT_EQ(markup::structureError(svg), "");
  // markerX() found no marker path and returned -1; a missing value must not be drawn at either
  // end of the axis.
  EXPECT_LT(markerX(svg), 0);
  EXPECT_NE(svg.find(">not measured<"), std::string::npos);
  EXPECT_NE(svg.find("not measured in this report"), std::string::npos);

  // The opposite case: this report has the figure, but there is no stored spread to place it in.
  PercentileBar none = bar(5.0, false);
  none.Marks = Spread{};
  const std::string empty = percentileBarSvg(none);
  EXPECT_EQ(markup::structureError(empty), "");
  EXPECT_NE(empty.find("no stored reports measure this"), std::string::npos);
}

TEST(LineChartSvg, PointsLinkAndRegressionsStandOut) {
  LineChart c;
  c.Id = "h1";
  c.Label = "Triad";
  c.Unit = "MiB/s";
  c.Decimals = 0;
  // Six daily points, the last one 20% lower and marked as a regression. The LL suffixes keep the
  // arithmetic in 64 bits; the nanosecond count is about 1.8e18, which still fits.
  for (int i = 0; i < 6; ++i) {
    LinePoint p;
    p.TimeNs = (1797458040LL + i * 86400LL) * 1000000000LL;
    p.Value = i == 5 ? 800 : 1000;
    // The quotes in the link test attribute escaping: left raw, they would end the href early.
    p.Href = "/r/slug" + std::to_string(i) + "?a=\"b\"";
    p.Mark = i == 5 ? "regression" : "";
    c.Points.push_back(p);
  }
  const std::string svg = lineChartSvg(c);
  EXPECT_EQ(markup::structureError(svg), "");
  EXPECT_EQ(count(svg, "<a href=\"/r/slug"), 6u);
  EXPECT_NE(svg.find("href=\"/r/slug5?a=&quot;b&quot;\""), std::string::npos);
  // Here the closing quote matters: it keeps the regression out of the plain count below, so 1 + 5
  // accounts for all six points.
  EXPECT_EQ(count(svg, "class=\"point regression\""), 1u);
  EXPECT_EQ(count(svg, "class=\"point\""), 5u);
  EXPECT_NE(svg.find("Triad over 6 runs from 2026-12-16 21:54 UTC to 2026-12-21 21:54 UTC; latest 800 MiB/s; 1 "
                     "regression."),
            std::string::npos);
  EXPECT_NE(svg.find("2026-12-21 21:54 UTC: 800 MiB/s (regression)"), std::string::npos);

  // With no points there is no first or last run to describe, yet the chart must still be balanced
  // markup that says why it is empty.
  c.Points.clear();
  const std::string none = lineChartSvg(c);
  EXPECT_EQ(markup::structureError(none), "");
  EXPECT_NE(none.find(">not measured<"), std::string::npos);
}

TEST(GroupedBarsSvg, ScaledPerGroupAndMissingSaysWhy) {
  GroupedBars g;
  g.Id = "c1";
  g.Title = "CPU";
  // A series name that holds markup, to check that it reaches the drawing and the description only
  // in escaped form.
  g.Series = {"base <b>", "other"};
  // Name, unit, decimals, then one value per series in the order of Series.
  g.Groups.push_back({"Single-core FP", "GFLOPS", 1, {40.0, 20.0}});
  g.Groups.push_back({"GPU copy", "GB/s", 2, {std::nullopt, 5.0}});
  const std::string svg = groupedBarsSvg(g);
  EXPECT_EQ(markup::structureError(svg), "");
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  // Bars run from x=150 over 250 units: the largest of a group fills them.
  EXPECT_NE(svg.find("class=\"bar s0\" x=\"150\" y=\"16\" width=\"250\""), std::string::npos);
  // Half of the group's largest value: 20 / 40 * 250 = 125, drawn 16 units below the first bar.
  EXPECT_NE(svg.find("class=\"bar s1\" x=\"150\" y=\"32\" width=\"125\""), std::string::npos);
  // Two groups of two series make four places; the missing value gets words instead of a bar,
  // which leaves three.
  EXPECT_EQ(count(svg, "class=\"bar "), 3u);
  EXPECT_EQ(count(svg, ">not measured<"), 1u);
  EXPECT_NE(svg.find("GPU copy: base &lt;b&gt; not measured, other 5.00 GB/s"), std::string::npos);
}

// A long name is cut to fit left of the bars, on a character boundary, and
// kept whole in its tooltip; one that fits is left alone.
TEST(GroupedBarsSvg, LongSeriesNamesAreCutWithTheWholeNameInATooltip) {
  GroupedBars g;
  g.Id = "c2";
  g.Title = "Memory";
  // The cut counts characters of the raw name, before escaping: "<script>alert(1)</scrip" is 23
  // characters, although each "<" takes four bytes once escaped.
  const std::string longName = "<script>alert(1)</script> (2026-11-01)";
  const std::string accented =
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // The middle name has exactly 24 characters, the longest that is left whole; the accented one
  // has 25, one too many.
  g.Series = {longName, "exactly twenty-four char", accented};
  g.Groups.push_back({"Copy", "MiB/s", 0, {1.0, 2.0, 3.0}});
  const std::string svg = groupedBarsSvg(g);
  EXPECT_EQ(markup::structureError(svg), "");
  // (23 characters and the ellipsis)
  EXPECT_NE(svg.find("<title>&lt;script&gt;alert(1)&lt;/script&gt; (2026-11-01)</title>&lt;script&gt;alert(1)&lt;/"
                     "scrip\u2026</text>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find(">exactly twenty-four char</text>"), std::string::npos);
  // 25 two-byte characters: 23 of them and the ellipsis.
  std::string cut;
  for (int i = 0; i < 23; ++i) cut += "\u00e9";
  EXPECT_NE(svg.find("</title>" + cut + "\u2026</text>"), std::string::npos) << svg;
}

}  // namespace
