// SPDX-License-Identifier: Apache-2.0
// What a run repeated N times reports: each headline figure's place in the
// report, the median it is shown as, and its relative spread. Shared by the
// program (which fills "repeat") and the results server (which reads it).
#pragma once

#include <string>
#include <vector>

#include "records.hpp"

// The median of the values: the middle one, or the mean of the middle two
// for an even count. The values must not be empty.
double medianOf(std::vector<double> values);

// 100 x median(|x - m|) / m, m being the median of the values: the median
// absolute deviation relative to the median, in percent. 0 when m is 0. The
// values must not be empty.
double spreadPercentOf(const std::vector<double>& values);

// The summary of one figure's values across repetitions. leftOut holds
// repetition numbers (from 1) whose values are not kept; zeros (not
// measured) are never kept. Returns false when no value is kept.
bool summarizeFigure(const std::vector<double>& values, const std::vector<int64_t>& leftOut, FigureSpread& out);

// One headline figure of a report and where it lives.
struct FigureSlot {
  std::string Path;  // as FigureSpread::Figure names it
  double* Value;
};
// The headline figures the report holds, in report order: CPU, memory, disk,
// then the GPU and AI figures when those sections are present (one per GEMM
// precision).
std::vector<FigureSlot> figureSlots(Report& report);
