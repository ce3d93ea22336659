// SPDX-License-Identifier: Apache-2.0
// How the pages and their charts write numbers, units, sizes and times, in
// one place, so that a figure reads the same in a table, a chart's title and
// a caption. A figure that was not measured reads "not measured", never 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures.hpp"
#include "regression.hpp"

// 1204 -> "1,204".
std::string groupDigits(uint64_t n);
// -1204 -> "-1,204".
std::string intText(int64_t v);
// "1,234.5": printf's rounding to the given decimals, thousands grouped; NaN,
// +Inf and -Inf for non-finite values; no sign on a value that rounds to 0.
std::string decimalText(double v, int decimals);
// decimalText, or "not measured" for a missing value.
std::string measuredText(std::optional<double> v, int decimals);
// "1,234.5 GFLOPS" (the number alone when unit is empty), or "not measured".
std::string withUnit(std::optional<double> v, int decimals, std::string_view unit);
// In the figure's own decimals and unit.
std::string withUnit(std::optional<double> v, const Figure& f);
// A repeated run's relative spread: "1.2%", one decimal ("0.0%" when the
// values agree).
std::string spreadText(double percent);
// "1.5 GiB": binary multiples with one decimal, whole bytes as "512 B".
std::string bytesText(uint64_t n);
// "2026-12-16 21:04 UTC" from nanoseconds since the epoch.
std::string timeText(int64_t ns);
// The date of timeText: "2026-12-16".
std::string dateText(int64_t ns);
// "kernel 6.1.0-18-amd64 \u2192 6.1.0-21-amd64; governors performance \u2192
// powersave"; empty without changes.
std::string changesText(const std::vector<PlatformChange>& changes);
