// SPDX-License-Identifier: Apache-2.0
// The arithmetic behind the pages: where a figure falls among the stored
// reports and how it compares with a baseline. Pure functions over plain data, so that each
// can be checked against a brute-force count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "figures.hpp"

// The q-quantile (0..1) of ascending values, interpolated linearly between
// the two nearest ranks. The values must not be empty.
double percentile(const std::vector<double>& sorted, double q);

// The marks drawn on a figure's bar.
struct Spread {
  size_t Count = 0;
  double Min = 0, P10 = 0, P50 = 0, P90 = 0, Max = 0;
};
// Of ascending values; none when there are no values.
std::optional<Spread> spreadOf(const std::vector<double>& sorted);

// Where one value stands among Count stored values: how many are strictly
// worse (smaller, or larger where lower is better), and how many are equal to
// it (its own stored value among them).
struct Standing {
  size_t Worse = 0;
  size_t Count = 0;
  size_t Equal = 0;
};
Standing standingAmong(const std::vector<double>& sorted, double value, bool lowerIsBetter);

// Rank among the reports with the same chip: 1 + how many are strictly
// better, so equal figures share a rank; Equal as in Standing.
struct ChipRank {
  size_t Rank = 0;
  size_t Count = 0;
  size_t Equal = 0;
};
ChipRank chipRankAmong(const std::vector<double>& sorted, double value, bool lowerIsBetter);

// 1 -> "1st", 12 -> "12th", 23 -> "23rd".
std::string ordinal(uint64_t n);
// "faster than 73% of 1,204 reports; 3rd of 12 with this chip", with
// "(lower is better)" after the count for latencies. The percentage is
// rounded down, so it never claims more than the count supports. Equal
// figures are named as ties rather than counted as slower ("faster than 40%
// of 10 reports, as fast as 2 others"; "as fast as the fastest of 3 reports
// (all 3 equal); tied 1st of 3 with this chip"), so that no tie reads as
// "faster than 0%" beside "1st".
std::string rankWording(const Standing& overall, const std::optional<ChipRank>& chip, bool lowerIsBetter);

// A figure against the baseline's: "+12%" or "−30%" (U+2212), and whether
// that is better (+1), worse (-1) or the same once rounded (0).
struct Ratio {
  std::string Text;
  int Direction = 0;
};
// None when either figure is not measured (zero, negative or not finite).
std::optional<Ratio> ratioTo(double value, double baseline, bool lowerIsBetter);

// Where each figure of one report stands among the stored reports.
struct FigureRank {
  std::optional<Spread> Marks;  // none when no stored report measures it
  Standing Overall;
  std::optional<ChipRank> Chip;
};
using FigureRanks = std::array<FigureRank, kFigureCount>;
