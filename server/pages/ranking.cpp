// SPDX-License-Identifier: Apache-2.0
#include "ranking.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"

// Places a figure within an ascending column of stored values and words the result for the pages.
// The two counting functions find the run of equal values by binary search, one counting what is
// strictly worse and the other what is strictly better, and rankWording joins their results into
// one phrase. Columns must be ascending and free of NaN, or the searches mean nothing. An empty
// column must not reach percentile, where size() - 1 would wrap; spreadOf checks for that first.
double percentile(const std::vector<double>& sorted, double q) {
  const double h = static_cast<double>(sorted.size() - 1) * std::clamp(q, 0.0, 1.0);
  const auto lo = static_cast<size_t>(std::floor(h));
  // At q = 1, or with a single value, there is no upper neighbour to interpolate towards. With
  // four values and q = 0.5, h is 1.5, halfway between the second and third.
  if (lo + 1 >= sorted.size()) return sorted.back();
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[lo + 1] - sorted[lo]);
}

std::optional<Spread> spreadOf(const std::vector<double>& sorted) {
  if (sorted.empty()) return std::nullopt;
  return Spread{sorted.size(),           sorted.front(),          percentile(sorted, 0.1),
                percentile(sorted, 0.5), percentile(sorted, 0.9), sorted.back()};
}

Standing standingAmong(const std::vector<double>& sorted, double value, bool lowerIsBetter) {
  const auto [from, to] = std::equal_range(sorted.begin(), sorted.end(), value);
  // In 10, 20, 20, 30, 40 the value 20 has one worse when higher is better, two when lower is.
  const auto worse = lowerIsBetter ? sorted.end() - to : from - sorted.begin();
  return Standing{static_cast<size_t>(worse), sorted.size(), static_cast<size_t>(to - from)};
}

ChipRank chipRankAmong(const std::vector<double>& sorted, double value, bool lowerIsBetter) {
  const auto [from, to] = std::equal_range(sorted.begin(), sorted.end(), value);
  const auto better = lowerIsBetter ? from - sorted.begin() : sorted.end() - to;
  // Ties share a rank: two equal values with one better are both 2nd.
  return ChipRank{static_cast<size_t>(better) + 1, sorted.size(), static_cast<size_t>(to - from)};
}

std::string ordinal(uint64_t n) {
  const char* suffix = "th";
  // 11 to 13 keep "th" in every hundred, so 112 is "112th" but 122 is "122nd".
  if (n % 100 < 11 || n % 100 > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return groupDigits(n) + suffix;
}

std::string rankWording(const Standing& overall, const std::optional<ChipRank>& chip, bool lowerIsBetter) {
  const uint64_t pct = overall.Count == 0 ? 0 : overall.Worse * 100 / overall.Count;
  const std::string reports = groupDigits(overall.Count) + (overall.Count == 1 ? " report" : " reports");
  const std::string lower = lowerIsBetter ? "lower is better" : "";
  // Equal includes the report's own value; it is 0 when the value isn't in the column, and
  // subtracting would wrap.
  const size_t others = overall.Equal > 0 ? overall.Equal - 1 : 0;
  std::string out;
  if (overall.Count == 1) {
    out = "the only report";
  } else if (others == 0) {
    out = "faster than " + std::to_string(pct) + "% of " + reports + (lowerIsBetter ? " (" + lower + ")" : "");
  } else if (overall.Equal >= overall.Count) {
    out = "as fast as the fastest of " + reports + " (" +
          (overall.Count == 2 ? std::string("both") : "all " + groupDigits(overall.Count)) + " equal" +
          (lowerIsBetter ? "; " + lower : "") + ")";
  } else if (overall.Worse + overall.Equal >= overall.Count) {
    // Tied at the top: the rest are all slower.
    out = "as fast as the fastest of " + reports + " (" + groupDigits(overall.Equal) + " equal" +
          (lowerIsBetter ? "; " + lower : "") + "), faster than the other " + std::to_string(pct) + "%";
  } else {
    out = "faster than " + std::to_string(pct) + "% of " + reports + (lowerIsBetter ? " (" + lower + ")" : "") +
          ", as fast as " + groupDigits(others) + (others == 1 ? " other" : " others");
  }
  if (chip && chip->Count == 1)
    out += "; the only one with this chip";
  else if (chip && chip->Count > 0)
    out += std::string("; ") + (chip->Equal > 1 ? "tied " : "") + ordinal(chip->Rank) + " of " +
           groupDigits(chip->Count) + " with this chip";
  return out;
}

std::optional<Ratio> ratioTo(double value, double baseline, bool lowerIsBetter) {
  // The negated comparisons also reject NaN.
  if (!(value > 0) || !(baseline > 0) || !std::isfinite(value) || !std::isfinite(baseline)) return std::nullopt;
  const double pct = std::round((value / baseline - 1) * 100);
  Ratio r;
  if (pct == 0) {
    r.Text = "0%";
    return r;
  }
  // Capped because converting a double beyond the integer's range is undefined.
  const auto magnitude = static_cast<uint64_t>(std::min(std::fabs(pct), 1e18));
  r.Text = (pct > 0 ? "+" : "\u2212") + groupDigits(magnitude) + "%";
  // A latency of 70 against 100 gives -30, which counts as better.
  r.Direction = (pct > 0) != lowerIsBetter ? 1 : -1;
  return r;
}
