// SPDX-License-Identifier: Apache-2.0
// The text report on records filled with arbitrary strings and numbers. It
// must never fail; the title, the section headings in order and the closing
// Total runtime line with its empty line are always there; label columns
// are padded to 18 characters; numbers print in fixed notation or as NaN,
// +Inf and -Inf, never in a C library's own spelling.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "record_gen.hpp"
#include "report.hpp"
#include "util.hpp"

namespace {

size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void checkFixed(double v) {
  for (int decimals : {0, 1, 2}) {
    const std::string t = formatFixed(v, decimals);
    if (std::isnan(v)) {
      FUZZ_CHECK(t == "NaN", "NaN printed as " + t);
    } else if (std::isinf(v)) {
      FUZZ_CHECK(t == (v > 0 ? "+Inf" : "-Inf"), "infinity printed as " + t);
    } else {
      char* end = nullptr;
      const double back = std::strtod(t.c_str(), &end);
      FUZZ_CHECK(*end == '\0' && t.find_first_of("eEn") == std::string::npos, "not fixed notation: " + t);
      const size_t dot = t.find('.');
      FUZZ_CHECK(
          decimals == 0 ? dot == std::string::npos : dot != std::string::npos && t.size() - dot - 1 == size_t(decimals),
          "wrong number of decimals: " + t);
      FUZZ_CHECK(std::fabs(back - v) <= 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9) + std::fabs(v) * 1e-15,
                 "rounded too far: " + t);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Gen g{fuzz::Reader(data, size), {}};
  const Report rep = g.report();
  const std::string text = textReport(rep);

  const std::string title = "torvane " + rep.Version + "\n";
  FUZZ_CHECK(text.compare(0, title.size(), title) == 0, "title line");
  size_t at = title.size();
  for (const char* h : {"System", "Disk", "CPU", "Memory", "I/O", "GPU", "AI", "Summary"}) {
    const size_t next = text.find(std::string("\n=== ") + h + " ===\n", at);
    FUZZ_CHECK(next != std::string::npos, std::string("heading ") + h + " missing or out of order");
    at = next + 1;
  }
  const std::string tail = "  " + std::string("Total runtime") + std::string(5, ' ') + " : " +
                           formatFixed(rep.DurationSeconds, 2) + " s\n\n";
  FUZZ_CHECK(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
             "the report does not end with the Total runtime line and an empty line");

  if (!g.sawNewline) {
    // Every line is the title, empty, a heading, a warning or a label line.
    const bool warnings = text.find("\n=== Warnings ===\n") != std::string::npos;
    FUZZ_CHECK(warnings == !rep.Warnings.empty() || rep.Version.find("=== Warnings ===") != std::string::npos,
               "Warnings section present without warnings or missing with them");
    std::string_view rest(text);
    rest.remove_prefix(title.size());
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      FUZZ_CHECK(nl != std::string_view::npos, "last line without a newline");
      const std::string line(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      if (line.empty() || line.compare(0, 4, "=== ") == 0 || line.compare(0, 4, "  - ") == 0) continue;
      FUZZ_CHECK(line.compare(0, 2, "  ") == 0 && line.find(" : ", 2) != std::string::npos,
                 "neither heading, warning nor label line: " + fuzz::quoted(line));
    }
  }

  // One label line on its own: the label padded with spaces to 18
  // characters (not bytes), never cut.
  const std::string label = rep.Platform.Hostname, value = rep.Platform.Chip;
  if (fuzz::validUtf8(label)) {
    // Control characters are shown escaped, and the padding counts what is shown.
    const std::string shown = escapeControls(label);
    const size_t n = characters(shown);
    const std::string want = "  " + shown + std::string(n < size_t(keyColumnWidth) ? keyColumnWidth - n : 0, ' ') +
                             " : " + escapeControls(value) + "\n";
    FUZZ_CHECK(formatKV(label, value) == want, "label line " + fuzz::quoted(formatKV(label, value)));
  }

  // The number formatting on its own, over the values the record got.
  for (double v : {rep.DurationSeconds, rep.CPU.SingleCoreFPGFLOPS, rep.Memory.PointerChaseNS, rep.Disk.RandomReadUs})
    checkFixed(v);
  for (const auto& iface : rep.IO.Interfaces) {
    const std::string v = interfaceText(iface, kTextStyle);
    const bool cSpelling = v.find("nan") != std::string::npos || v.find("inf") != std::string::npos;
    const bool fromDetail =
        iface.Detail.find("nan") != std::string::npos || iface.Detail.find("inf") != std::string::npos;
    FUZZ_CHECK(!cSpelling || fromDetail, "C library spelling of a non-finite number: " + v);
  }
  return 0;
}
