// SPDX-License-Identifier: Apache-2.0
// The command line: its flags, their parser and the usage text.
#pragma once

#include <string>
#include <vector>

#include "version.hpp"

// Everything the command line sets: the run driver's four settings and the
// ones that stay with the entry point.
struct Options {
  std::string WorkDir = ".";
  bool SkipGPU = false;
  bool SkipAI = false;
  // How many times each measuring stage runs; the report gives medians.
  int Repeat = 1;
  bool JSON = false;
  bool Version = false;
  bool Submit = false;
  bool Redact = false;    // pseudonyms and placeholders for what identifies the machine or its user
  bool Unlisted = false;  // with -submit: reachable at its URL only
  std::string Server = defaultServerURL;
  std::string Delete;                // a report's URL: delete it (token from TORVANE_TOKEN) and run nothing
  std::string OpenMetrics;           // empty: no metrics file
  std::string Baseline;              // empty: no comparison
  std::string MaxRegression = "10";  // percent, checked by the entry point
};

enum class ParseOutcome {
  Run,    // flags accepted; Options are set
  Help,   // -h or -help: print the usage, exit 0
  Error,  // rejected: print Message and the usage, exit 2
};

inline constexpr int kMaxRepeat = 20;

struct ParsedFlags {
  ParseOutcome Outcome = ParseOutcome::Run;
  Options Opts;
  // With ParseOutcome::Error: one line (no newline) naming the offending flag.
  std::string Message;
};

// Parses the arguments after the program path. Flags take one or two dashes;
// parsing stops at the first non-flag argument or after a lone "--".
ParsedFlags parseFlags(const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per flag, sorted by name.
std::string usageText(const std::string& program);
