// SPDX-License-Identifier: Apache-2.0
// The arithmetic of a repeated run, on values worked out by hand.
#include "spread.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Spread, MedianAndRelativeMedianAbsoluteDeviation) {
  struct Case {
    std::vector<double> values;
    double median, spreadPercent;
  } cases[] = {
      {{42}, 42, 0},
      {{100, 130, 90}, 100, 10},  // deviations 0, 30, 10
      // Even count: the mean of the middle two. 10, 20, 30, 40 has median 25
      // and deviations 15, 5, 5, 15, whose median is 10: 40%.
      {{40, 10, 30, 20}, 25, 40},
      // One wild value moves neither: deviations 2, 1, 0, 0, 999.
      {{99, 100, 101, 101, 1100}, 101, 100.0 / 101},
      {{5, 5, 5, 5, 5, 6}, 5, 0},
      {{0, 0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(medianOf(c.values), c.median) << c.values.size();
    EXPECT_DOUBLE_EQ(spreadPercentOf(c.values), c.spreadPercent) << c.values.size();
  }
}

TEST(Spread, SummaryKeepsNeitherLeftOutNorUnmeasuredValues) {
  FigureSpread f;
  // Repetition 2 left out, repetition 4 measured nothing: kept 100, 104, 96.
  ASSERT_TRUE(summarizeFigure({100, 50, 104, 0, 96}, {2}, f));
  EXPECT_EQ(f.Values, (std::vector<double>{100, 50, 104, 0, 96}));
  EXPECT_EQ(f.LeftOut, (std::vector<int64_t>{2}));
  EXPECT_EQ(f.Min, 96);
  EXPECT_EQ(f.Max, 104);
  EXPECT_EQ(f.Median, 100);
  EXPECT_DOUBLE_EQ(f.SpreadPercent, 4);  // deviations 0, 4, 4

  FigureSpread none;
  EXPECT_FALSE(summarizeFigure({0, 0, 7}, {3}, none));
}

TEST(Spread, SlotsFollowTheSectionsPresent) {
  Report r;
  EXPECT_EQ(figureSlots(r).size(), 10u);
  r.GPU = GPUResult{};
  r.AI = AIResult{};
  r.AI->Gemm = {{"fp16", 1.5, 3}, {"int8", 3, 3}};
  const auto slots = figureSlots(r);
  ASSERT_EQ(slots.size(), 19u);
  EXPECT_EQ(slots[14].Path, "ai.gemm.fp16");
  *slots[15].Value = 7;
  EXPECT_EQ(r.AI->Gemm[1].TFLOPS, 7);
}

}  // namespace
