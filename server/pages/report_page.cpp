// SPDX-License-Identifier: Apache-2.0
#include "charts.hpp"
#include "details.hpp"
#include "format.hpp"
#include "frame.hpp"
#include "pages.hpp"

// Writes the page from top to bottom into one Html buffer, which frame wraps at the end. Entry i
// of v.Figures and of ranks belongs to kFigures[i], so all three must keep the same order.
std::string reportPage(const ReportView& v, const FigureRanks& ranks) {
  const Report& r = v.Decoded;
  const std::string host = hostLabel(r.Platform.Hostname);
  Html h;
  h.leaf("h1", {}, host);
  // The separator belongs to the chip, so a report without one starts this line at "ran".
  std::string sub = r.Platform.Chip.empty() ? "" : r.Platform.Chip + " \u00B7 ";
  sub += "ran " + timeText(r.GeneratedAt.time_since_epoch().count()) + " for " + decimalText(r.DurationSeconds, 1) +
         " s \u00B7 torvane " + r.Version;
  h.leaf("p", {{"class", "sub"}}, sub);
  if (v.Unlisted)
    h.leaf("p", {{"class", "sub"}},
           "Unlisted: this report is shown only to those who have its address; it is in no list, rank or host "
           "history.");
  h.open("nav", {{"class", "links"}, {"aria-label", "This report"}});
  h.leaf("a", {{"href", "/api/reports/" + urlComponent(v.Slug)}}, "Raw JSON");
  h.leaf("a", {{"href", hostHref(r.Platform.Hostname)}}, "History of this host");
  h.open("form", {{"method", "get"}, {"action", "/compare"}, {"class", "inline"}});
  h.open("label");
  h.text("Compare with\u2026 ");
  // The comma is already in the field, so typing def behind a slug abc submits abc,def as the one
  // parameter r.
  h.single("input", {{"name", "r"}, {"value", v.Slug + ","}, {"size", "28"}, {"aria-describedby", "cmp-help"}});
  h.close("label");
  h.leaf("button", {{"type", "submit"}}, "Compare");
  h.leaf("span", {{"id", "cmp-help"}, {"class", "help"}}, "add report codes after the comma");
  h.close("form");
  h.close("nav");

  warningsBlock(h, r.Warnings);

  h.open("section", {{"aria-labelledby", "headline"}});
  h.leaf("h2", {{"id", "headline"}}, "Headline figures");
  for (std::string_view section : kSections) {
    h.open("div", {{"class", "scroll"}});
    h.open("table", {{"class", "figures"}});
    h.leaf("caption", {}, str(section));
    h.open("thead");
    h.open("tr");
    h.leaf("th", {{"scope", "col"}}, "Figure");
    h.leaf("th", {{"scope", "col"}}, "This report");
    h.leaf("th", {{"scope", "col"}}, "Among stored reports");
    h.leaf("th", {{"scope", "col"}}, "Rank");
    h.close("tr");
    h.close("thead");
    h.open("tbody");
    const std::string why = sectionStatus(r, section);
    // Walks the whole table for each section rather than a sublist, so that i stays valid for
    // v.Figures and ranks. Rows follow the order of kFigures, and a figure whose Section is not in
    // kSections appears in no table.
    for (size_t i = 0; i < kFigureCount; ++i) {
      const Figure& f = kFigures[i];
      if (f.Section != section) continue;
      const auto& value = v.Figures[i];
      const FigureRank& rank = ranks[i];
      h.open("tr", {{"id", "f-" + str(f.Name)}});
      h.leaf("th", {{"scope", "row"}}, str(f.Label));
      if (value) {
        std::string text = withUnit(value, f);
        if (const FigureSpread* spread = repeatedFigure(r, i)) text.append(" ").append(spreadNote(*spread, kPageStyle));
        h.leaf("td", {{"class", "num"}}, text);
      } else {
        h.leaf("td", {{"class", "num missing"}}, why.empty() ? "not measured" : "not measured (" + why + ")");
      }
      h.open("td", {{"class", "chartcell"}});
      // The bar is drawn for an unmeasured figure too: its Value is then empty, while the marks,
      // when there are some, still go in.
      PercentileBar bar;
      bar.Id = "bar-" + str(f.Name);
      bar.Label = str(f.Label);
      bar.Unit = str(f.Unit);
      bar.Decimals = f.Decimals;
      bar.LowerIsBetter = f.LowerIsBetter;
      bar.Value = value;
      if (rank.Marks) bar.Marks = *rank.Marks;
      // The bar is already markup, so it goes in through raw rather than as text.
      h.raw(percentileBarSvg(bar));
      h.close("td");
      // A rank needs both a value to place and marks from the stored reports; a figure measured
      // here but without marks gets the dash, just as an unmeasured one does.
      if (value && rank.Marks)
        h.leaf("td", {{"class", "rank"}}, rankWording(rank.Overall, rank.Chip, f.LowerIsBetter));
      else
        h.leaf("td", {{"class", "rank missing"}}, "\u2014");
      h.close("tr");
    }
    h.close("tbody");
    h.close("table");
    h.close("div");
  }
  h.close("section");

  for (const auto& s : detailSections(r)) {
    h.open("section", {{"class", "details"}});
    h.leaf("h2", {}, s.Title);
    keyValueTable(h, s);
    h.close("section");
  }
  return frame(host + " \u2014 report " + v.Slug, h.take());
}
