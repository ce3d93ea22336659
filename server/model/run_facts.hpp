// SPDX-License-Identifier: Apache-2.0
// What the regression detector needs of one stored report: its figures and
// their own spreads, which figures a disturbed stage measured, and the
// fields that describe the machine.
#pragma once

#include <array>
#include <string_view>

#include "records.hpp"
#include "regression.hpp"

// The stage whose conditions cover a figure: "compute" (CPU and memory),
// "disk", "gpu" or "ai".
std::string_view stageOfFigure(size_t figure);

// Per figure, whether the report says that other load, steal or other I/O
// disturbed the stage that measured it: its conditions over the limits, or
// its own disturbance warning for that stage. In a repeated run only the
// disturbed repetitions that the headline kept count; those left out of the
// median no longer touch it.
std::array<bool, kFigureCount> disturbedFigures(const Report& report);

PlatformFacts platformFactsOf(const Report& report);

RunFacts runFactsOf(const Report& report);

// What a stored row alone says, for a report whose body cannot be read:
// figures, spreads and the platform fields the row keeps; no disturbance.
RunFacts runFactsOfRow(const ReportRow& row);
