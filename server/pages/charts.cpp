// SPDX-License-Identifier: Apache-2.0
#include "charts.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "html.hpp"

namespace {

// The opening of a chart: role, size and the title and description that
// name it for assistive technology.
void openSvg(Html& h, const std::string& id, double width, double height, const std::string& title,
             const std::string& desc) {
  // Both ids are derived from the chart's own id, so they stay distinct in the page only as long
  // as that id does. The svg element is left open on return: the caller adds its shapes and must
  // close "svg" before taking the text.
  const std::string titleId = id + "-t";
  const std::string descId = id + "-d";
  const std::string box = "0 0 " + svgNumber(width) + " " + svgNumber(height);
  h.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"class", "chart"},
                 {"id", id},
                 {"viewBox", box},
                 {"width", svgNumber(width)},
                 {"height", svgNumber(height)},
                 {"role", "img"},
                 {"aria-labelledby", titleId + " " + descId}});
  h.leaf("title", {{"id", titleId}}, title);
  h.leaf("desc", {{"id", descId}}, desc);
}

}  // namespace

// Two absences are handled separately. Without stored reports there is no axis to draw, so the
// chart ends early with a note; without a value of its own the report still gets the full axis,
// and only the pointer is replaced by a note.
std::string percentileBarSvg(const PercentileBar& bar) {
  // The axis runs from L to R, 304 units long, at height Y; all other heights are offsets from Y
  // or H.
  constexpr double W = 320, H = 44, L = 8, R = 312, Y = 20;
  const Spread& s = bar.Marks;
  std::string desc;
  if (!bar.Value) {
    desc = bar.Label + ": not measured in this report.";
  } else {
    desc = bar.Label + ": this report " + withUnit(bar.Value, bar.Decimals, bar.Unit) + ".";
  }
  // The marks are read only when Count is above zero. An empty spread adds no sentence here and
  // leaves through the early return below.
  if (s.Count > 0) {
    desc += " Among " + groupDigits(s.Count) + (s.Count == 1 ? " report" : " reports") + ": minimum " +
            decimalText(s.Min, bar.Decimals) + ", 10th percentile " + decimalText(s.P10, bar.Decimals) + ", median " +
            decimalText(s.P50, bar.Decimals) + ", 90th percentile " + decimalText(s.P90, bar.Decimals) + ", maximum " +
            decimalText(s.Max, bar.Decimals) + (bar.Unit.empty() ? "" : " " + bar.Unit) + ".";
    desc += bar.LowerIsBetter ? " Lower is better; the better end is on the right." : " Higher is better.";
  }
  Html h;
  openSvg(h, bar.Id, W, H, bar.Label + " among stored reports", desc);
  if (s.Count == 0) {
    h.leaf("text", {{"x", svgNumber(L)}, {"y", svgNumber(Y + 4)}, {"class", "note"}}, "no stored reports measure this");
    h.close("svg");
    return h.take();
  }
  // Position along the axis; the better end on the right.
  const double span = s.Max - s.Min;
  // Maps a figure to its place between L and R. With a minimum of 10 and a maximum of 20, 18 gives
  // f = 0.8 and x = 251.2; where lower is better f becomes 0.2 and x = 68.8. A value outside the
  // stored range is pinned to the nearer end, and when all stored values agree (span 0) everything
  // sits in the middle at 160, which also avoids dividing by zero.
  auto x = [&](double v) {
    double f = span > 0 ? (v - s.Min) / span : 0.5;
    f = std::clamp(f, 0.0, 1.0);
    if (bar.LowerIsBetter) f = 1 - f;
    return L + f * (R - L);
  };
  h.shape("line",
          {{"class", "axis"}, {"x1", svgNumber(L)}, {"y1", svgNumber(Y)}, {"x2", svgNumber(R)}, {"y2", svgNumber(Y)}});
  // On a reversed axis P90 lies left of P10, so the ends are sorted before the width is taken; a
  // rect cannot have a negative width. The floor of 1 keeps the band visible when both percentiles
  // coincide.
  const double b1 = std::min(x(s.P10), x(s.P90)), b2 = std::max(x(s.P10), x(s.P90));
  h.shape("rect", {{"class", "band"},
                   {"x", svgNumber(b1)},
                   {"y", svgNumber(Y - 6)},
                   {"width", svgNumber(std::max(b2 - b1, 1.0))},
                   {"height", "12"}});
  struct Mark {
    double v;
    const char* name;
    const char* cls;
  };
  const Mark marks[] = {{s.Min, "min", "tick"},
                        {s.P10, "p10", "tick"},
                        {s.P50, "p50", "tick median"},
                        {s.P90, "p90", "tick"},
                        {s.Max, "max", "tick"}};
  // Each tick is opened as an element rather than written as a plain shape, because its title has
  // to sit inside it to serve as the tooltip.
  for (const auto& m : marks) {
    const std::string mx = svgNumber(x(m.v));
    h.open("line", {{"class", m.cls}, {"x1", mx}, {"y1", svgNumber(Y - 8)}, {"x2", mx}, {"y2", svgNumber(Y + 8)}});
    h.leaf("title", {}, std::string(m.name) + " " + withUnit(m.v, bar.Decimals, bar.Unit));
    h.close("line");
  }
  // The end labels can stay fixed because x() has already mirrored the figures where lower is
  // better.
  h.leaf("text", {{"class", "end"}, {"x", svgNumber(L)}, {"y", svgNumber(H - 2)}}, "slower");
  h.leaf("text", {{"class", "end"}, {"x", svgNumber(R)}, {"y", svgNumber(H - 2)}, {"text-anchor", "end"}}, "faster");
  if (bar.Value) {
    const std::string vx = svgNumber(x(*bar.Value));
    // A triangle pointing down: it starts at its tip 3 units above the axis, goes up 10 and left
    // 6, then 12 across and back. The line after it carries the same x through the axis.
    h.open("path", {{"class", "value"}, {"d", "M" + vx + " " + svgNumber(Y - 3) + " l-6 -10 h12 z"}});
    h.leaf("title", {}, "this report " + withUnit(bar.Value, bar.Decimals, bar.Unit));
    h.close("path");
    h.shape("line", {{"class", "value"}, {"x1", vx}, {"y1", svgNumber(Y - 4)}, {"x2", vx}, {"y2", svgNumber(Y + 9)}});
  } else {
    h.leaf("text", {{"class", "note"}, {"x", svgNumber(W / 2)}, {"y", "10"}, {"text-anchor", "middle"}},
           "not measured");
  }
  h.close("svg");
  return h.take();
}

