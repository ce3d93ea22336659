// SPDX-License-Identifier: Apache-2.0
#include "ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Random data with many ties, as stored figures have when rounded.
std::vector<double> randomValues(std::mt19937_64& rng, size_t n) {
  // Multiples of 2.5 from 2.5 to 100, just 40 different values, so ties are common and certain
  // once n exceeds 40. They are exact in binary, which lets the tests compare with ==.
  std::uniform_int_distribution<int> d(1, 40);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng) * 2.5;
  return v;
}

TEST(Percentile, KnownValues) {
  // The percentile sits at position q * (n - 1) and is interpolated between neighbours. For 0.1
  // that is position 0.4, hence 1.4; for 0.9 it is 3.6, hence 4.6.
  const std::vector<double> five = {1, 2, 3, 4, 5};
  EXPECT_DOUBLE_EQ(percentile(five, 0), 1);
  EXPECT_DOUBLE_EQ(percentile(five, 0.1), 1.4);
  EXPECT_DOUBLE_EQ(percentile(five, 0.5), 3);
  EXPECT_DOUBLE_EQ(percentile(five, 0.9), 4.6);
  EXPECT_DOUBLE_EQ(percentile(five, 1), 5);
  EXPECT_DOUBLE_EQ(percentile({7}, 0.9), 7);
  EXPECT_DOUBLE_EQ(percentile({10, 20}, 0.5), 15);
}

TEST(Percentile, BetweenNeighboursAndMonotone) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // At least one value, since front() and back() below need a non-empty vector.
    auto v = randomValues(rng, 1 + rng() % 60);
    std::sort(v.begin(), v.end());
    double last = v.front();
    // Adding 0.05 repeatedly can end a hair above 1; the looser bound keeps that last step in the
    // test.
    for (double q = 0; q <= 1.0001; q += 0.05) {
      const double p = percentile(v, q);
      // At least a share q of the values lie at or below p, and at least
      // 1 - q at or above it (counted on the n - 1 gaps).
      const auto below = std::count_if(v.begin(), v.end(), [&](double x) { return x <= p + 1e-9; });
      const auto above = std::count_if(v.begin(), v.end(), [&](double x) { return x >= p - 1e-9; });
      // Positions are counted in gaps, one fewer than values. With five values and q = 0.5 the
      // position is 2, so at least three values must lie at or below p: 3 - 1 >= 2.
      const double n1 = static_cast<double>(v.size() - 1);
      EXPECT_GE(static_cast<double>(below - 1), std::floor(q * n1 + 1e-9) - 1e-9);
      EXPECT_GE(static_cast<double>(above - 1), std::floor((1 - q) * n1 + 1e-9) - 1e-9);
      // A larger share must never give a smaller value, within rounding.
      EXPECT_GE(p, last - 1e-12);
      last = p;
    }
    const auto s = spreadOf(v);
    // Stops here when there is no spread, because the lines below dereference it.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Count, v.size());
    EXPECT_EQ(s->Min, v.front());
    EXPECT_EQ(s->Max, v.back());
    EXPECT_LE(s->Min, s->P10);
    EXPECT_LE(s->P10, s->P50);
    EXPECT_LE(s->P50, s->P90);
    EXPECT_LE(s->P90, s->Max);
  }
  // Nothing to spread gives no result rather than one full of zeros.
  EXPECT_FALSE(spreadOf({}));
}

// Counts by a plain scan over the values and compares that with both ranking functions, in both
// directions.
TEST(Standing, MatchesBruteForceCount) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    auto v = randomValues(rng, 1 + rng() % 80);
    std::sort(v.begin(), v.end());
    // Each third round probes a stored value, so Equal is at least 1 there. The others use whole
    // numbers from 0 to 109, which may fall between values or outside the range on either side.
    const double probe = (round % 3 == 0) ? v[rng() % v.size()] : static_cast<double>(rng() % 110);
    for (bool lower : {false, true}) {
      size_t worse = 0, better = 0, equal = 0;
      for (double x : v) {
        // "Worse" follows the direction of the figure: for a latency the larger values are the
        // worse ones. The comparison adds 0 or 1.
        worse += lower ? (x > probe) : (x < probe);
        better += lower ? (x < probe) : (x > probe);
        equal += x == probe;
      }
      const Standing s = standingAmong(v, probe, lower);
      EXPECT_EQ(s.Worse, worse);
      EXPECT_EQ(s.Equal, equal);
      EXPECT_EQ(s.Count, v.size());
      const ChipRank c = chipRankAmong(v, probe, lower);
      // Only strictly better values push the rank down, so equal ones share it: 10 among {10, 10,
      // 30} with lower is better is 1st.
      EXPECT_EQ(c.Rank, better + 1);
      EXPECT_EQ(c.Equal, equal);
      EXPECT_EQ(c.Count, v.size());
    }
  }
}

TEST(Wording, Ordinals) {
  // 11, 12 and 13 take "th" despite their last digit, also after a hundred (111th), while 101 and
  // 1001 follow the usual rule.
  const std::pair<uint64_t, const char*> ords[] = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},     {11, "11th"},   {12, "12th"},   {13, "13th"},
      {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {101, "101st"}, {111, "111th"}, {112, "112th"}, {1001, "1,001st"}};
  for (const auto& [n, s] : ords) EXPECT_EQ(ordinal(n), s);
}

