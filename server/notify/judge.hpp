// SPDX-License-Identifier: Apache-2.0
// Which confirmed marks a host's newest runs brought: the detector judges a
// run only on the runs before it and the one after, so the marks of one
// evaluation that the evaluation without the newest runs lacks are new.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "regression.hpp"
#include "storage.hpp"

struct NewMark {
  size_t Run = 0;  // index in the runs given, oldest first
  FigureMark Mark;
};

// The marks confirmed by runs[firstNew..]: confirmed when the detector sees
// the runs up to one of them and not when it sees only those before it.
std::vector<NewMark> newConfirmedMarks(const std::vector<RunFacts>& runs, size_t firstNew,
                                       const RegressionSettings& settings, const FigureValues& prior);

// One host's newest runs, oldest first, with their facts.
struct HostRuns {
  std::vector<ListedReport> Runs;
  std::vector<RunFacts> Facts;
};

// Reads a host's newest `depth` runs and their facts; each body is decoded
// once and its facts kept by slug (a stored report never changes).
class HostReader {
 public:
  explicit HostReader(Store& store) : store_(store) {}
  Result<HostRuns> read(const std::string& host, int depth);

 private:
  Store& store_;
  std::unordered_map<std::string, RunFacts> facts_;
};