// The bounds are gathered from all points first, since both scales depend on them. After that the
// order of drawing matters: SVG paints later elements over earlier ones, so the noise band lies at
// the bottom, then platform lines, the trend and finally the linked points. The description takes
// the first point as the start and the last as the latest, so it relies on the points being oldest
// first.
std::string lineChartSvg(const LineChart& c) {
  constexpr double W = 320, H = 120, L = 48, R = 312, T = 10, B = 100;
  const auto& pts = c.Points;
  size_t regressions = 0;
  // The comparison counts as 0 or 1, so the sum is the number of marked regressions.
  for (const auto& p : pts) regressions += p.Mark == "regression";
  std::string desc;
  if (pts.empty()) {
    desc = c.Label + ": no run measured this.";
  } else {
    desc = c.Label + " over " + groupDigits(pts.size()) + (pts.size() == 1 ? " run" : " runs") + " from " +
           timeText(pts.front().TimeNs) + " to " + timeText(pts.back().TimeNs) + "; latest " +
           withUnit(pts.back().Value, c.Decimals, c.Unit) + "; " + groupDigits(regressions) +
           (regressions == 1 ? " regression." : " regressions.");
  }
  Html h;
  openSvg(h, c.Id, W, H, c.Label + " over time", desc);
  // This return must stay ahead of the bounds below, which read pts[0].
  if (pts.empty()) {
    h.leaf("text", {{"class", "note"}, {"x", svgNumber(L)}, {"y", svgNumber(H / 2)}}, "not measured");
    h.close("svg");
    return h.take();
  }
  // Band limits widen the range too, so that the band cannot run out of the plot. The times are
  // searched rather than taken from the ends, which keeps x() between L and R for points in any
  // order.
  double lo = pts[0].Value, hi = pts[0].Value;
  int64_t t0 = pts[0].TimeNs, t1 = pts[0].TimeNs;
  for (const auto& p : pts) {
    lo = std::min(lo, p.Value);
    hi = std::max(hi, p.Value);
    if (p.Band) {
      lo = std::min(lo, p.Band->first);
      hi = std::max(hi, p.Band->second);
    }
    t0 = std::min(t0, p.TimeNs);
    t1 = std::max(t1, p.TimeNs);
  }
  // The axis starts at zero when that costs little room, so that small
  // changes do not look like cliffs.
  if (lo >= 0 && lo < hi * 0.5) lo = 0;
  // SVG's y grows downwards, hence the subtraction from B. With values from 40 to 100, lo has
  // become 0 (40 is under half of 100), and 70 lands at 100 - 0.7 * 90 = 37; with values from 60
  // to 100, lo stays 60. When all values and limits are equal the line runs at mid-height, 55,
  // instead of dividing by zero.
  auto y = [&](double v) { return hi > lo ? B - (v - lo) / (hi - lo) * (B - T) : (T + B) / 2; };
  // Evenly spaced by order when times coincide; otherwise by time.
  auto x = [&](size_t i) {
    // A single point goes to the centre, 180. It must be caught first, since the next case divides
    // by size - 1. Three points at one time would fall at 48, 180 and 312.
    if (pts.size() == 1) return (L + R) / 2;
    if (t1 == t0) return L + static_cast<double>(i) / static_cast<double>(pts.size() - 1) * (R - L);
    return L + static_cast<double>(pts[i].TimeNs - t0) / static_cast<double>(t1 - t0) * (R - L);
  };
  h.shape("line",
          {{"class", "axis"}, {"x1", svgNumber(L)}, {"y1", svgNumber(B)}, {"x2", svgNumber(R)}, {"y2", svgNumber(B)}});
  h.leaf("text", {{"class", "axislabel"}, {"x", svgNumber(L - 4)}, {"y", svgNumber(T + 4)}, {"text-anchor", "end"}},
         decimalText(hi, c.Decimals));
  h.leaf("text", {{"class", "axislabel"}, {"x", svgNumber(L - 4)}, {"y", svgNumber(B)}, {"text-anchor", "end"}},
         decimalText(lo, c.Decimals));
  h.leaf("text", {{"class", "axislabel"}, {"x", svgNumber(L)}, {"y", svgNumber(H - 4)}}, dateText(t0));
  h.leaf("text", {{"class", "axislabel"}, {"x", svgNumber(R)}, {"y", svgNumber(H - 4)}, {"text-anchor", "end"}},
         dateText(t1));
  // The noise band: one closed shape per stretch of runs that have a level.
  for (size_t i = 0; i < pts.size();) {
    // i and j delimit a half-open stretch of neighbouring points with a band. A stretch of one
    // point encloses no area and is left out.
    size_t j = i;
    while (j < pts.size() && pts[j].Band) ++j;
    if (j - i >= 2) {
      std::string band;
      // The outline follows the upper limits from left to right, then the lower limits back from
      // right to left, so that closing it does not cross the band.
      for (size_t k = i; k < j; ++k)
        band += (k == i ? "M" : " L") + svgNumber(x(k)) + " " + svgNumber(y(pts[k].Band->second));
      // The test uses k before it is decremented, so the body sees j - 1 down to i: for i = 2 and
      // j = 5 it visits 4, 3 and 2. A k >= i test would never end for i = 0, since k is unsigned.
      for (size_t k = j; k-- > i;) band += " L" + svgNumber(x(k)) + " " + svgNumber(y(pts[k].Band->first));
      h.shape("path", {{"class", "noiseband"}, {"d", band + " Z"}});
    }
    // A point without a band leaves j at i, so the loop has to step on by itself or it would never
    // end.
    i = j == i ? i + 1 : j;
  }
  for (size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].PlatformChange.empty()) continue;
    h.open("line", {{"class", "platform"},
                    {"x1", svgNumber(x(i))},
                    {"y1", svgNumber(T)},
                    {"x2", svgNumber(x(i))},
                    {"y2", svgNumber(B)}});
    h.leaf("title", {}, timeText(pts[i].TimeNs) + ": " + pts[i].PlatformChange);
    h.close("line");
  }
  std::string d;
  // The trend joins the points in their given order. A single point yields only a move and no
  // visible line; its circle below still shows it.
  for (size_t i = 0; i < pts.size(); ++i) d += (i ? " L" : "M") + svgNumber(x(i)) + " " + svgNumber(y(pts[i].Value));
  h.shape("path", {{"class", "trend"}, {"d", d}});
  for (size_t i = 0; i < pts.size(); ++i) {
    const auto& p = pts[i];
    // One text serves both as the link's accessible name and as the circle's tooltip, so the two
    // cannot drift apart.
    std::string label = timeText(p.TimeNs) + ": " + withUnit(p.Value, c.Decimals, c.Unit);
    if (!p.Mark.empty()) label += " (" + p.Mark + ")";
    h.open("a", {{"href", p.Href}, {"aria-label", label}});
    // The mark doubles as a class name, so its wording must match the style sheet as well as the
    // count of regressions above.
    h.open("circle", {{"class", p.Mark.empty() ? "point" : "point " + p.Mark},
                      {"cx", svgNumber(x(i))},
                      {"cy", svgNumber(y(p.Value))},
                      {"r", p.Mark.empty() ? "3.5" : "5"}});
    h.leaf("title", {}, label);
    h.close("circle");
    h.close("a");
  }
  h.close("svg");
  return h.take();
}

