// The text report: a title, titled sections and one aligned line per figure.
#pragma once

#include <cstdio>
#include <string>

#include "records.hpp"

// Width of the label column, in characters (code points), not bytes.
inline constexpr int keyColumnWidth = 18;

// The whole report as text, ending with an empty line.
std::string textReport(const Report& report);
// Writes textReport(report) to out; write errors are ignored.
void printTextReport(const Report& report, std::FILE* out = stdout);

// "  LABEL : VALUE\n" with the label padded to keyColumnWidth characters;
// control characters in either are escaped, so each stays on its line.
std::string formatKV(const std::string& label, const std::string& value);
// The value of the Cores line.
std::string formatCores(const PlatformInfo& platform);
// The value of an I/O interface line; the interface's name is the label.
std::string formatInterface(const IOInterface& iface);
// printf "%.Nf" with NaN, +Inf and -Inf for non-finite values.
std::string formatFixed(double value, int decimals);