// Ranks computed from stored values, so that each case reads as the page
// would: no ties, a tie at the top, everyone equal, ties in the middle, and
// the same for a figure where lower is better.
TEST(Wording, RankSentencesCountTiesAsTies) {
  // The value is itself one of "all", so Equal counts it too and the text subtracts it. For 20
  // among {10, 20, 20, 20, 30}, one of five is worse (20%) and three are equal, hence "2 others".
  struct Case {
    std::vector<double> all, chip;
    double value;
    bool lower;
    std::string text;
  } cases[] = {
      {{10, 20, 30, 40}, {20, 40}, 30, false, "faster than 50% of 4 reports; 2nd of 2 with this chip"},
      {{10, 20, 30, 40}, {20, 30}, 30, true, "faster than 25% of 4 reports (lower is better); 2nd of 2 with this chip"},
      {{10, 20, 40, 40},
       {40, 40},
       40,
       false,
       "as fast as the fastest of 4 reports (2 equal), faster than the other 50%; tied 1st of 2 with this chip"},
      {{10, 10, 20, 30},
       {10, 10, 30},
       10,
       true,
       "as fast as the fastest of 4 reports (2 equal; lower is better), faster than the other 50%; tied 1st of 3 with "
       "this chip"},
      {{7, 7, 7},
       {7, 7, 7},
       7,
       false,
       "as fast as the fastest of 3 reports (all 3 equal); tied 1st of 3 with this chip"},
      {{7, 7},
       {7},
       7,
       true,
       "as fast as the fastest of 2 reports (both equal; lower is better); the only one with this chip"},
      {{10, 20, 20, 20, 30},
       {20, 20, 30},
       20,
       false,
       "faster than 20% of 5 reports, as fast as 2 others; tied 2nd of 3 with this chip"},
      {{10, 20, 20, 30},
       {10, 20},
       20,
       true,
       "faster than 25% of 4 reports (lower is better), as fast as 1 other; 2nd of 2 with this chip"},
      {{5}, {5}, 5, false, "the only report; the only one with this chip"},
  };
  for (const auto& c : cases) {
    const auto text =
        rankWording(standingAmong(c.all, c.value, c.lower), chipRankAmong(c.chip, c.value, c.lower), c.lower);
    EXPECT_EQ(text, c.text);
  }
}

TEST(Wording, RankSentences) {
  // Standing lists worse, count, equal; ChipRank lists rank, count, equal. Percentages are rounded
  // down: 879 of 1,204 gives 73%, and 1,000 of 2,100 is 47.6% and reads 47%. A chip count of 0
  // drops the chip clause, just as a missing ChipRank does.
  struct Case {
    Standing overall;
    std::optional<ChipRank> chip;
    bool lower;
    std::string text;
  } cases[] = {
      {{879, 1204, 1}, ChipRank{3, 12, 1}, false, "faster than 73% of 1,204 reports; 3rd of 12 with this chip"},
      {{879, 1204, 1},
       ChipRank{3, 12, 1},
       true,
       "faster than 73% of 1,204 reports (lower is better); 3rd of 12 with this chip"},
      // 99.9% is never rounded up to a claim of 100%.
      {{999, 1000, 1}, std::nullopt, false, "faster than 99% of 1,000 reports"},
      {{5, 10, 1}, ChipRank{0, 0, 0}, false, "faster than 50% of 10 reports"},
      {{1000, 2100, 1100},
       ChipRank{1, 1500, 1500},
       false,
       "as fast as the fastest of 2,100 reports (1,100 equal), faster than the other 47%; tied 1st of 1,500 with this "
       "chip"},
  };
  for (const auto& c : cases) EXPECT_EQ(rankWording(c.overall, c.chip, c.lower), c.text);
}

TEST(Ratio, Cases) {
  // Direction is 1 for better, -1 for worse and 0 for no visible change, so a difference that
  // rounds to 0% has no direction either. The minus is U+2212, not a hyphen.
  struct Case {
    double value, base;
    bool lower;
    std::optional<std::string> text;
    int direction;
  } cases[] = {
      {112, 100, false, "+12%", 1},     {70, 100, false, "\u221230%", -1},
      {70, 100, true, "\u221230%", 1},  // a shorter latency is better
      {130, 100, true, "+30%", -1},     {100.4, 100, false, "0%", 0},
      {99.6, 100, true, "0%", 0},       {1250, 100, false, "+1,150%", 1},
      {1, 0, false, std::nullopt, 0},    // baseline not measured
      {0, 100, false, std::nullopt, 0},  // figure not measured
  };
  for (const auto& c : cases) {
    const auto r = ratioTo(c.value, c.base, c.lower);
    // Asserted first because the code below dereferences both optionals once it knows that a ratio
    // exists.
    ASSERT_EQ(r.has_value(), c.text.has_value()) << c.value << " vs " << c.base;
    if (!r) continue;
    EXPECT_EQ(r->Text, *c.text);
    EXPECT_EQ(r->Direction, c.direction) << r->Text;
  }
}

}  // namespace