namespace {

// At most `most` characters of UTF-8 text, the last one an ellipsis when cut.
std::string shortened(const std::string& s, size_t most) {
  size_t chars = 0, at = 0;
  for (; at < s.size(); ++at) {
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (++chars == most) break;
  }
  // The text ended before the most-th character was reached, so nothing needs cutting.
  if (at >= s.size()) return s;
  // at starts the most-th character: keep what came before, if more follows it.
  size_t next = at + 1;
  while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
  // The most-th character is also the last one: the text fits exactly and needs no ellipsis.
  if (next >= s.size()) return s;
  return s.substr(0, at) + "\u2026";
}

}  // namespace

std::string groupedBarsSvg(const GroupedBars& c) {
  constexpr double W = 480, L = 150, R = 400, Bar = 12, Gap = 4, Head = 16;
  const size_t n = c.Series.size();
  // Every group reserves a row for each series, measured or not. Three series take 16 + 3 * 16 + 6
  // = 70 units, so two groups make the chart 140 high; the floor of 20 applies when there are no
  // groups.
  const double groupH = Head + static_cast<double>(n) * (Bar + Gap) + 6;
  const double H = std::max(groupH * static_cast<double>(c.Groups.size()), 20.0);
  std::string desc;
  for (const auto& g : c.Groups) {
    desc += g.Label + ":";
    for (size_t i = 0; i < n; ++i) {
      // A group may hold fewer values than there are series. The index check turns the rest into
      // missing values instead of reading past the end; the drawing loop below does the same.
      const auto v = i < g.Values.size() ? g.Values[i] : std::nullopt;
      desc += (i ? ", " : " ") + c.Series[i] + " " + withUnit(v, g.Decimals, g.Unit);
    }
    desc += ". ";
  }
  // Drops the space after the last group's full stop. The check matters because pop_back on an
  // empty string is undefined.
  if (!desc.empty()) desc.pop_back();
  Html h;
  openSvg(h, c.Id, W, H, c.Title, desc);
  double top = 0;
  for (const auto& g : c.Groups) {
    // Non-finite values are kept out of the scale: an infinite maximum would shrink every other
    // bar to nothing.
    double most = 0;
    for (const auto& v : g.Values)
      if (v && std::isfinite(*v)) most = std::max(most, *v);
    h.leaf("text", {{"class", "group"}, {"x", "0"}, {"y", svgNumber(top + 12)}},
           g.Label + (g.Unit.empty() ? "" : " (" + g.Unit + ")"));
    for (size_t i = 0; i < n; ++i) {
      const double y0 = top + Head + static_cast<double>(i) * (Bar + Gap);
      const auto v = i < g.Values.size() ? g.Values[i] : std::nullopt;
      // The label's room left of the bars holds about 24 characters; a
      // longer name is cut there and kept whole in its tooltip.
      const std::string shown = shortened(c.Series[i], 24);
      h.open("text",
             {{"class", "series"}, {"x", svgNumber(L - 6)}, {"y", svgNumber(y0 + Bar - 2)}, {"text-anchor", "end"}});
      if (shown != c.Series[i]) h.leaf("title", {}, c.Series[i]);
      h.text(shown);
      h.close("text");
      // The order of the tests matters: v must hold a value before it is read. Because of the
      // continue, the row keeps its space but gets no bar.
      if (!v || !std::isfinite(*v) || !(*v > 0)) {
        h.leaf("text", {{"class", "note"}, {"x", svgNumber(L)}, {"y", svgNumber(y0 + Bar - 2)}}, "not measured");
        continue;
      }
      // The group's largest value fills the 250 units from L to R. With a largest value of 200, a
      // value of 50 gets 62.5 units; very small ones are raised to 1 unit so that they remain
      // visible.
      const double w = most > 0 ? std::max(*v / most * (R - L), 1.0) : 1.0;
      // There are eight bar classes, s0 to s7; the ninth series starts again at s0.
      h.open("rect", {{"class", "bar s" + std::to_string(i % 8)},
                      {"x", svgNumber(L)},
                      {"y", svgNumber(y0)},
                      {"width", svgNumber(w)},
                      {"height", svgNumber(Bar)}});
      h.leaf("title", {}, c.Series[i] + ": " + withUnit(v, g.Decimals, g.Unit));
      h.close("rect");
      // The figure follows the end of its bar. The longest bar ends at 400, which leaves 76 units
      // for the text before the chart's edge.
      h.leaf("text", {{"class", "barvalue"}, {"x", svgNumber(L + w + 4)}, {"y", svgNumber(y0 + Bar - 2)}},
             decimalText(*v, g.Decimals));
    }
    top += groupH;
  }
  h.close("svg");
  return h.take();
}
