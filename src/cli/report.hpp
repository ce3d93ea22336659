// SPDX-License-Identifier: Apache-2.0
// The text report: a title, titled sections and one aligned line per figure.
#pragma once

#include <cstdio>
#include <string>

#include "records.hpp"
#include "sections.hpp"

// Width of the label column, in characters (code points), not bytes.
inline constexpr int keyColumnWidth = 18;

// The whole report as text, ending with an empty line.
std::string textReport(const Report& report);
// Writes textReport(report) to out; write errors are ignored.
void printTextReport(const Report& report, std::FILE* out = stdout);

// "  LABEL : VALUE\n" with the label padded to keyColumnWidth characters;
// control characters in either are escaped, so each stays on its line.
std::string formatKV(const std::string& label, const std::string& value);
// The report's sections as the text report writes them: plain ASCII,
// numbers as printf prints them, zero figures as numbers.
extern const SectionStyle kTextStyle;
// printf "%.Nf" with NaN, +Inf and -Inf for non-finite values.
std::string formatFixed(double value, int decimals);
