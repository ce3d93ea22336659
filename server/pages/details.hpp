// A report's details as titled label/value rows, in the text report's
// layout, and the short platform texts that several pages show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "html.hpp"
#include "records.hpp"

// The figure sections, in the order the pages show them.
inline constexpr std::string_view kSections[] = {"CPU", "Memory", "Disk", "GPU", "AI"};

struct Row {
  std::string Label, Value;
};
struct Section {
  std::string Title;
  std::vector<Row> Rows;
};

// Adds the row unless its value is empty.
void rowIf(std::vector<Row>& rows, const std::string& label, const std::string& value);
// System, Disk, CPU, Memory, I/O, GPU, AI and Summary.
std::vector<Section> sectionsOf(const Report& r);
// One section as a two-column table.
void keyValueTable(Html& h, const Section& s);

// "16 logical, 8P + 8E".
std::string coresText(const PlatformInfo& p);
// "a, b, c".
std::string joined(const std::vector<std::string>& v);
// Why a report has no figures in a GPU or AI section ("skipped (-skip-gpu)",
// "unavailable: ..."); empty when it has them, and for the other sections.
std::string sectionStatus(const Report& r, std::string_view section);
