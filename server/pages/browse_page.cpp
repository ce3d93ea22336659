// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "frame.hpp"
#include "pages.hpp"

namespace {

// An unset filter gives "", which queryOf leaves out. The other two words must stay equal to the
// option values of the form's selects, since links and form address the same page.
std::string yesNo(const std::optional<bool>& v) { return !v ? "" : *v ? "yes" : "no"; }

// Pairs with an empty value are skipped, and the first one kept gets the "?": an empty chip, host
// node-3 and page 2 give "?host=node-3&page=2". All empty gives "". Only values are escaped, so
// keys must be plain words.
std::string queryOf(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    q += (q.empty() ? "?" : "&") + k + "=" + urlComponent(v);
  }
  return q;
}

}  // namespace

// Lays out the fleet panel, the filter form, the table and the page links, in that order. Rows and
// fleet are shown in the order given: filtering, sorting and paging are done by the caller, and q
// serves here to fill in the form, choose the columns and build the links. Elements are closed by
// hand, so each open needs its close on every path.
std::string browsePage(const BrowseQuery& q, const std::vector<BrowseRow>& rows, bool more,
                       const std::vector<FleetEntry>& fleet) {
  Html h;
  h.leaf("h1", {}, "Reports");

  h.open("section", {{"class", "fleet"}, {"aria-labelledby", "fleet"}});
  h.leaf("h2", {{"id", "fleet"}}, "Fleet: hosts with a confirmed regression in their latest runs");
  if (fleet.empty()) {
    h.leaf("p", {}, "No host has a confirmed regression in its latest runs.");
  } else {
    h.open("div", {{"class", "scroll"}});
    h.open("table");
    h.leaf("caption", {{"class", "vh"}}, "Worst first");
    h.open("thead");
    h.open("tr");
    for (const char* c : {"Host", "Latest run", "Regressed figures"}) h.leaf("th", {{"scope", "col"}}, c);
    h.close("tr");
    h.close("thead");
    h.open("tbody");
    // Takes the front of the list, so the caller must pass the worst hosts first for the caption
    // and the closing sentence to be true.
    for (size_t i = 0; i < std::min(fleet.size(), kFleetShown); ++i) {
      const FleetEntry& e = fleet[i];
      h.open("tr");
      h.open("th", {{"scope", "row"}});
      h.leaf("a", {{"href", hostHref(e.Host)}}, hostLabel(e.Host));
      h.close("th");
      h.open("td");
      h.leaf("a", {{"href", reportHref(e.Slug)}}, timeText(e.TimeNs));
      h.close("td");
      h.open("td");
      h.open("ul", {{"class", "plain"}});
      for (const auto& fm : e.Marks) {
        const FigureMark& m = fm.Mark;
        const Figure& f = kFigures[m.Figure];
        h.open("li");
        h.text(str(f.Label) + " " + withUnit(m.Value, f) + ", ");
        // The sign is dropped because "worse" already tells the direction: -0.213 on a figure
        // where higher is better and 0.213 on one where lower is better both read "21.3% worse".
        h.leaf("span", {{"class", "worse"}}, decimalText(std::fabs(m.Change) * 100, 1) + "% worse");
        h.text(" than the baseline " + withUnit(m.Baseline, f) + " from ");
        // Links the run this mark belongs to, which has its own slug and time and need not be the
        // host's latest run.
        h.leaf("a", {{"href", reportHref(fm.Slug)}}, timeText(fm.TimeNs));
        if (!m.PlatformChanges.empty()) h.text(", since " + changesText(m.PlatformChanges));
        h.close("li");
      }
      h.close("ul");
      h.close("td");
      h.close("tr");
    }
    h.close("tbody");
    h.close("table");
    h.close("div");
    if (fleet.size() > kFleetShown) {
      const size_t rest = fleet.size() - kFleetShown;
      h.leaf("p", {},
             "And " + groupDigits(rest) + (rest == 1 ? " more host" : " more hosts") +
                 " whose latest runs regressed less; each host's page shows its history.");
    }
  }
  h.close("section");

  // Filters and sort: a plain GET form, so it works without script.
  h.open("form", {{"method", "get"}, {"action", "/"}, {"class", "filters"}, {"aria-label", "Filter and sort"}});
  // Each label also yields the parameter's name, and the current value is written back so that
  // applying one filter keeps the others.
  const std::pair<const char*, const std::string*> fields[] = {
      {"Chip", &q.Chip}, {"Host", &q.Host}, {"Distribution", &q.Distribution}};
  for (const auto& [label, value] : fields) {
    h.open("label");
    h.text(std::string(label) + " ");
    std::string name = label;
    // Lower-cases an ASCII capital: 'C' is 67, 'c' is 99, so "Chip" becomes "chip". The names must
    // match the keys in pageHref.
    name[0] = static_cast<char>(name[0] + 32);
    h.single("input", {{"name", name}, {"value", *value}});
    h.close("label");
  }
  // A select with three states. The current one is turned into the same words as the option
  // values, so exactly one option is marked selected.
  auto choice = [&](const char* label, const char* name, const std::optional<bool>& current, const char* yes,
                    const char* no) {
    h.open("label");
    h.text(std::string(label) + " ");
    h.open("select", {{"name", name}});
    const std::pair<const char*, const char*> options[] = {{"", "either"}, {"yes", yes}, {"no", no}};
    const std::string now = !current ? "" : *current ? "yes" : "no";
    for (const auto& [value, text] : options) {
      if (now == value)
        h.open("option", {{"value", value}, {"selected", "selected"}});
      else
        h.open("option", {{"value", value}});
      h.text(text).close("option");
    }
    h.close("select");
    h.close("label");
  };
  choice("GPU", "gpu", q.GPU, "with GPU figures", "without");
  choice("Warnings", "warnings", q.Warnings, "with warnings", "without");
  h.open("label");
  h.text("Sort by ");
  h.open("select", {{"name", "sort"}});
  if (!q.SortFigure)
    h.open("option", {{"value", ""}, {"selected", "selected"}});
  else
    h.open("option", {{"value", ""}});
  h.text("newest first").close("option");
  for (size_t i = 0; i < kFigureCount; ++i) {
    const Figure& f = kFigures[i];
    // The direction follows from the figure and is not a choice of its own, so the label has to
    // say it.
    const std::string label = str(f.Label) + (f.LowerIsBetter ? " (lowest first)" : " (highest first)");
    // An empty optional equals no index, so this needs no separate test for the default order.
    if (q.SortFigure == i)
      h.open("option", {{"value", str(f.Name)}, {"selected", "selected"}});
    else
      h.open("option", {{"value", str(f.Name)}});
    h.text(label).close("option");
  }
  h.close("select");
  h.close("label");
  // The form has no page field, so applying it drops the page number from the address.
  h.leaf("button", {{"type", "submit"}}, "Apply");
  h.close("form");

  // The columns: a few figures people look at first, and the sort figure.
  std::vector<size_t> cols = {figureAt("single_core_fp_gflops"), figureAt("all_core_fp_gflops"),
                              figureAt("triad_mib_s"), figureAt("pointer_chase_ns"), figureAt("sequential_read_mib_s")};
  // A sort figure outside the usual five gets a column of its own, so that the values the order
  // rests on can be seen; one already there is not repeated.
  if (q.SortFigure && std::find(cols.begin(), cols.end(), *q.SortFigure) == cols.end()) cols.push_back(*q.SortFigure);
  h.open("div", {{"class", "scroll"}});
  h.open("table", {{"class", "browse"}});
  h.leaf("caption", {},
         (q.SortFigure ? "Sorted by " + str(kFigures[*q.SortFigure].Label) +
                             (kFigures[*q.SortFigure].LowerIsBetter ? ", lowest first" : ", highest first") +
                             " (reports that measured it)"
                       : "Newest first") +
             ", page " + std::to_string(q.Page));
  h.open("thead");
  h.open("tr");
  for (const char* c : {"Run", "Host", "Chip", "Distribution", "GPU", "Warnings"}) h.leaf("th", {{"scope", "col"}}, c);
  for (size_t i : cols) h.leaf("th", {{"scope", "col"}}, str(kFigures[i].Label) + " (" + str(kFigures[i].Unit) + ")");
  h.close("tr");
  h.close("thead");
  h.open("tbody");
  for (const auto& row : rows) {
    h.open("tr");
    h.open("th", {{"scope", "row"}});
    h.leaf("a", {{"href", reportHref(row.Slug)}}, timeText(row.TimeNs));
    h.close("th");
    h.open("td");
    h.leaf("a", {{"href", hostHref(row.Host)}}, hostLabel(row.Host));
    h.close("td");
    h.leaf("td", {}, row.Chip);
    h.leaf("td", {}, row.Distribution);
    h.leaf("td", {}, row.GPU.empty() ? "\u2014" : row.GPU);
    // A row can be known to have warnings without carrying their texts; it then says "yes" instead
    // of listing them.
    if (row.Warnings.empty()) {
      h.leaf("td", {{"class", "missing"}}, row.HasWarnings ? "yes" : "none");
    } else {
      h.open("td", {{"class", "warn"}});
      h.open("ul", {{"class", "plain"}});
      for (const auto& w : row.Warnings) h.leaf("li", {}, w.size() > 160 ? w.substr(0, 160) + "\u2026" : w);
      h.close("ul");
      h.close("td");
    }
    // A row's figures are indexed like kFigures. One that was not measured keeps its cell, marked
    // as missing, so the columns stay aligned.
    for (size_t i : cols)
      h.leaf("td", {{"class", row.Figures[i] ? "num" : "num missing"}},
             measuredText(row.Figures[i], kFigures[i].Decimals));
    h.close("tr");
  }
  if (rows.empty()) {
    h.open("tr");
    // Six fixed columns plus the figures: 11, or 12 when the sort figure was added.
    h.leaf("td", {{"colspan", std::to_string(6 + cols.size())}}, "No report matches.");
    h.close("tr");
  }
  h.close("tbody");
  h.close("table");
  h.close("div");

  // Carries all filters and the sort along, and leaves out page 1 so that the first page has one
  // address. On page 2 with only GPU set to yes, the links are "/?gpu=yes" and "/?gpu=yes&page=3".
  auto pageHref = [&](int page) {
    // Appended rather than "/" + queryOf(...), which g++ 12 warns about wrongly (-Wrestrict).
    std::string href = "/";
    href += queryOf({{"chip", q.Chip},
                     {"host", q.Host},
                     {"distribution", q.Distribution},
                     {"gpu", yesNo(q.GPU)},
                     {"warnings", yesNo(q.Warnings)},
                     {"sort", q.SortFigure ? str(kFigures[*q.SortFigure].Name) : ""},
                     {"page", page > 1 ? std::to_string(page) : ""}});
    return href;
  };
  h.open("nav", {{"class", "pages"}, {"aria-label", "Pages"}});
  if (q.Page > 1) h.leaf("a", {{"href", pageHref(q.Page - 1)}, {"rel", "prev"}}, "\u2190 Previous page");
  h.leaf("span", {}, "Page " + std::to_string(q.Page));
  // The number of pages is not known here, only whether another one follows.
  if (more) h.leaf("a", {{"href", pageHref(q.Page + 1)}, {"rel", "next"}}, "Next page \u2192");
  h.close("nav");
  return frame("Reports", h.take());
}
