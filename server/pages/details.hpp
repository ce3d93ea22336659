// SPDX-License-Identifier: Apache-2.0
// A report's details as the pages show them: the report's sections in the
// page's style, and the short platform texts that several pages show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "html.hpp"
#include "records.hpp"
#include "sections.hpp"

// The figure sections, in the order the pages show them.
inline constexpr std::string_view kSections[] = {"CPU", "Memory", "Disk", "GPU", "AI"};

// Digits grouped, typographic signs, "not measured" for a figure of 0.
extern const SectionStyle kPageStyle;

// The report's sections, then a Summary.
std::vector<Section> detailSections(const Report& r);
// One section as a two-column table.
void keyValueTable(Html& h, const Section& s);

// Why a report has no figures in a GPU or AI section ("skipped (-skip-gpu)",
// "unavailable: ..."); empty when it has them, and for the other sections.
std::string sectionStatus(const Report& r, std::string_view section);
