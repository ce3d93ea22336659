// SPDX-License-Identifier: Apache-2.0
// The pages' routes: thin handlers that parse the request, ask the Store (and
// the pages' caches) and answer through reply::page.
#pragma once

#include <cstddef>

#include "history.hpp"
#include "httpd.hpp"
#include "storage.hpp"

// The most runs the host page draws (and the detector reads for it).
inline constexpr int kHostRuns = kHistoryRuns;
// At most this many reports on one comparison.
inline constexpr size_t kMaxCompared = 8;

// Fills the pages' caches from the store first (a second or so per 100,000
// reports), so that the first visitor does not wait for it.
// histories: shared with the history API, so that both show the same marks.
void installPages(Router& router, Store& store, Histories& histories);
