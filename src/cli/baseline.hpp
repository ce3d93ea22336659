// SPDX-License-Identifier: Apache-2.0
// The CI gate: a run compared with a baseline report, figure by figure, and
// the verdict that fails a CI job when a figure got worse beyond a limit.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "figure_table.hpp"
#include "records.hpp"

// One headline figure in both reports.
struct FigureChange {
  const Figure* Info = nullptr;
  double Baseline = 0, Current = 0;  // 0: not measured in that report
  double ChangePercent = 0;          // (current - baseline) / baseline
  bool Worse = false;                // in the figure's own direction
  bool WithinNoise = false;          // both runs' values cannot be told apart
  bool Regression = false;           // worse by more than the limit, outside the noise
};

struct BaselineComparison {
  std::string Source;
  double MaxRegressionPercent = 10;
  std::vector<FigureChange> Changes;  // in the figure table's order
  bool Regressed = false;
};

// Reads the baseline before the run: a report file, or a report's URL on a
// results server (its page's URL or its API URL). An unreadable file, a
// failed fetch or a JSON document that is not a complete report is an error
// that says which.
Result<Report> loadBaseline(const std::string& source);

BaselineComparison compareWithBaseline(const Report& baseline, const Report& current, double maxRegressionPercent);

// The table printed after the text report, its Markdown form (for
// GITHUB_STEP_SUMMARY), and the value of the JSON report's "baseline" key.
std::string baselineText(const BaselineComparison& c);
std::string baselineMarkdown(const BaselineComparison& c);
std::string baselineJSON(const BaselineComparison& c);
