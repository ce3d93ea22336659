// SPDX-License-Identifier: Apache-2.0
// Reads one report (JSON) on standard input and prints its text report, then
// its indented JSON: the client's two outputs for a fixed report, so that a
// change that must not alter them can be compared byte for byte
// (tests/bench/output_snapshot.py). Not a test.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "json.hpp"
#include "report.hpp"

int main() {
  const std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto [report, err] = decodeReport(in);
  if (err) {
    std::fprintf(stderr, "render_report: %s\n", err.message().c_str());
    return 1;
  }
  std::fputs(textReport(report).c_str(), stdout);
  auto [json, jerr] = encodeReport(report, JsonStyle::Indented);
  if (jerr) {
    std::fprintf(stderr, "render_report: %s\n", jerr.message().c_str());
    return 1;
  }
  std::fputs(json.c_str(), stdout);
  return 0;
}
