// SPDX-License-Identifier: Apache-2.0
#include "format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Values that printf would spell its own way; the table below fixes the spellings "NaN", "+Inf"
// and "-Inf".
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Format, Decimals) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {0.0, 1, "0.0"},
      {7, 0, "7"},
      {999, 0, "999"},
      {1000, 0, "1,000"},
      {1234.56, 1, "1,234.6"},
      {1234567.0, 0, "1,234,567"},
      {999.96, 1, "1,000.0"},  // rounding carries into a new group
      {-1234.5, 2, "-1,234.50"},
      {-0.04, 1, "0.0"},  // no "-0.0"
      {-0.0, 0, "0"},
      {2.5, 0, "2"},  // printf's rounding: half to even
      {3.5, 0, "4"},
      {1e21, 0, "1,000,000,000,000,000,000,000"},
      {kNaN, 1, "NaN"},
      {kInf, 1, "+Inf"},
      {-kInf, 2, "-Inf"},
  };
  // The value and decimals are streamed so that a failure names the row.
  for (const auto& c : cases) EXPECT_EQ(decimalText(c.v, c.decimals), c.text) << c.v << " " << c.decimals;
}

TEST(Format, MissingAndUnits) {
  EXPECT_EQ(measuredText(std::nullopt, 1), "not measured");
  // 12.25 is exact in binary, so this is a true tie and goes to the even digit, 12.2. The same
  // holds for 24.125 below.
  EXPECT_EQ(measuredText(12.25, 1), "12.2");
  EXPECT_EQ(withUnit(std::nullopt, 2, "GB/s"), "not measured");
  EXPECT_EQ(withUnit(24.125, 2, "GB/s"), "24.12 GB/s");
  // An empty unit must leave no trailing space.
  EXPECT_EQ(withUnit(1536.0, 0, ""), "1,536");
  // This overload takes decimals and unit from the figure's entry in kFigures, so 95.66 becomes
  // "95.7 ns".
  const Figure& chase = kFigures[figureAt("pointer_chase_ns")];
  EXPECT_EQ(withUnit(95.66, chase), "95.7 ns");
  EXPECT_EQ(withUnit(std::nullopt, chase), "not measured");
}

// The smallest int64_t has no positive counterpart in its own type: negating it overflows, so its
// magnitude, 9223372036854775808, has to be formed as unsigned.
TEST(Format, Integers) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1204, "1,204"},
      {-1204, "-1,204"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(intText(v), text);
  EXPECT_EQ(groupDigits(std::numeric_limits<uint64_t>::max()), "18,446,744,073,709,551,615");
}

// Below 1024 the count is printed whole and ungrouped; above, with one decimal in the largest unit
// that fits. The uint64_t maximum is just under 16 EiB and rounds to 16.0.
TEST(Format, Bytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {268435456, "256.0 MiB"},
      {34359738368, "32.0 GiB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(bytesText(n), text);
}

TEST(Format, Times) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {1797458040LL * 1000000000LL + 5, "2026-12-16 21:54 UTC"},
      {-1, "1969-12-31 23:59 UTC"},  // a second before the epoch, not the epoch
  };
  // Times are cut down to the minute, so the 5 ns vanish. Before the epoch the cut must go
  // downwards: plain integer division would turn -1 ns into 1970.
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(timeText(ns), text);
    // The date is the first ten characters of the full text, so both functions must agree on the
    // day.
    EXPECT_EQ(dateText(ns), std::string(text).substr(0, 10));
  }
}

}  // namespace
