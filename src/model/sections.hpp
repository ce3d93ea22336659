// SPDX-License-Identifier: Apache-2.0
// The report's details as titled sections of label/value rows. The text
// report and the server's report page both render this one description,
// each in its own style, so that a detail is written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

// What differs between the plain-text report and the page.
struct SectionStyle {
  std::string (*Number)(double value, int decimals);
  std::string (*Integer)(int64_t value);
  std::string (*Bytes)(uint64_t count);
  // Said in place of a figure of 0 and of a file size of 0; when empty, the
  // figure's number is printed and figures a machine may lack are left out.
  std::string_view Unmeasured, Unknown;
  // A stage's worker count as a row of its own, or after its figures.
  bool WorkersRow;
  std::string_view Gap;   // before a remark in parentheses
  std::string_view List;  // between the parts of one value
  std::string_view Arrow, Times, Micro;
};

struct Row {
  std::string Label, Value;
};
struct Section {
  std::string Title;
  std::vector<Row> Rows;
};

// System, Disk, CPU, Memory, I/O, GPU and AI.
std::vector<Section> reportSections(const Report& r, const SectionStyle& style);

// "a, b, c" with sep between the parts.
std::string joinParts(const std::vector<std::string>& parts, std::string_view sep);
// Adds the row unless its value is empty.
void rowIf(std::vector<Row>& rows, const std::string& label, const std::string& value);
// "16 logical, 8P + 8E", with the style's separator.
std::string coresText(const PlatformInfo& p, const SectionStyle& style);
// A repeated run's figure beside its median: "± 1.2% (5 runs)", the spread
// and how many repetitions the median was taken from.
std::string spreadNote(const FigureSpread& f, const SectionStyle& style);
// An I/O interface's value ("2 ports, 10 Gb/s, Intel X550"); its name is the label.
std::string interfaceText(const IOInterface& i, const SectionStyle& style);
