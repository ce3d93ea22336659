// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cmath>

#include "charts.hpp"
#include "details.hpp"
#include "format.hpp"
#include "frame.hpp"
#include "pages.hpp"

namespace {

// Builds the history page of one host as a single string, section by section in one Html writer
// that is finally wrapped by frame(). The runs and verdicts it reads are parallel and oldest
// first: the charts walk them forwards, while the tables and the list of platform changes walk
// them backwards to show the newest run on top. Figures are tied together by their index in
// kFigures, which also selects a run's value, its band and its mark. Small helpers turn a mark
// into words and find the mark of a given figure on a run.
std::string percentText(double fraction) { return decimalText(std::fabs(fraction) * 100, 1) + "%"; }

// "regression, confirmed", "improvement, suspected", "disturbed".
std::string kindText(const FigureMark& m) {
  // A disturbed mark gets no second word, whatever its Confirmed flag says.
  std::string out = markKindName(m.Kind);
  if (m.Kind != MarkKind::Disturbed) out += m.Confirmed ? ", confirmed" : ", suspected";
  return out;
}

// Gives the first mark on the figure, or null when it has none. The pointer leads into v.Marks, so
// it is good only while that verdict lives unchanged.
const FigureMark* markOn(const RunVerdict& v, size_t figure) {
  for (const auto& m : v.Marks)
    if (m.Figure == figure) return &m;
  return nullptr;
}

}  // namespace

