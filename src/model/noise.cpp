// SPDX-License-Identifier: Apache-2.0
#include "noise.hpp"

#include <algorithm>
#include <cmath>

namespace {

// With three values a side, even fully separated samples give p = 2/20 = 0.1, which could never
// fall below kLevel, so withinNoise compares ranges for small samples.
constexpr size_t kRankTestMinimum = 5;
// Bounds the tables uCounts builds to 21 rows of 401 entries; the counts, at most C(40, 20) or
// about 1.4e11 in total, are still exact in a double.
constexpr size_t kExactLimit = 20;
constexpr double kLevel = 0.05;

// U of a: pairs (x in a, y in b) with x > y, ties counting one half.
double uStatistic(const std::vector<double>& a, const std::vector<double>& b) {
  double u = 0;
  for (double x : a)
    for (double y : b) u += x > y ? 1 : x == y ? 0.5 : 0;
  return u;
}

// Takes a copy because sorting is what brings equal values next to each other; mannWhitneyP still
// needs its own order afterwards.
bool hasTies(std::vector<double> all) {
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) != all.end();
}

// How many of the C(m+n, m) orderings give each U from 0 to m*n, by the
// recurrence count(m, n, u) = count(m-1, n, u-n) + count(m, n-1, u).
std::vector<double> uCounts(size_t m, size_t n) {
  // table[j][u] for the current m, j = 0..n
  std::vector<std::vector<double>> table(n + 1, std::vector<double>(m * n + 1, 0));
  for (size_t j = 0; j <= n; ++j) table[j][0] = 1;  // m = 0: one ordering, U = 0
  for (size_t i = 1; i <= m; ++i) {
    // The zero fill matters: next[j - 1][u] is read for u above i * (j - 1), where no ordering
    // exists. For m = n = 2 the result is 1, 1, 2, 1, 1, the C(4, 2) = 6 orderings.
    std::vector<std::vector<double>> next(n + 1, std::vector<double>(m * n + 1, 0));
    next[0][0] = 1;  // n = 0
    for (size_t j = 1; j <= n; ++j)
      for (size_t u = 0; u <= i * j; ++u) next[j][u] = (u >= j ? table[j][u - j] : 0) + next[j - 1][u];
    table = std::move(next);
  }
  return table[n];
}

}  // namespace

// The pointer leads into r.Repeat, so it is valid only while the report lives and its figures are
// not changed.
const FigureSpread* repeatedFigure(const Report& r, size_t figure) {
  if (!r.Repeat || figure >= kFigureCount) return nullptr;
  for (const auto& f : r.Repeat->Figures)
    if (f.Figure == kFigures[figure].Path) return &f;
  return nullptr;
}

std::vector<double> figureSample(const Report& report, size_t figure, const std::optional<double>& headline) {
  if (!headline) return {};
  const FigureSpread* s = repeatedFigure(report, figure);
  if (!s) return {*headline};
  std::vector<double> kept;
  for (size_t i = 0; i < s->Values.size(); ++i) {
    // LeftOut counts repetitions from 1: with values 10, 0, 12 and repetition 3 left out, only 10
    // is kept.
    const auto rep = static_cast<int64_t>(i + 1);
    if (s->Values[i] > 0 && std::isfinite(s->Values[i]) &&
        std::find(s->LeftOut.begin(), s->LeftOut.end(), rep) == s->LeftOut.end())
      kept.push_back(s->Values[i]);
  }
  // Falling back to the headline keeps the sample non-empty whenever there is a headline.
  return kept.empty() ? std::vector<double>{*headline} : kept;
}

double mannWhitneyP(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t m = a.size(), n = b.size();
  const double u = uStatistic(a, b);
  const double mn = static_cast<double>(m * n);
  std::vector<double> all = a;
  all.insert(all.end(), b.begin(), b.end());
  if (!hasTies(all) && m <= kExactLimit && n <= kExactLimit) {
    const std::vector<double> counts = uCounts(m, n);
    double total = 0, below = 0, above = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      total += counts[k];
      // The observed U counts in both tails, so doubling the smaller one can pass the total: for m
      // = n = 2 and u = 2 it gives 2 * 4 / 6, hence the cap at 1. Five values all above five
      // others give 2/252, about 0.008.
      if (static_cast<double>(k) <= u) below += counts[k];
      if (static_cast<double>(k) >= u) above += counts[k];
    }
    return std::min(1.0, 2 * std::min(below, above) / total);
  }
  // Normal approximation; ties shrink the variance by sum(t^3 - t).
  std::sort(all.begin(), all.end());
  double ties = 0;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    const double t = static_cast<double>(j - i);
    // A value without a tie adds 0, a group of three adds 27 - 3 = 24.
    ties += t * t * t - t;
    i = j;
  }
  const double total = static_cast<double>(m + n);
  const double variance = mn / 12 * ((total + 1) - ties / (total * (total - 1)));
  // When all values are equal the tie term cancels total + 1 and the variance is 0; returning 1
  // avoids dividing by it.
  if (!(variance > 0)) return 1;
  // The 0.5 is the continuity correction; the clamp stops it from turning a U at the centre into a
  // negative distance.
  const double z = std::max(0.0, std::fabs(u - mn / 2) - 0.5) / std::sqrt(variance);
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

bool withinNoise(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty() || (a.size() == 1 && b.size() == 1)) return false;
  if (a.size() >= kRankTestMinimum && b.size() >= kRankTestMinimum) return mannWhitneyP(a, b) >= kLevel;
  const auto [aMin, aMax] = std::minmax_element(a.begin(), a.end());
  const auto [bMin, bMax] = std::minmax_element(b.begin(), b.end());
  // Ranges that only touch overlap too: 10 to 12 and 12 to 15 are within noise.
  return *aMin <= *bMax && *bMin <= *aMax;
}
