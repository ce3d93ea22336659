// SPDX-License-Identifier: Apache-2.0
// The entry point's work after the process starts: flags, one run, the
// report printed, the optional submission, and the exit status.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"
#include "flags.hpp"
#include "records.hpp"

// Performs one benchmark pass with the parsed settings; main passes
// runBenchmarks, tests a stand-in.
using RunFunction = std::function<Result<Report>(const Options&)>;

// argv as the process received it (argv[0] is the program path). Returns the
// exit status: 0 done, 1 run or JSON encoding failed, 2 rejected command line
// or failed submission.
int runEntryPoint(const std::vector<std::string>& argv, const RunFunction& run, std::FILE* out, std::FILE* err);
