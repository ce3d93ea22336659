// SPDX-License-Identifier: Apache-2.0
// The "within noise" rule and the rank test behind it, on cases whose answers
// come from the Mann-Whitney tables and hand counts, not from the code.
#include "noise.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two samples from an ascending order written as letters: "aabab" puts a's
// values at ranks 1, 2 and 4. U of a counts, for each a, the b's below it.
std::pair<std::vector<double>, std::vector<double>> fromOrder(const std::string& order) {
  std::pair<std::vector<double>, std::vector<double>> s;
  for (size_t i = 0; i < order.size(); ++i) (order[i] == 'a' ? s.first : s.second).push_back(10.0 + i);
  return s;
}

TEST(MannWhitney, ExactPValuesAgainstTheTables) {
  struct Case {
    std::string order;
    bool significant;  // two-sided, at the 5% level
  } cases[] = {
      // n = 5 and 5: the table's critical U is 2. The counts of orderings
      // with U = 0..3 are 1, 1, 2, 3 of 252 (partitions of U into at most
      // five parts of at most five), so U = 2 gives p = 2 * 4/252 = 0.032
      // and U = 3 gives 2 * 7/252 = 0.056.
      {"aaaabbabbb", true},   // U = 2
      {"aaaabbbabb", false},  // U = 3
      {"aaaaabbbbb", true},   // U = 0
      // n = 8 and 8: critical U 13.
      {"aaaaaabbbbbabbba", true},   // U = 5 + 8 = 13
      {"aaaaaabbbbbbabba", false},  // U = 6 + 8 = 14
      // n = 5 and 6: critical U 3.
      {"aaaabbbabbb", true},   // U = 3
      {"aaaabbbbabb", false},  // U = 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const auto [a, b] = fromOrder(c.order);
    const double p = mannWhitneyP(a, b);
    EXPECT_EQ(p < 0.05, c.significant) << p;
    // The test is two-sided: the roles can swap.
    EXPECT_DOUBLE_EQ(mannWhitneyP(b, a), p);
  }
  const auto [a, b] = fromOrder("aaaabbabbb");
  EXPECT_NEAR(mannWhitneyP(a, b), 8.0 / 252, 1e-12);
}

TEST(MannWhitney, TiesUseTheNormalApproximation) {
  // All equal: no evidence of a shift at all.
  EXPECT_DOUBLE_EQ(mannWhitneyP({5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}), 1);
  // Ten 1s against nine 2s and a 1: U = 10 * 0.5 = 5 against a mean of 50;
  // with ties of 11 and 9 the variance is 100/12 * (21 - (1320 + 720) / 380)
  // = 130.26, so z = (50 - 5 - 0.5) / 11.413 = 3.899 and p = 9.66e-5.
  std::vector<double> a(10, 1), b(9, 2);
  b.push_back(1);
  EXPECT_NEAR(mannWhitneyP(a, b), 9.66e-5, 0.01e-5);
}

TEST(WithinNoise, RangesBelowFiveValuesTheRankTestFromFive) {
  struct Case {
    const char* what;
    std::vector<double> a, b;
    bool noise;
  } cases[] = {
      {"two single runs are never noise", {100}, {103}, false},
      {"overlapping ranges", {98, 100, 103}, {102, 104, 106}, true},
      {"touching ranges", {98, 100, 102}, {102, 104, 106}, true},
      {"separated ranges", {98, 100, 101}, {102, 104, 106}, false},
      {"a single run inside a range", {100}, {97, 99, 102}, true},
      {"a single run outside a range", {110}, {97, 99, 102}, false},
      // Five each: the ranges overlap, but only one a beats any b (two of
      // them: U = 2, p = 0.032), a real shift.
      {"overlap the rank test rejects", {100, 101, 102, 103, 106}, {104, 105, 107, 108, 109}, false},
      {"interleaved", {100, 102, 104, 106, 108}, {101, 103, 105, 107, 109}, true},
      {"four and five: ranges decide", {100, 101, 102, 106}, {104, 105, 107, 108, 109}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(withinNoise(c.a, c.b), c.noise) << c.what;
}

TEST(WithinNoise, SampleOfAReportKeepsOnlyKeptValues) {
  Report r;
  const size_t chase = figureAt("pointer_chase_ns");
  EXPECT_EQ(figureSample(r, chase, 90.0), std::vector<double>{90.0});
  EXPECT_TRUE(figureSample(r, chase, std::nullopt).empty());
  r.Repeat = RepeatedRun{};
  r.Repeat->Figures.push_back({"memory.pointer_chase_ns", {91, 300, 90, 0, 89}, {2}, 89, 90, 91, 1.1});
  EXPECT_EQ(figureSample(r, chase, 90.0), (std::vector<double>{91, 90, 89}));
}

}  // namespace