// history.Verdicts must have an entry for each run, as it is indexed by run number without a
// check. An empty history still gives a page: the date range is left out and the loops write
// nothing. latest is passed separately and is not checked against the newest run of history.
std::string hostPage(const std::string& host, const HostHistory& history, const ReportView& latest,
                     const RegressionSettings& settings) {
  const auto& runs = history.Runs;
  const auto& verdicts = history.Verdicts;
  Html h;
  h.leaf("h1", {}, hostLabel(host));
  // Counts marks, not runs: one run with two marked figures adds 2, and disturbed marks count too.
  // It decides only between the table and the sentence that nothing is marked.
  size_t marked = 0;
  for (const auto& v : verdicts) marked += v.Marks.size();
  std::string sub = groupDigits(runs.size()) + (runs.size() == 1 ? " run" : " runs");
  if (!runs.empty())
    sub += ", " + timeText(runs.front().Row.GeneratedNs) + " to " + timeText(runs.back().Row.GeneratedNs);
  // MinEffect is a fraction, so 0.05 is shown as 5%. The text takes it from the settings so that
  // the page states the threshold it was given.
  sub += "; a figure is marked when it moves more than " + decimalText(settings.MinEffect * 100, 0) +
         "% from the median of the host's previous undisturbed runs and further than its noise allows (the band "
         "around each line): suspected on its first run, confirmed when the next run agrees. A run whose report "
         "says other work disturbed a stage is marked disturbed, never regressed.";
  h.leaf("p", {{"class", "sub"}}, sub);

  // What the machine is now, from its newest report.
  h.open("section", {{"aria-labelledby", "latest"}});
  h.open("h2", {{"id", "latest"}});
  h.text("Latest run: ");
  h.leaf("a", {{"href", reportHref(latest.Slug)}}, timeText(latest.Decoded.GeneratedAt.time_since_epoch().count()));
  h.close("h2");
  const auto& p = latest.Decoded.Platform;
  Section now{"Latest platform", {}};
  rowIf(now.Rows, "Chip", p.Chip);
  rowIf(now.Rows, "Model", p.Model);
  rowIf(now.Rows, "Distribution", p.Distribution);
  rowIf(now.Rows, "Kernel", p.Kernel);
  // Cores and memory are added directly, not through rowIf, so these two rows are in the table for
  // every report.
  now.Rows.push_back({"Cores", coresText(p, kPageStyle)});
  now.Rows.push_back({"Memory", bytesText(p.MemoryBytes)});
  rowIf(now.Rows, "GPU", joinParts(p.GPUs, ", "));
  if (latest.Decoded.GPU && !latest.Decoded.GPU->Device.empty())
    now.Rows.push_back({"GPU measured", latest.Decoded.GPU->Device});
  keyValueTable(h, now);
  warningsBlock(h, latest.Decoded.Warnings);
  h.close("section");

  h.open("section", {{"aria-labelledby", "regressions"}});
  h.leaf("h2", {{"id", "regressions"}}, "Marks");
  if (marked == 0) {
    h.leaf("p", {}, "No run is marked.");
  } else {
    h.open("div", {{"class", "scroll"}});
    h.open("table", {{"class", "regressions"}});
    h.leaf("caption", {{"class", "vh"}}, "Marked runs, newest first");
    h.open("thead");
    h.open("tr");
    for (const char* c : {"Run", "Figure", "Mark", "Value", "Baseline", "Change", "Platform change"})
      h.leaf("th", {{"scope", "col"}}, c);
    h.close("tr");
    h.close("thead");
    h.open("tbody");
    // The index is unsigned, so it is tested before it is lowered: 3 runs give 2, 1, 0, and no
    // runs give no pass at all.
    for (size_t k = runs.size(); k-- > 0;) {
      for (const auto& m : verdicts[k].Marks) {
        const Figure& f = kFigures[m.Figure];
        h.open("tr", {{"class", markKindName(m.Kind)}});
        h.open("td");
        h.leaf("a", {{"href", reportHref(runs[k].Row.Slug)}}, timeText(runs[k].Row.GeneratedNs));
        h.close("td");
        h.leaf("th", {{"scope", "row"}}, str(f.Label));
        h.leaf("td", {}, kindText(m));
        h.leaf("td", {{"class", "num"}}, withUnit(m.Value, f));
        // Without a positive baseline there is nothing to measure a change against, so this cell
        // and the next show a dash.
        h.leaf("td", {{"class", "num"}}, m.Baseline > 0 ? withUnit(m.Baseline, f) : "\u2014");
        if (m.Baseline > 0) {
          // A rise is worse when lower is better, and a fall is worse when it is not. For a figure
          // where higher is better, a change of -0.12 gives false == false, so the cell reads
          // "12.0% worse"; percentText drops the sign because the word carries the direction.
          const bool worse = (m.Change > 0) == f.LowerIsBetter;
          h.leaf("td", {{"class", worse ? "num worse" : "num better"}},
                 percentText(m.Change) + (worse ? " worse" : " better"));
        } else {
          h.leaf("td", {{"class", "num"}}, "\u2014");
        }
        h.leaf("td", {}, m.PlatformChanges.empty() ? "" : "since " + changesText(m.PlatformChanges));
        h.close("tr");
      }
    }
    h.close("tbody");
    h.close("table");
    h.close("div");
  }
  h.close("section");

  // Changes of the machine, marked or not: a kernel update alone is no
  // regression, but it belongs on the timeline.
  h.open("section", {{"aria-labelledby", "platform"}});
  h.leaf("h2", {{"id", "platform"}}, "Platform changes");
  size_t changes = 0;
  // Adds 1 for each run that has changes, however many it lists.
  for (const auto& v : verdicts) changes += !v.PlatformChanges.empty();
  if (changes == 0) {
    h.leaf("p", {}, "The machine did not change between runs.");
  } else {
    h.open("ul", {{"class", "plain"}});
    for (size_t k = runs.size(); k-- > 0;) {
      if (verdicts[k].PlatformChanges.empty()) continue;
      h.open("li");
      h.leaf("a", {{"href", reportHref(runs[k].Row.Slug)}}, timeText(runs[k].Row.GeneratedNs));
      h.text(": " + changesText(verdicts[k].PlatformChanges));
      h.close("li");
    }
    h.close("ul");
  }
  h.close("section");

  h.open("section", {{"aria-labelledby", "trends"}});
  h.leaf("h2", {{"id", "trends"}}, "Figures over time");
  h.open("div", {{"class", "grid"}});
  for (size_t i = 0; i < kFigureCount; ++i) {
    const Figure& f = kFigures[i];
    LineChart c;
    c.Id = "trend-" + str(f.Name);
    c.Label = str(f.Label);
    c.Unit = str(f.Unit);
    c.Decimals = f.Decimals;
    for (size_t k = 0; k < runs.size(); ++k) {
      const auto& v = runs[k].Row.Figures[i];
      // A run that did not measure the figure adds no point; a zero in its place would look like a
      // collapse.
      if (!v) continue;
      LinePoint p{runs[k].Row.GeneratedNs,
                  *v,
                  reportHref(runs[k].Row.Slug),
                  "",
                  std::nullopt,
                  changesText(verdicts[k].PlatformChanges)};
      if (const FigureMark* m = markOn(verdicts[k], i)) p.Mark = markKindName(m->Kind);
      // Noise is a fraction of the baseline: a baseline of 200 with noise 0.05 gives a band from
      // 190 to 210. A run without a band keeps its point and has no band set.
      if (const auto& b = verdicts[k].Bands[i])
        p.Band = std::make_pair(b->Baseline * (1 - b->Noise), b->Baseline * (1 + b->Noise));
      c.Points.push_back(std::move(p));
    }
    if (c.Points.empty()) continue;  // never measured on this host: no empty chart
    h.open("figure");
    h.raw(lineChartSvg(c));
    h.leaf("figcaption", {}, str(f.Label) + " (" + str(f.Unit) + (f.LowerIsBetter ? ", lower is better)" : ")"));
    h.close("figure");
  }
  h.close("div");
  h.close("section");

  // The numbers behind the charts, a table per section so that each keeps
  // readable headers at desktop width.
  h.open("section", {{"aria-labelledby", "runs"}});
  h.leaf("h2", {{"id", "runs"}}, "Runs");
  // Collected in order of first appearance in kFigures, so the tables follow the order of that
  // array and a section whose figures are not adjacent there still gets one table.
  std::vector<std::string_view> sections;
  for (const auto& f : kFigures)
    if (std::find(sections.begin(), sections.end(), f.Section) == sections.end()) sections.push_back(f.Section);
  for (const auto section : sections) {
    // The columns of this table, as indexes into kFigures. The header and each row go through the
    // same list, which keeps the cells under their headings; a figure that no run measured gets no
    // column.
    std::vector<size_t> figs;
    for (size_t i = 0; i < kFigureCount; ++i) {
      if (kFigures[i].Section != section) continue;
      bool any = false;
      for (const auto& r : runs) any |= r.Row.Figures[i].has_value();
      if (any) figs.push_back(i);
    }
    if (figs.empty()) continue;  // a section this host never measured
    h.open("div", {{"class", "scroll"}});
    h.open("table", {{"class", "runs"}});
    h.leaf("caption", {}, str(section) + ", newest first");
    h.open("thead");
    h.open("tr");
    h.leaf("th", {{"scope", "col"}}, "Run");
    for (size_t i : figs) h.leaf("th", {{"scope", "col"}}, str(kFigures[i].Label) + " (" + str(kFigures[i].Unit) + ")");
    h.close("tr");
    h.close("thead");
    h.open("tbody");
    for (size_t k = runs.size(); k-- > 0;) {
      h.open("tr");
      h.open("th", {{"scope", "row"}});
      h.leaf("a", {{"href", reportHref(runs[k].Row.Slug)}}, timeText(runs[k].Row.GeneratedNs));
      h.close("th");
      for (size_t i : figs) {
        const FigureMark* m = markOn(verdicts[k], i);
        const auto& v = runs[k].Row.Figures[i];
        // The class depends on the kind of mark only, so suspected and confirmed look alike to the
        // style sheet; the difference is in the span's text below. A value that is absent keeps
        // its cell, with a dash, so that the later columns do not shift.
        std::string cls = v ? "num" : "num missing";
        if (m && m->Kind == MarkKind::Regression) cls += " worse";
        if (m && m->Kind == MarkKind::Improvement) cls += " better";
        if (m && m->Kind == MarkKind::Disturbed) cls += " disturbed";
        h.open("td", {{"class", cls}});
        h.text(v ? decimalText(*v, kFigures[i].Decimals) : "\u2014");
        if (m) {
          std::string said = " ";  // appended: g++ 12 warns falsely about " " + string
          said += kindText(*m);
          h.leaf("span", {{"class", "vh"}}, said);
        }
        h.close("td");
      }
      h.close("tr");
    }
    h.close("tbody");
    h.close("table");
    h.close("div");
  }
  h.close("section");
  return frame(hostLabel(host) + " \u2014 history", h.take());
}
