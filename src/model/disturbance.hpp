// SPDX-License-Identifier: Apache-2.0
// When a stage's conditions say that other work disturbed its measurement:
// the limits are shared by the program, which warns, and the results server,
// which keeps a disturbed figure out of a host's baseline.
#pragma once

#include "records.hpp"

// Above these a stage's figures are flagged as disturbed.
inline constexpr double kOtherLoadLimitPercent = 10;
inline constexpr double kStealLimitPercent = 5;
inline constexpr double kOtherIOLimitFraction = 0.10;  // of our own bytes

inline bool otherIOTooHigh(const StageConditions& c) {
  return c.OtherIOBytes && c.OwnIOBytes &&
         static_cast<double>(*c.OtherIOBytes) > kOtherIOLimitFraction * static_cast<double>(*c.OwnIOBytes);
}

// Other load, steal or other I/O over its limit; unknown counters are not.
inline bool overDisturbanceLimits(const StageConditions& c) {
  return (c.OtherLoadPercent && *c.OtherLoadPercent > kOtherLoadLimitPercent) ||
         (c.StealPercent && *c.StealPercent > kStealLimitPercent) || otherIOTooHigh(c);
}
