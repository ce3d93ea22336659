// SPDX-License-Identifier: Apache-2.0
// Inline SVG charts of the pages. Each chart carries a <title> and a <desc>
// that says in words what it draws, so that a screen reader gets the same
// facts; colours come from the page's style sheet (classes), which follows
// the light or dark preference. A figure that was not measured is never drawn
// as zero: the chart says "not measured" instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ranking.hpp"

// One figure's place among the stored reports: the spread from minimum to
// maximum, the 10th to 90th percentile band, the median and this report's
// value. The better end is always on the right (the axis is reversed where
// lower is better). id must be unique in the page (it names the title).
struct PercentileBar {
  std::string Id;
  std::string Label;  // "Single-core FP"
  std::string Unit;   // "GFLOPS"
  int Decimals = 1;
  bool LowerIsBetter = false;
  std::optional<double> Value;  // this report's; none = not measured
  Spread Marks;
};
std::string percentileBarSvg(const PercentileBar& bar);

// A figure over time: one point per run, each linking to its report; marked
// points are drawn apart and named in their title, the level each run was
// judged against is drawn as a band around its baseline, and a change of the
// machine as a line at the run where it first shows.
struct LinePoint {
  int64_t TimeNs = 0;
  double Value = 0;
  std::string Href;
  // "regression", "improvement" or "disturbed" when the run is marked so.
  std::string Mark;
  // The baseline less and plus its noise; none before there is a level.
  std::optional<std::pair<double, double>> Band;
  // What changed on the machine since the previous run, in words.
  std::string PlatformChange;
};
struct LineChart {
  std::string Id;
  std::string Label;
  std::string Unit;
  int Decimals = 1;
  std::vector<LinePoint> Points;  // oldest first
};
std::string lineChartSvg(const LineChart& chart);

// Several reports side by side, one bar per report in each group (a group is
// one figure); bars are scaled to the group's largest value, since the
// figures have different units.
struct BarGroup {
  std::string Label;
  std::string Unit;
  int Decimals = 1;
  std::vector<std::optional<double>> Values;  // one per series; none = not measured
};
struct GroupedBars {
  std::string Id;
  std::string Title;
  std::vector<std::string> Series;  // names of the reports, in column order
  std::vector<BarGroup> Groups;
};
std::string groupedBarsSvg(const GroupedBars& chart);
