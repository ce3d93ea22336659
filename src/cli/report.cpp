// SPDX-License-Identifier: Apache-2.0
#include "report.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "conditions.hpp"
#include "util.hpp"

namespace {

// Characters as a reader sees them: each invalid byte counts as one.
size_t characterCount(std::string_view s) {
  size_t count = 0;
  // The loop header only counts; the body moves i on by the length of the sequence it finds.
  for (size_t i = 0; i < s.size(); ++count) {
    size_t bad = 0;
    size_t n = utf8Sequence(s, i, &bad);
    // A length of 0 marks an invalid byte. Stepping over one byte keeps the loop moving; adding 0
    // would never end.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string formatInt(int64_t v) {
  char buf[32];
  // The longest value, -9223372036854775808, takes 20 characters, so the buffer cannot overflow.
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return buf;
}

void heading(std::string& out, const std::string& title) {
  out += "\n=== ";
  out += title;
  out += " ===\n";
}

void kv(std::string& out, const std::string& label, const std::string& value) { out += formatKV(label, value); }

}  // namespace

// The header's extern declaration gives this const external linkage. Designated initialisers must
// stay in the member order of SectionStyle.
const SectionStyle kTextStyle{.Number = formatFixed,
                              .Integer = formatInt,
                              .Bytes = humanBytes,
                              .Unmeasured = "",
                              .Unknown = "",
                              .WorkersRow = false,
                              .Gap = "  ",
                              .List = "  ",
                              .Arrow = "->",
                              .Times = "x",
                              .Micro = "us"};

std::string formatFixed(double value, int decimals) {
  // Non-finite values are caught first because printf's own spelling of them varies between
  // platforms.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[512];  // enough for the largest double in fixed notation
  // The largest double has 309 digits before the point, which leaves room for 200 decimals beside
  // sign, point and terminator; snprintf cuts off anything longer.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string formatKV(const std::string& label, const std::string& value) {
  // Labels and values carry names from outside (interfaces, devices, notes).
  const std::string shownLabel = escapeControls(label);
  std::string out = "  " + shownLabel;
  // Counts the escaped label, since escaping can change its length. "Total runtime" has 13
  // characters and gets 5 spaces; a label of 18 or more gets none and pushes its colon right.
  for (size_t n = characterCount(shownLabel); n < static_cast<size_t>(keyColumnWidth); ++n) out += ' ';
  out += " : ";
  out += escapeControls(value);
  out += '\n';
  return out;
}

std::string textReport(const Report& report) {
  std::string out = "torvane " + report.Version + "\n";
  for (const auto& section : reportSections(report, kTextStyle)) {
    heading(out, section.Title);
    for (const auto& row : section.Rows) kv(out, row.Label, row.Value);
  }
  if (!report.Warnings.empty()) {
    heading(out, "Warnings");
    for (const auto& w : report.Warnings) out += "  - " + escapeControls(w) + "\n";
  }
  heading(out, "Summary");
  if (report.Conditions) kv(out, "Conditions", conditionsSummary(*report.Conditions));
  kv(out, "Total runtime", formatFixed(report.DurationSeconds, 2) + " s");
  out += "\n";
  return out;
}

void printTextReport(const Report& report, std::FILE* out) {
  const std::string text = textReport(report);
  // Passes the length explicitly, so the text is written whole in one call.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
