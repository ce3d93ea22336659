// SPDX-License-Identifier: Apache-2.0
#include <algorithm>

#include "charts.hpp"
#include "details.hpp"
#include "format.hpp"
#include "frame.hpp"
#include "noise.hpp"
#include "pages.hpp"

// Builds the comparison page in two passes over the same figures: first a table with platform rows
// and figure rows, then one bar chart for each section. The reports' order fixes the table columns
// and the chart series alike, and reports[0] is the baseline, so the list must hold at least one
// report. An index into kFigures also selects the value in each report's Figures, so the two must
// stay aligned. The markup gathers in h, where each open needs its close, and is handed to frame
// at the end.
std::string comparePage(const std::vector<ReportView>& reports) {
  Html h;
  h.leaf("h1", {}, "Compare " + std::to_string(reports.size()) + " reports");
  // One repeated run among the reports is enough to bring in the words about noise.
  const bool repeated =
      std::any_of(reports.begin(), reports.end(), [](const ReportView& v) { return v.Decoded.Repeat; });
  h.leaf(
      "p", {{"class", "sub"}},
      std::string("The first column is the baseline; every other figure shows its change against it, "
                  "coloured better or worse") +
          (repeated ? ", or \u201cwithin noise\u201d where the runs\u2019 own values cannot tell the two apart" : "") +
          ". Rows marked \u2260 differ between the machines.");
  // These names label the chart series. They carry the date so that runs of one host on different
  // days can be told apart, and they follow the reports' order, as the values pushed for the
  // charts do.
  std::vector<std::string> names;
  for (const auto& v : reports)
    names.push_back(hostLabel(v.Decoded.Platform.Hostname) + " (" +
                    dateText(v.Decoded.GeneratedAt.time_since_epoch().count()) + ")");

  h.open("div", {{"class", "scroll"}});
  h.open("table", {{"class", "compare"}});
  h.leaf("caption", {}, "Reports side by side");
  h.open("thead");
  h.open("tr");
  // The empty corner cell stands over the column of row headings; without it every report heading
  // would be one column too far left.
  h.leaf("td", {}, "");
  for (size_t k = 0; k < reports.size(); ++k) {
    const auto& v = reports[k];
    h.open("th", {{"scope", "col"}});
    h.leaf("a", {{"href", reportHref(v.Slug)}}, hostLabel(v.Decoded.Platform.Hostname));
    h.single("br");
    h.leaf("span", {{"class", "when"}}, timeText(v.Decoded.GeneratedAt.time_since_epoch().count()));
    if (k == 0) {
      h.single("br");
      h.leaf("span", {{"class", "baseline"}}, "baseline");
    }
    h.close("th");
  }
  h.close("tr");
  h.close("thead");

  // Platform rows, marked where the machines differ.
  struct PlatformRow {
    const char* label;
    // A plain function pointer is enough because the lambdas below capture nothing, which also
    // lets the table be static. A new row needs only a label and a function that returns its text.
    std::string (*get)(const Report&);
  };
  static const PlatformRow platformRows[] = {
      {"Host", [](const Report& r) { return r.Platform.Hostname; }},
      {"Chip", [](const Report& r) { return r.Platform.Chip; }},
      {"Model", [](const Report& r) { return r.Platform.Model; }},
      {"Distribution", [](const Report& r) { return r.Platform.Distribution; }},
      {"Kernel", [](const Report& r) { return r.Platform.Kernel; }},
      {"Cores", [](const Report& r) { return coresText(r.Platform, kPageStyle); }},
      {"Memory", [](const Report& r) { return bytesText(r.Platform.MemoryBytes); }},
      {"GPU", [](const Report& r) { return joinParts(r.Platform.GPUs, ", "); }},
      {"torvane", [](const Report& r) { return r.Version; }},
      {"Warnings",
       [](const Report& r) {
         // The separator goes before every warning but the first, so a report without warnings
         // gives an empty string and is shown as a dash.
         std::string s;
         for (const auto& w : r.Warnings) s += (s.empty() ? "" : "; ") + w;
         return s;
       }},
  };
  h.open("tbody", {{"class", "platform"}});
  h.open("tr");
  // The heading spans the label column and one column for each report.
  h.leaf("th", {{"scope", "rowgroup"}, {"colspan", std::to_string(reports.size() + 1)}, {"class", "group"}},
         "Platform");
  h.close("tr");
  for (const auto& pr : platformRows) {
    std::vector<std::string> values;
    for (const auto& v : reports) values.push_back(pr.get(v.Decoded));
    // Comparing with the first value suffices: if any two differ, at least one of them differs
    // from it. It is the displayed text that is compared, so two memory sizes that both read "15.6
    // GiB" count as equal, while an empty text against a filled one counts as a difference.
    const bool differs =
        std::any_of(values.begin(), values.end(), [&](const std::string& s) { return s != values[0]; });
    h.open("tr", differs ? Html::Attrs{{"class", "differs"}} : Html::Attrs{});
    h.open("th", {{"scope", "row"}});
    h.text(pr.label);
    if (differs) h.leaf("span", {{"class", "mark"}, {"title", "differs"}}, " \u2260 differs");
    h.close("th");
    for (const auto& s : values) h.leaf("td", {}, s.empty() ? "\u2014" : s);
    h.close("tr");
  }
  h.close("tbody");

  // Each section scans all of kFigures and skips the figures of other sections. This keeps i a
  // true index for reports[k].Figures and repeatedFigure; a counter within the section would pick
  // the wrong values.
  for (std::string_view section : kSections) {
    h.open("tbody");
    h.open("tr");
    h.leaf("th", {{"scope", "rowgroup"}, {"colspan", std::to_string(reports.size() + 1)}, {"class", "group"}},
           str(section));
    h.close("tr");
    for (size_t i = 0; i < kFigureCount; ++i) {
      const Figure& f = kFigures[i];
      if (f.Section != section) continue;
      h.open("tr");
      h.leaf("th", {{"scope", "row"}}, str(f.Label) + " (" + str(f.Unit) + ")");
      // The baseline's figure may itself be missing. The row then still shows the other values,
      // but without a change against it.
      const auto& base = reports[0].Figures[i];
      for (size_t k = 0; k < reports.size(); ++k) {
        const auto& value = reports[k].Figures[i];
        // A missing value gets the section's own reason where there is one, such as a skipped GPU
        // run, and otherwise the general "not measured". The continue also guards the reads of
        // *value below.
        if (!value) {
          const std::string why = sectionStatus(reports[k].Decoded, section);
          h.leaf("td", {{"class", "num missing"}}, why.empty() ? "not measured" : why);
          continue;
        }
        h.open("td", {{"class", "num"}});
        h.text(decimalText(*value, f.Decimals));
        // The spread is added only where the report holds repeated values for this figure.
        if (const FigureSpread* s = repeatedFigure(reports[k].Decoded, i))
          h.leaf("span", {{"class", "spread"}}, " \u00b1\u00a0" + spreadText(s->SpreadPercent));
        if (k > 0) {
          // The first column is not compared with itself. No change is shown either when the
          // baseline lacks the figure or when ratioTo gives no result.
          if (const auto ratio = base ? ratioTo(*value, *base, f.LowerIsBetter) : std::nullopt) {
            // Noise is considered only when there is a direction to doubt; a ratio that is already
            // level keeps the words "about the same".
            const bool noise = ratio->Direction != 0 && withinNoise(figureSample(reports[0].Decoded, i, base),
                                                                    figureSample(reports[k].Decoded, i, value));
            // Noise is tested before the direction, here and for the word below, so the two must
            // keep the same order. A Direction of 1 within noise gives "ratio same" and "within
            // noise"; the same Direction outside noise gives "ratio better" and "better".
            const char* cls = noise                  ? "ratio same"
                              : ratio->Direction > 0 ? "ratio better"
                              : ratio->Direction < 0 ? "ratio worse"
                                                     : "ratio same";
            const char* word = noise                  ? "within noise"
                               : ratio->Direction > 0 ? "better"
                               : ratio->Direction < 0 ? "worse"
                                                      : "about the same";
            h.text(" ");
            h.open("span", {{"class", cls}, {"title", word}});
            h.text(ratio->Text);
            // Noise is said in words; better and worse have their colours.
            h.leaf("span", noise ? Html::Attrs{} : Html::Attrs{{"class", "vh"}}, std::string(" ") + word);
            h.close("span");
          }
        }
        h.close("td");
      }
      h.close("tr");
    }
    h.close("tbody");
  }
  h.close("table");
  h.close("div");

  h.open("section", {{"aria-labelledby", "charts"}});
  h.leaf("h2", {{"id", "charts"}}, "Charts");
  // The section name makes each chart's id distinct, such as "cmp-CPU", and the chart derives the
  // ids of its title and description from it.
  for (std::string_view section : kSections) {
    GroupedBars g;
    g.Id = "cmp-" + str(section);
    g.Title = str(section) + " figures of the compared reports";
    g.Series = names;
    for (size_t i = 0; i < kFigureCount; ++i) {
      const Figure& f = kFigures[i];
      if (f.Section != section) continue;
      BarGroup bg{str(f.Label), str(f.Unit), f.Decimals, {}};
      // Missing values are pushed as well: their position ties them to the report's name in
      // Series, so leaving one out would shift later bars to the wrong report.
      for (const auto& v : reports) bg.Values.push_back(v.Figures[i]);
      // A figure that no report measured is dropped from the chart. If that empties the whole
      // section, a sentence takes the place of the chart below.
      if (std::none_of(bg.Values.begin(), bg.Values.end(), [](const auto& x) { return x.has_value(); })) continue;
      g.Groups.push_back(std::move(bg));
    }
    h.open("figure");
    if (g.Groups.empty())
      h.leaf("p", {{"class", "missing"}}, str(section) + ": not measured in any of these reports");
    else
      h.raw(groupedBarsSvg(g));
    h.leaf("figcaption", {},
           str(section) + (g.Groups.size() ? " (bars scaled to the largest value of each figure)" : ""));
    h.close("figure");
  }
  h.close("section");
  return frame("Compare " + std::to_string(reports.size()) + " reports", h.take());
}
