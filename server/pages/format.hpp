// How the pages write numbers, units, sizes and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "figures.hpp"

// "1,234.5" with the given decimals.
std::string fixed(double v, int decimals);
// "1,234.5 GFLOPS" in the figure's decimals and unit; "not measured".
std::string withUnit(std::optional<double> v, const Figure& f);
// "1.5 GiB", binary multiples with one decimal; "512 B".
std::string bytesText(uint64_t n);
// "-1,204".
std::string intText(int64_t v);
