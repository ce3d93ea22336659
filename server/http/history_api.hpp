// SPDX-License-Identifier: Apache-2.0
// The body of GET /api/hosts/HOST/history: a host's newest runs with their
// figures and marks, from the same Histories as the host page and the fleet
// panel.
#pragma once

#include <string>

#include "history.hpp"

// Runs the history API returns when no limit is given.
inline constexpr int kHistoryDefaultLimit = 100;

// The newest `limit` runs of history, oldest first. A mark's baseline and
// change are null when the run had no baseline yet (a disturbed run early
// in a host's history).
std::string historyJson(const std::string& host, const HostHistory& history, size_t limit,
                        const std::string& publicURL);
