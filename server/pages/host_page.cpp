// SPDX-License-Identifier: Apache-2.0
#include "charts.hpp"
#include "details.hpp"
#include "format.hpp"
#include "frame.hpp"
#include "pages.hpp"

std::string hostPage(const std::string& host, const std::vector<HostRun>& runs, const ReportView& latest) {
  Html h;
  h.leaf("h1", {}, hostLabel(host));
  const auto marks = regressionsOf(runs);
  size_t regressed = 0;
  for (const auto& m : marks) regressed += !m.empty();
  std::string sub = groupDigits(runs.size()) + (runs.size() == 1 ? " run" : " runs");
  if (!runs.empty()) sub += ", " + timeText(runs.front().TimeNs) + " to " + timeText(runs.back().TimeNs);
  sub += "; a run more than 10% worse than the median of the host's previous " + std::to_string(kRegressionWindow) +
         " runs is marked as a regression.";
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
  now.Rows.push_back({"Cores", coresText(p, kPageStyle)});
  now.Rows.push_back({"Memory", bytesText(p.MemoryBytes)});
  rowIf(now.Rows, "GPU", joinParts(p.GPUs, ", "));
  if (latest.Decoded.GPU && !latest.Decoded.GPU->Device.empty())
    now.Rows.push_back({"GPU measured", latest.Decoded.GPU->Device});
  keyValueTable(h, now);
  warningsBlock(h, latest.Decoded.Warnings);
  h.close("section");

  h.open("section", {{"aria-labelledby", "regressions"}});
  h.leaf("h2", {{"id", "regressions"}}, "Regressions");
  if (regressed == 0) {
    h.leaf("p", {}, "No run regressed.");
  } else {
    h.open("div", {{"class", "scroll"}});
    h.open("table", {{"class", "regressions"}});
    h.leaf("caption", {{"class", "vh"}}, "Runs that regressed, newest first");
    h.open("thead");
    h.open("tr");
    for (const char* c : {"Run", "Figure", "Value", "Median of previous runs", "Drop"})
      h.leaf("th", {{"scope", "col"}}, c);
    h.close("tr");
    h.close("thead");
    h.open("tbody");
    for (size_t k = runs.size(); k-- > 0;) {
      for (const auto& m : marks[k]) {
        const Figure& f = kFigures[m.Figure];
        h.open("tr", {{"class", "regression"}});
        h.open("td");
        h.leaf("a", {{"href", reportHref(runs[k].Slug)}}, timeText(runs[k].TimeNs));
        h.close("td");
        h.leaf("th", {{"scope", "row"}}, str(f.Label));
        h.leaf("td", {{"class", "num"}}, withUnit(m.Value, f));
        h.leaf("td", {{"class", "num"}}, withUnit(m.Against.Median, f));
        h.leaf("td", {{"class", "num worse"}}, decimalText(m.Against.Drop * 100, 1) + "% worse");
        h.close("tr");
      }
    }
    h.close("tbody");
    h.close("table");
    h.close("div");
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
      if (!runs[k].Figures[i]) continue;
      bool reg = false;
      for (const auto& m : marks[k]) reg |= m.Figure == i;
      c.Points.push_back({runs[k].TimeNs, *runs[k].Figures[i], reportHref(runs[k].Slug), reg});
    }
    if (c.Points.empty()) continue;  // never measured on this host: no empty chart
    h.open("figure");
    h.raw(lineChartSvg(c));
    h.leaf("figcaption", {}, str(f.Label) + " (" + str(f.Unit) + (f.LowerIsBetter ? ", lower is better)" : ")"));
    h.close("figure");
  }
  h.close("div");
  h.close("section");

  // The numbers behind the charts.
  h.open("section", {{"aria-labelledby", "runs"}});
  h.leaf("h2", {{"id", "runs"}}, "Runs");
  h.open("div", {{"class", "scroll"}});
  h.open("table", {{"class", "runs"}});
  h.leaf("caption", {{"class", "vh"}}, "Every run of this host, newest first");
  h.open("thead");
  h.open("tr");
  h.leaf("th", {{"scope", "col"}}, "Run");
  for (const auto& f : kFigures) h.leaf("th", {{"scope", "col"}}, str(f.Label) + " (" + str(f.Unit) + ")");
  h.close("tr");
  h.close("thead");
  h.open("tbody");
  for (size_t k = runs.size(); k-- > 0;) {
    h.open("tr");
    h.open("th", {{"scope", "row"}});
    h.leaf("a", {{"href", reportHref(runs[k].Slug)}}, timeText(runs[k].TimeNs));
    h.close("th");
    for (size_t i = 0; i < kFigureCount; ++i) {
      bool reg = false;
      for (const auto& m : marks[k]) reg |= m.Figure == i;
      const auto& v = runs[k].Figures[i];
      h.open("td", {{"class", reg ? "num worse" : v ? "num" : "num missing"}});
      h.text(v ? decimalText(*v, kFigures[i].Decimals) : "\u2014");
      if (reg) h.leaf("span", {{"class", "vh"}}, " regression");
      h.close("td");
    }
    h.close("tr");
  }
  h.close("tbody");
  h.close("table");
  h.close("div");
  h.close("section");
  return frame(hostLabel(host) + " \u2014 history", h.take());
}
