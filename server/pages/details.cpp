// SPDX-License-Identifier: Apache-2.0
#include "details.hpp"

#include "format.hpp"

namespace {

// Why a report has no GPU or AI figures, or empty when it has them.
std::string gpuStatus(const Report& r) {
  // The order of the checks matters: GPU must be present before its fields are read. Absent means
  // skipped; present but not available gives the notes when there are any, so notes of "no device"
  // read "unavailable: no device".
  if (!r.GPU) return "skipped (-skip-gpu)";
  if (!r.GPU->Available) return r.GPU->Notes.empty() ? "unavailable" : "unavailable: " + r.GPU->Notes;
  return "";
}
std::string aiStatus(const Report& r) {
  // The same three cases as for the GPU, decided on the report's AI part.
  if (!r.AI) return "skipped (-skip-ai)";
  if (!r.AI->Available) return r.AI->Notes.empty() ? "unavailable" : "unavailable: " + r.AI->Notes;
  return "";
}

}  // namespace

// The formatters are the functions the charts use too, so a number is written alike in both.
// Designated initialisers must follow the order in which SectionStyle declares its members. The
// header's extern gives this constant external linkage, which a const at namespace scope would
// otherwise lack.
const SectionStyle kPageStyle{.Number = decimalText,
                              .Integer = intText,
                              .Bytes = bytesText,
                              .Unmeasured = "not measured",
                              .Unknown = "unknown",
                              .WorkersRow = true,
                              .Gap = " ",
                              .List = ", ",
                              .Arrow = "\u2192",
                              .Times = "\u00D7",
                              .Micro = "\u00B5s"};

// Section names are compared exactly, case included. An empty answer leaves the wording to the
// caller, as comparePage does with "not measured".
std::string sectionStatus(const Report& r, std::string_view section) {
  if (section == "GPU") return gpuStatus(r);
  if (section == "AI") return aiStatus(r);
  return "";
}

std::vector<Section> detailSections(const Report& r) {
  std::vector<Section> out = reportSections(r, kPageStyle);
  Section sum{"Summary", {}};
  sum.Rows.push_back({"Generated", timeText(r.GeneratedAt.time_since_epoch().count())});
  sum.Rows.push_back({"Total runtime", decimalText(r.DurationSeconds, 2) + " s"});
  sum.Rows.push_back({"torvane version", r.Version});
  // sum is moved from here and must not be used afterwards.
  out.push_back(std::move(sum));
  return out;
}

void keyValueTable(Html& h, const Section& s) {
  h.open("table", {{"class", "kv"}});
  h.leaf("caption", {{"class", "vh"}}, s.Title);
  h.open("tbody");
  for (const auto& row : s.Rows) {
    h.open("tr");
    h.leaf("th", {{"scope", "row"}}, row.Label);
    h.leaf("td", {}, row.Value);
    h.close("tr");
  }
  h.close("tbody");
  h.close("table");
}
