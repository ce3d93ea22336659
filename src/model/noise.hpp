// SPDX-License-Identifier: Apache-2.0
// Whether two figures differ beyond the noise of the runs that measured
// them: a repeated run carries every value of a figure, and two figures
// whose values cannot be told apart are "within noise" rather than better
// or worse. The compare page and the CI gate judge by this one rule.
#pragma once

#include <optional>
#include <vector>

#include "figure_table.hpp"
#include "records.hpp"

// The figure's entry in a repeated run's "repeat" figures; none when the
// report was not repeated or that figure has no entry.
const FigureSpread* repeatedFigure(const Report& report, size_t figure);

// The values a report's headline figure was taken from: a repeated run's
// kept values (neither left out nor unmeasured); the headline alone for a
// run that was not repeated; empty when the figure was not measured.
std::vector<double> figureSample(const Report& report, size_t figure, const std::optional<double>& headline);

// The two-sided p-value of the Mann-Whitney U test (rank-sum test) for a
// shift between samples a and b: exact from the distribution of U when
// there are no ties and neither sample has more than 20 values, otherwise
// the normal approximation with tie and continuity corrections. Both samples
// must be non-empty.
double mannWhitneyP(const std::vector<double>& a, const std::vector<double>& b);

// With 5 or more values on each side, within noise when the rank test finds
// no difference at the 5% level; with fewer, when the two ranges [min, max]
// overlap. Two single values (runs not repeated) are never within noise:
// there is no spread to judge by.
bool withinNoise(const std::vector<double>& a, const std::vector<double>& b);
