/*
 * Renders the result pages as HTML strings: one report, a side-by-side comparison, the history of
 * a host, the browse list and the error page. Each builder writes its body into an Html buffer
 * from data the caller has already loaded, then hands that body to frame, which links the style
 * sheet and icon also returned from here. Figures are addressed by position: index i in kFigures,
 * in a Figures array and in the ranks means the same figure, and a RegressionMark carries that
 * index too. regressionsOf compares a host's runs with one another, and its marks feed the host
 * page; sortFleet puts fleet entries in the order browsePage expects.
 */
#include "pages.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "charts.hpp"
#include "html.hpp"

namespace {

// Gives the order of the figure tables and charts. Each name is compared with Figure::Section, so
// a figure whose section is not listed here gets no row on the report page or the comparison.
// "GPU" and "AI" are also matched literally in sectionStatus.
constexpr std::string_view kSections[] = {"CPU", "Memory", "Disk", "GPU", "AI"};

std::string str(std::string_view s) { return std::string(s); }

std::string fixed(double v, int decimals) { return figureText(v, decimals); }

// An empty optional becomes words instead of a number, so a figure without a value can't be
// mistaken for a real zero.
std::string withUnit(std::optional<double> v, const Figure& f) {
  return v ? figureText(v, f.Decimals) + " " + str(f.Unit) : "not measured";
}

// Divides by 1024 until the value drops below 1024, so 1536 becomes "1.5 KiB" and 512 stays "512
// B". The largest uint64_t is about 16 EiB, so the unit list covers the full range, and the bound
// on u keeps the index inside it.
std::string bytesText(uint64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  // Plain bytes are whole numbers and get no decimal; scaled values get one. Both formats take the
  // same two arguments, a double and a string, and a new format must keep to that.
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Negating the smallest int64_t would overflow, so a negative value is moved up by one before the
// sign flips, and the one is added back in unsigned arithmetic. For -5 that is -(-4) = 4, then 4 +
// 1 = 5, shown as "-5".
std::string intText(int64_t v) {
  return v < 0 ? "-" + groupDigits(static_cast<uint64_t>(-(v + 1)) + 1) : groupDigits(static_cast<uint64_t>(v));
}

std::string hostHref(const std::string& host) { return "/host/" + urlComponent(host); }
std::string reportHref(const std::string& slug) { return "/r/" + urlComponent(slug); }
// For display only. Links are built from the raw host name through hostHref, so the placeholder
// text never ends up in a URL.
std::string hostLabel(const std::string& host) { return host.empty() ? "(no host name)" : host; }

// The whole document: head, style sheet and icon from this server only, and
// the body. Every page goes through here.
std::string frame(const std::string& title, const std::string& body) {
  Html h;
  h.raw("<!DOCTYPE html>\n");
  h.open("html", {{"lang", "en"}});
  h.open("head");
  h.single("meta", {{"charset", "utf-8"}});
  h.single("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  h.single("meta", {{"name", "color-scheme"}, {"content", "light dark"}});
  h.leaf("title", {}, title + " \u2014 torvane results");
  h.single("link", {{"rel", "stylesheet"}, {"href", kStylePath}});
  h.single("link", {{"rel", "icon"}, {"href", kIconPath}, {"type", "image/svg+xml"}});
  h.close("head");
  h.open("body");
  h.open("header", {{"class", "top"}});
  h.leaf("a", {{"href", "/"}, {"class", "brand"}}, "torvane results");
  h.close("header");
  h.open("main");
  // The body is finished markup from another Html buffer, so it goes in through raw and not
  // through text, unlike the title above.
  h.raw(body);
  h.close("main");
  h.close("body");
  h.close("html");
  return h.take();
}

// ---------------------------------------------------------------------------
// The sections of one report, as label/value rows (the text report's layout).

struct Row {
  std::string Label, Value;
};
// Rows are shown in the order they were added; keyValueTable does no sorting or filtering.
struct Section {
  std::string Title;
  std::vector<Row> Rows;
};

// For facts that may be unknown: an empty value leaves out the whole row. Rows that must appear in
// every report are added with push_back instead.
void rowIf(std::vector<Row>& rows, const std::string& label, const std::string& value) {
  if (!value.empty()) rows.push_back({label, value});
}

// Zero stands for "no measurement" in these plain double fields. The test v > 0 also sends
// negative values and NaN to the "not measured" text, since any comparison with NaN is false.
std::string measured(double v, int decimals, const char* unit) {
  return v > 0 ? fixed(v, decimals) + " " + unit : "not measured";
}

// The performance/efficiency split wins over the physical count, and one nonzero half is enough to
// show both. With 12 logical, 8 performance and 4 efficiency cores the text is "12 logical, 8P +
// 4E"; with neither split nor physical count it is just "12 logical".
std::string coresText(const PlatformInfo& p) {
  std::string s = intText(p.LogicalCores) + " logical";
  if (p.PerfCores > 0 || p.EffCores > 0)
    s += ", " + intText(p.PerfCores) + "P + " + intText(p.EffCores) + "E";
  else if (p.PhysicalCores > 0)
    s += ", " + intText(p.PhysicalCores) + " physical";
  return s;
}

// Collects only the known parts and joins them, so no stray comma appears when one is absent. A
// count of 2 with GbpsMax 0.48 and no detail gives "2 ports, 480 Mb/s", because speeds under 1 are
// multiplied by 1000. With nothing known the result is empty, and sectionsOf still shows the
// interface name.
std::string interfaceText(const IOInterface& i) {
  std::vector<std::string> parts;
  if (i.Count > 0) parts.push_back(intText(i.Count) + (i.Count == 1 ? " port" : " ports"));
  if (i.GbpsMax > 0)
    parts.push_back(i.GbpsMax < 1 ? fixed(i.GbpsMax * 1000, 0) + " Mb/s" : fixed(i.GbpsMax, 0) + " Gb/s");
  if (!i.Detail.empty()) parts.push_back(i.Detail);
  std::string s;
  for (size_t k = 0; k < parts.size(); ++k) s += (k ? ", " : "") + parts[k];
  return s;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + v[k];
  return s;
}

// Why a report has no GPU or AI figures, or empty when it has them.
std::string gpuStatus(const Report& r) {
  // An absent optional means the test was skipped, while a present one with Available false means
  // it was tried without success. The two get different words, and only the second can carry
  // notes.
  if (!r.GPU) return "skipped (-skip-gpu)";
  if (!r.GPU->Available) return r.GPU->Notes.empty() ? "unavailable" : "unavailable: " + r.GPU->Notes;
  return "";
}
std::string aiStatus(const Report& r) {
  if (!r.AI) return "skipped (-skip-ai)";
  if (!r.AI->Available) return r.AI->Notes.empty() ? "unavailable" : "unavailable: " + r.AI->Notes;
  return "";
}
// Only GPU and AI are optional parts of a report. For other sections the result is empty, which
// callers show as a plain "not measured".
std::string sectionStatus(const Report& r, std::string_view section) {
  if (section == "GPU") return gpuStatus(r);
  if (section == "AI") return aiStatus(r);
  return "";
}

// Known backend codes get a readable name; an unknown one passes through unchanged, so a new
// backend still shows up without a change here.
std::string aiBackend(const AIResult& ai) {
  if (ai.Backend == "cuda") return ai.CUDAVersion.empty() ? "cuBLAS" : "cuBLAS (CUDA " + ai.CUDAVersion + ")";
  if (ai.Backend == "mps") return "MPS (Metal)";
  if (ai.Backend == "vulkan-coopmat") return "Vulkan coop-matrix";
  return ai.Backend;
}

// Returns the same eight sections in page order for every report. GPU and AI stay in the list even
// when they were not run, with a status row in place of figures. Each local section is moved into
// out once it is complete, so it must not be touched after its push_back.
std::vector<Section> sectionsOf(const Report& r) {
  std::vector<Section> out;
  const auto& p = r.Platform;
  Section sys{"System", {}};
  sys.Rows.push_back({"Hostname", p.Hostname});
  sys.Rows.push_back({"OS", p.OS + " (" + p.Arch + ")"});
  rowIf(sys.Rows, "Distribution", p.Distribution);
  rowIf(sys.Rows, "Kernel", p.Kernel);
  rowIf(sys.Rows, "Model", p.Model);
  rowIf(sys.Rows, "Chip", p.Chip);
  sys.Rows.push_back({"Cores", coresText(p)});
  sys.Rows.push_back({"Memory", bytesText(p.MemoryBytes)});
  rowIf(sys.Rows, "GPU", joined(p.GPUs));
  sys.Rows.push_back({"Work directory", p.WorkingDirectory});
  out.push_back(std::move(sys));

  const auto& d = r.Disk;
  Section disk{"Disk", {}};
  disk.Rows.push_back({"Path", d.Path});
  // The size is signed, so it is checked before the cast; a negative number cast to uint64_t would
  // show as an enormous file.
  disk.Rows.push_back(
      {"File size", d.FileSizeBytes > 0 ? bytesText(static_cast<uint64_t>(d.FileSizeBytes)) : "unknown"});
  disk.Rows.push_back({"Sequential write", measured(d.SequentialWriteMiBPerSecond, 1, "MiB/s")});
  disk.Rows.push_back({"Sequential read", measured(d.SequentialReadMiBPerSecond, 1, "MiB/s")});
  // The two hex escapes are the UTF-8 bytes of the micro sign. A hex escape keeps reading for as
  // long as hex digits follow, so it matters that the next character is "s", which is not one.
  disk.Rows.push_back({"Random read QD1", measured(d.RandomReadUs, 1, "\xC2\xB5s (4 KiB block)")});
  disk.Rows.push_back({"Sync write", measured(d.SyncWriteUs, 1, "\xC2\xB5s (fsync per op)")});
  rowIf(disk.Rows, "Cache bypass", d.CacheBypass);
  out.push_back(std::move(disk));

  const auto& c = r.CPU;
  Section cpu{"CPU", {}};
  rowIf(cpu.Rows, "FP kernel", c.Kernel);
  rowIf(cpu.Rows, "Int kernel", c.IntegerKernel);
  cpu.Rows.push_back({"Multi-core FP", measured(c.AllCoreFPGFLOPS, 1, "GFLOPS")});
  cpu.Rows.push_back({"Single-core FP", measured(c.SingleCoreFPGFLOPS, 1, "GFLOPS")});
  cpu.Rows.push_back({"Multi-core INT", measured(c.AllCoreIntGops, 1, "Gops/s")});
  if (c.Workers > 0) cpu.Rows.push_back({"Workers", intText(c.Workers)});
  rowIf(cpu.Rows, "Notes", c.Notes);
  out.push_back(std::move(cpu));

  const auto& m = r.Memory;
  Section mem{"Memory", {}};
  rowIf(mem.Rows, "Method", m.Method);
  mem.Rows.push_back({"STREAM copy", measured(m.CopyMiBPerSecond, 0, "MiB/s")});
  mem.Rows.push_back({"STREAM triad", measured(m.TriadMiBPerSecond, 0, "MiB/s")});
  mem.Rows.push_back({"Pointer chase", measured(m.PointerChaseNS, 1, "ns (random-order)")});
  if (m.Workers > 0) mem.Rows.push_back({"Workers", intText(m.Workers)});
  if (m.BufferBytes > 0) mem.Rows.push_back({"Buffer", bytesText(static_cast<uint64_t>(m.BufferBytes)) + " per array"});
  rowIf(mem.Rows, "Notes", m.Notes);
  out.push_back(std::move(mem));

  const auto& io = r.IO;
  Section ios{"I/O", {}};
  rowIf(ios.Rows, "Model", io.Model);
  rowIf(ios.Rows, "Source", io.Source);
  rowIf(ios.Rows, "Storage bus", io.StorageBus);
  rowIf(ios.Rows, "PCIe max", io.PCIeMax);
  // Interfaces and notes bring their own rows, so this section can have several rows labelled
  // "Note", and none at all when nothing is known.
  for (const auto& i : io.Interfaces) ios.Rows.push_back({i.Name, interfaceText(i)});
  for (const auto& n : io.Notes) ios.Rows.push_back({"Note", n});
  out.push_back(std::move(ios));

  Section gpu{"GPU", {}};
  // The combined text from gpuStatus is used only for a skipped test. When the result exists but
  // is unavailable, the status row says just that and the reason moves to its own Notes row, so it
  // isn't printed twice.
  if (const std::string s = gpuStatus(r); !s.empty()) {
    gpu.Rows.push_back({"Status", r.GPU ? "unavailable" : s});
    if (r.GPU) rowIf(gpu.Rows, "Notes", r.GPU->Notes);
  } else {
    // An empty status proves that r.GPU is set and Available, which is what makes this dereference
    // valid. A new case in gpuStatus has to keep that guarantee.
    const auto& g = *r.GPU;
    rowIf(gpu.Rows, "Backend", g.Backend);
    rowIf(gpu.Rows, "Device", g.Device);
    rowIf(gpu.Rows, "Type", g.DeviceType);
    rowIf(gpu.Rows, "API", g.APIVersion);
    if (g.ApproxGFLOPS > 0) gpu.Rows.push_back({"Compute", fixed(g.ApproxGFLOPS, 0) + " GFLOPS"});
    gpu.Rows.push_back({"Device copy", measured(g.DeviceCopyGBps, 2, "GB/s")});
    gpu.Rows.push_back({"Host \u2192 GPU", measured(g.UploadGBps, 2, "GB/s")});
    gpu.Rows.push_back({"GPU \u2192 Host", measured(g.DownloadGBps, 2, "GB/s")});
    rowIf(gpu.Rows, "Notes", g.Notes);
  }
  out.push_back(std::move(gpu));

  Section ai{"AI", {}};
  // Follows the GPU pattern: the else branch may dereference r.AI because aiStatus returns an
  // empty text only when it is set and Available.
  if (const std::string s = aiStatus(r); !s.empty()) {
    ai.Rows.push_back({"Status", r.AI ? "unavailable" : s});
    if (r.AI) rowIf(ai.Rows, "Notes", r.AI->Notes);
  } else {
    const auto& a = *r.AI;
    ai.Rows.push_back({"Backend", aiBackend(a)});
    ai.Rows.push_back(
        {"Device", a.ComputeCapability.empty() ? a.Device : a.Device + " (sm " + a.ComputeCapability + ")"});
    if (a.GemmN > 0) ai.Rows.push_back({"Matrix size", intText(a.GemmN) + " \u00D7 " + intText(a.GemmN)});
    for (const auto& g : a.Gemm) {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      // "int8" is labelled TOPS, while a name such as "fp16" is labelled TFLOPS.
      const bool integer = g.Precision.rfind("int", 0) == 0;
      ai.Rows.push_back({"GEMM " + g.Precision, fixed(g.TFLOPS, 1) + (integer ? " TOPS" : " TFLOPS")});
    }
    // Unlike the GPU section, which prints "not measured" for a missing transfer rate, this one
    // leaves the row out.
    if (a.DeviceCopyGBps > 0) ai.Rows.push_back({"Device copy", fixed(a.DeviceCopyGBps, 1) + " GB/s (read+write)"});
    if (a.UploadGBps > 0) ai.Rows.push_back({"Host \u2192 GPU", fixed(a.UploadGBps, 1) + " GB/s"});
    if (a.DownloadGBps > 0) ai.Rows.push_back({"GPU \u2192 Host", fixed(a.DownloadGBps, 1) + " GB/s"});
    rowIf(ai.Rows, "Notes", a.Notes);
  }
  out.push_back(std::move(ai));

  Section sum{"Summary", {}};
  // The raw tick count goes to timeText, which elsewhere gets the TimeNs values of runs and rows,
  // so GeneratedAt has to count in the same unit as those.
  sum.Rows.push_back({"Generated", timeText(r.GeneratedAt.time_since_epoch().count())});
  sum.Rows.push_back({"Total runtime", fixed(r.DurationSeconds, 2) + " s"});
  sum.Rows.push_back({"torvane version", r.Version});
  out.push_back(std::move(sum));
  return out;
}

void keyValueTable(Html& h, const Section& s) {
  h.open("table", {{"class", "kv"}});
  // The class vh hides the caption from view but keeps it in the document for screen readers;
  // sighted readers have the section heading.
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

// Writes nothing for an empty list, so callers needn't check. The id is fixed, so a page may call
// this only once.
void warningsBlock(Html& h, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  h.open("section", {{"class", "warnings"}, {"aria-labelledby", "warnings"}});
  h.leaf("h2", {{"id", "warnings"}}, "Warnings");
  h.open("ul");
  for (const auto& w : warnings) h.leaf("li", {}, w);
  h.close("ul");
  h.close("section");
}

// Three states: unset gives an empty text, which queryOf then drops from the link.
std::string yesNo(const std::optional<bool>& v) { return !v ? "" : *v ? "yes" : "no"; }

// Leaves out empty values, so unset filters don't clutter the URL. The first pair kept gets "?"
// and later ones "&": chip=M2, an empty gpu and page=3 give "?chip=M2&page=3", and all-empty input
// gives an empty string. Only values are URL-encoded; keys are written as they are and must need
// no encoding.
std::string queryOf(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    q += (q.empty() ? "?" : "&") + k + "=" + urlComponent(v);
  }
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string reportPage(const ReportView& v, const FigureRanks& ranks) {
  // v.Figures holds the extracted headline values, while v.Decoded holds the full report used for
  // the detail sections and for the reasons why figures are missing.
  const Report& r = v.Decoded;
  const std::string host = hostLabel(r.Platform.Hostname);
  Html h;
  h.leaf("h1", {}, host);
  // The separator is tied to the chip name, so an unknown chip doesn't leave a dot at the start of
  // the line.
  std::string sub = r.Platform.Chip.empty() ? "" : r.Platform.Chip + " \u00B7 ";
  sub += "ran " + timeText(r.GeneratedAt.time_since_epoch().count()) + " for " + fixed(r.DurationSeconds, 1) +
         " s \u00B7 torvane " + r.Version;
  h.leaf("p", {{"class", "sub"}}, sub);
  h.open("nav", {{"class", "links"}, {"aria-label", "This report"}});
  h.leaf("a", {{"href", "/api/reports/" + urlComponent(v.Slug)}}, "Raw JSON");
  h.leaf("a", {{"href", hostHref(r.Platform.Hostname)}}, "History of this host");
  h.open("form", {{"method", "get"}, {"action", "/compare"}, {"class", "inline"}});
  h.open("label");
  h.text("Compare with\u2026 ");
  // The field starts with this report's code and a comma, so the reader only appends others. The
  // form then sends one parameter r holding a comma-separated list, with this report first and
  // therefore in the baseline position.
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
    // Worked out once per section, since one reason covers all its missing figures. A skipped GPU
    // test makes each of them read "not measured (skipped (-skip-gpu))".
    const std::string why = sectionStatus(r, section);
    // Scans the whole figure table and picks out this section instead of copying a subset, because
    // i must remain the index into v.Figures and ranks.
    for (size_t i = 0; i < kFigureCount; ++i) {
      const Figure& f = kFigures[i];
      if (f.Section != section) continue;
      const auto& value = v.Figures[i];
      const FigureRank& rank = ranks[i];
      // The row id is built from the figure's name, as is the chart id below, so names in kFigures
      // must be unique for both to stay unique on the page.
      h.open("tr", {{"id", "f-" + str(f.Name)}});
      h.leaf("th", {{"scope", "row"}}, str(f.Label));
      if (value)
        h.leaf("td", {{"class", "num"}}, withUnit(value, f));
      else
        h.leaf("td", {{"class", "num missing"}}, why.empty() ? "not measured" : "not measured (" + why + ")");
      h.open("td", {{"class", "chartcell"}});
      PercentileBar bar;
      bar.Id = "bar-" + str(f.Name);
      bar.Label = str(f.Label);
      bar.Unit = str(f.Unit);
      bar.Decimals = f.Decimals;
      bar.LowerIsBetter = f.LowerIsBetter;
      bar.Value = value;
      // The bar is drawn even without a value or without marks: a report that lacks this figure
      // can still show where the stored reports lie.
      if (rank.Marks) bar.Marks = *rank.Marks;
      h.raw(percentileBarSvg(bar));
      h.close("td");
      // A rank needs both a value to place and stored reports to place it among. If either is
      // missing the cell shows a dash.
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

  for (const auto& s : sectionsOf(r)) {
    h.open("section", {{"class", "details"}});
    h.leaf("h2", {}, s.Title);
    keyValueTable(h, s);
    h.close("section");
  }
  return frame(host + " \u2014 report " + v.Slug, h.take());
}

// Needs at least one report, since reports[0] is read without a check as the baseline. The order
// of the vector decides the columns, the baseline and the series in the charts.
std::string comparePage(const std::vector<ReportView>& reports) {
  Html h;
  h.leaf("h1", {}, "Compare " + std::to_string(reports.size()) + " reports");
  h.leaf("p", {{"class", "sub"}},
         "The first column is the baseline; every other figure shows its change against it, "
         "coloured better or worse. Rows marked \u2260 differ between the machines.");
  // Series names for the charts, in the same order as reports. The first ten characters of the
  // time text are added so that runs of one host can be told apart.
  std::vector<std::string> names;
  for (const auto& v : reports)
    names.push_back(hostLabel(v.Decoded.Platform.Hostname) + " (" +
                    timeText(v.Decoded.GeneratedAt.time_since_epoch().count()).substr(0, 10) + ")");

  h.open("div", {{"class", "scroll"}});
  h.open("table", {{"class", "compare"}});
  h.leaf("caption", {}, "Reports side by side");
  h.open("thead");
  h.open("tr");
  // Fills the corner above the row labels, so that each report heading lines up with its column.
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
    std::string (*get)(const Report&);
  };
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // static. It holds no report data; each getter is applied to each report in turn.
  static const PlatformRow platformRows[] = {
      {"Host", [](const Report& r) { return r.Platform.Hostname; }},
      {"Chip", [](const Report& r) { return r.Platform.Chip; }},
      {"Model", [](const Report& r) { return r.Platform.Model; }},
      {"Distribution", [](const Report& r) { return r.Platform.Distribution; }},
      {"Kernel", [](const Report& r) { return r.Platform.Kernel; }},
      {"Cores", [](const Report& r) { return coresText(r.Platform); }},
      {"Memory", [](const Report& r) { return bytesText(r.Platform.MemoryBytes); }},
      {"GPU", [](const Report& r) { return joined(r.Platform.GPUs); }},
      {"torvane", [](const Report& r) { return r.Version; }},
      {"Warnings",
       [](const Report& r) {
         std::string s;
         for (const auto& w : r.Warnings) s += (s.empty() ? "" : "; ") + w;
         return s;
       }},
  };
  h.open("tbody", {{"class", "platform"}});
  h.open("tr");
  // The heading spans the label column plus one column per report, so three reports need a colspan
  // of 4.
  h.leaf("th", {{"scope", "rowgroup"}, {"colspan", std::to_string(reports.size() + 1)}, {"class", "group"}},
         "Platform");
  h.close("tr");
  for (const auto& pr : platformRows) {
    std::vector<std::string> values;
    for (const auto& v : reports) values.push_back(pr.get(v.Decoded));
    // Comparing each value with the first is enough, since values that all equal the first also
    // equal one another. An empty value beside a filled one counts as a difference, and a single
    // report never differs.
    const bool differs =
        std::any_of(values.begin(), values.end(), [&](const std::string& s) { return s != values[0]; });
    h.open("tr", differs ? Html::Attrs{{"class", "differs"}} : Html::Attrs{});
    h.open("th", {{"scope", "row"}});
    h.text(pr.label);
    // The difference is also written out as text, so it doesn't depend on the background colour
    // alone.
    if (differs) h.leaf("span", {{"class", "mark"}, {"title", "differs"}}, " \u2260 differs");
    h.close("th");
    for (const auto& s : values) h.leaf("td", {}, s.empty() ? "\u2014" : s);
    h.close("tr");
  }
  h.close("tbody");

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
      // A reference to an optional: when the baseline lacks this figure, the other columns still
      // show their values but no change against it.
      const auto& base = reports[0].Figures[i];
      for (size_t k = 0; k < reports.size(); ++k) {
        const auto& value = reports[k].Figures[i];
        // The reason is looked up per report, since one machine may have skipped a test that
        // another ran. The cell shows the reason alone, without the "not measured" prefix used on
        // the report page.
        if (!value) {
          const std::string why = sectionStatus(reports[k].Decoded, section);
          h.leaf("td", {{"class", "num missing"}}, why.empty() ? "not measured" : why);
          continue;
        }
        h.open("td", {{"class", "num"}});
        h.text(figureText(value, f.Decimals));
        if (k > 0) {
          // No change is shown in the baseline column, when the baseline has no value, or when
          // ratioTo returns nothing. LowerIsBetter goes into ratioTo, so the code below can read a
          // positive Direction as better for throughput and latency alike.
          if (const auto ratio = base ? ratioTo(*value, *base, f.LowerIsBetter) : std::nullopt) {
            const char* cls = ratio->Direction > 0   ? "ratio better"
                              : ratio->Direction < 0 ? "ratio worse"
                                                     : "ratio same";
            const char* word = ratio->Direction > 0 ? "better" : ratio->Direction < 0 ? "worse" : "about the same";
            h.text(" ");
            h.open("span", {{"class", cls}, {"title", word}});
            h.text(ratio->Text);
            // Repeats the verdict in visually hidden text, because the colour and the tooltip
            // don't reach every reader.
            h.leaf("span", {{"class", "vh"}}, std::string(" ") + word);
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
  for (std::string_view section : kSections) {
    GroupedBars g;
    g.Id = "cmp-" + str(section);
    g.Title = str(section) + " figures of the compared reports";
    g.Series = names;
    for (size_t i = 0; i < kFigureCount; ++i) {
      const Figure& f = kFigures[i];
      if (f.Section != section) continue;
      BarGroup bg{str(f.Label), str(f.Unit), f.Decimals, {}};
      // One entry per report, empty ones included, so that Values stays in step with the Series
      // names. Dropping a missing value would shift the later bars to the wrong report.
      for (const auto& v : reports) bg.Values.push_back(v.Figures[i]);
      // A figure that none of the reports measured gets no group. If this leaves the section
      // without groups, a sentence takes the place of the chart.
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

// Takes runs oldest first; in any other order "previous" would mean the wrong runs. The result has
// one list per run at the same index, empty when nothing regressed, with marks in kFigures order.
std::vector<std::vector<RegressionMark>> regressionsOf(const std::vector<HostRun>& runs) {
  std::vector<std::vector<RegressionMark>> out(runs.size());
  for (size_t i = 0; i < kFigureCount; ++i) {
    // Starts afresh for each figure. Runs that didn't measure the figure are skipped and take up
    // no place, so the window counts measured values and may reach back over more runs than its
    // length.
    std::vector<double> previous;  // most recent first
    for (size_t k = 0; k < runs.size(); ++k) {
      const auto& v = runs[k].Figures[i];
      if (!v) continue;
      // The comparison comes before the insert below; the other way round, a run would be part of
      // the median it is judged against.
      if (const auto reg = regressionAgainst(*v, previous, kFigures[i].LowerIsBetter)) out[k].push_back({i, *v, *reg});
      // Regressed values join the window too, so a lasting slowdown in time becomes the new normal
      // and is no longer marked.
      previous.insert(previous.begin(), *v);
      // New values go in at the front, so the one removed at the back is the oldest. The size
      // exceeds the window by at most one, so a single removal is enough.
      if (previous.size() > kRegressionWindow) previous.pop_back();
    }
  }
  return out;
}

// runs must be oldest first, as regressionsOf requires; the tables below walk it backwards to show
// the newest on top. latest brings the decoded report that the run entries are not asked for here.
std::string hostPage(const std::string& host, const std::vector<HostRun>& runs, const ReportView& latest) {
  Html h;
  h.leaf("h1", {}, hostLabel(host));
  const auto marks = regressionsOf(runs);
  size_t regressed = 0;
  // Adds one per run with any mark, however many figures regressed in it. The total is used only
  // to tell whether the regression table is needed.
  for (const auto& m : marks) regressed += !m.empty();
  std::string sub = groupDigits(runs.size()) + (runs.size() == 1 ? " run" : " runs");
  // front and back are undefined on an empty vector, so the date range is written only when there
  // are runs.
  if (!runs.empty()) sub += ", " + timeText(runs.front().TimeNs) + " to " + timeText(runs.back().TimeNs);
  // The window length comes from the constant, but the 10% is plain text and must be changed by
  // hand if the threshold changes.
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
  now.Rows.push_back({"Cores", coresText(p)});
  now.Rows.push_back({"Memory", bytesText(p.MemoryBytes)});
  rowIf(now.Rows, "GPU", joined(p.GPUs));
  // The platform list names the GPUs present, while this row names the one the test ran on. Both
  // the result and its device name may be absent.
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
    // Counts down with an unsigned index: the test happens before the decrement, so three runs
    // give 2, 1, 0. With no runs the loop ends at once, where starting from size() - 1 would wrap
    // around.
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
        // Drop is a fraction, so 0.125 is shown as "12.5% worse".
        h.leaf("td", {{"class", "num worse"}}, fixed(m.Against.Drop * 100, 1) + "% worse");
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
      // A run without this figure adds no point, so the chart never shows a false zero.
      if (!runs[k].Figures[i]) continue;
      bool reg = false;
      // A run's marks cover all figures, so the list is searched for this one; the flag lets the
      // chart show the point as a regression.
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
    // Writes a cell for each figure even when it is missing, because the header row is built from
    // the same table in the same order.
    for (size_t i = 0; i < kFigureCount; ++i) {
      bool reg = false;
      for (const auto& m : marks[k]) reg |= m.Figure == i;
      const auto& v = runs[k].Figures[i];
      // A regression implies a value, since regressionsOf marks only measured figures. That is why
      // reg can be tested first without a "worse" cell ever holding a dash.
      h.open("td", {{"class", reg ? "num worse" : v ? "num" : "num missing"}});
      h.text(v ? figureText(v, kFigures[i].Decimals) : "\u2014");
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

// Returns 0 for an entry without marks, which puts it at the end of the fleet order.
double FleetEntry::Worst() const {
  double w = 0;
  for (const auto& m : Marks) w = std::max(w, m.Against.Drop);
  return w;
}

// Largest drop first, then host name. With b at 0.30, a at 0.12 and c at 0.30 the order is b, c,
// a. Entries equal in both keep their input order.
void sortFleet(std::vector<FleetEntry>& fleet) {
  std::stable_sort(fleet.begin(), fleet.end(), [](const FleetEntry& a, const FleetEntry& b) {
    if (a.Worst() != b.Worst()) return a.Worst() > b.Worst();
    return a.Host < b.Host;
  });
}

// Shows rows exactly as given: filtering, sorting and paging must already be done according to q,
// which here only fills the form, the caption and the links. more tells whether a next page
// exists. fleet should have been through sortFleet, because only its first entries are listed.
std::string browsePage(const BrowseQuery& q, const std::vector<BrowseRow>& rows, bool more,
                       const std::vector<FleetEntry>& fleet) {
  Html h;
  h.leaf("h1", {}, "Reports");

  h.open("section", {{"class", "fleet"}, {"aria-labelledby", "fleet"}});
  h.leaf("h2", {{"id", "fleet"}}, "Fleet: hosts whose latest run regressed");
  if (fleet.empty()) {
    h.leaf("p", {}, "No host's latest run regressed.");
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
      for (const auto& m : e.Marks) {
        const Figure& f = kFigures[m.Figure];
        h.open("li");
        h.text(str(f.Label) + " " + withUnit(m.Value, f) + ", ");
        h.leaf("span", {{"class", "worse"}}, fixed(m.Against.Drop * 100, 1) + "% worse");
        h.text(" than the median " + withUnit(m.Against.Median, f));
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
      // The subtraction can't wrap around, thanks to the check above. The sentence says the rest
      // regressed less, which relies on the worst-first order.
      const size_t rest = fleet.size() - kFleetShown;
      h.leaf("p", {},
             "And " + groupDigits(rest) + (rest == 1 ? " more host" : " more hosts") +
                 " whose latest run regressed less; each host's page shows its history.");
    }
  }
  h.close("section");

  // Filters and sort: a plain GET form, so it works without script.
  h.open("form", {{"method", "get"}, {"action", "/"}, {"class", "filters"}, {"aria-label", "Filter and sort"}});
  // Holds pointers into q, so the current filter texts are put back into the inputs without
  // copying them.
  const std::pair<const char*, const std::string*> fields[] = {
      {"Chip", &q.Chip}, {"Host", &q.Host}, {"Distribution", &q.Distribution}};
  for (const auto& [label, value] : fields) {
    h.open("label");
    h.text(std::string(label) + " ");
    std::string name = label;
    // Adding 32 turns an ASCII capital into its small letter: 'C' is 67 and 'c' is 99, so "Chip"
    // becomes "chip". Labels must therefore start with an ASCII capital, and the resulting names
    // must match the keys in pageHref.
    name[0] = static_cast<char>(name[0] + 32);
    h.single("input", {{"name", name}, {"value", *value}});
    h.close("label");
  }
  // A three-way select for an optional flag. The first option submits an empty value for "either",
  // so an unset filter is distinct from "no".
  auto choice = [&](const char* label, const char* name, const std::optional<bool>& current, const char* yes,
                    const char* no) {
    h.open("label");
    h.text(std::string(label) + " ");
    h.open("select", {{"name", name}});
    const std::pair<const char*, const char*> options[] = {{"", "either"}, {"yes", yes}, {"no", no}};
    const std::string now = !current ? "" : *current ? "yes" : "no";
    for (const auto& [value, text] : options) {
      // In HTML the mere presence of selected chooses an option, whatever its value, so the
      // attribute has to be left out entirely for the others.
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
    const std::string label = str(f.Label) + (f.LowerIsBetter ? " (lowest first)" : " (highest first)");
    // An empty optional never equals an index, so no figure is selected when the list is sorted by
    // time.
    if (q.SortFigure == i)
      h.open("option", {{"value", str(f.Name)}, {"selected", "selected"}});
    else
      h.open("option", {{"value", str(f.Name)}});
    h.text(label).close("option");
  }
  h.close("select");
  h.close("label");
  // The form has no page field, so applying new filters drops the current page number instead of
  // carrying it into a different result list.
  h.leaf("button", {{"type", "submit"}}, "Apply");
  h.close("form");

  // The columns: a few figures people look at first, and the sort figure.
  std::vector<size_t> cols = {figureAt("single_core_fp_gflops"), figureAt("all_core_fp_gflops"),
                              figureAt("triad_mib_s"), figureAt("pointer_chase_ns"), figureAt("sequential_read_mib_s")};
  // Adds the sort figure only if it isn't among the fixed columns, so that no column appears
  // twice. The header and the cells both loop over cols, which keeps them aligned.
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
    // A row can say that warnings exist without carrying their texts. It then shows "yes"; the
    // list below is used only when the texts are there.
    if (row.Warnings.empty()) {
      h.leaf("td", {{"class", "missing"}}, row.HasWarnings ? "yes" : "none");
    } else {
      h.open("td", {{"class", "warn"}});
      h.open("ul", {{"class", "plain"}});
      // Cuts a long warning after 160 bytes to keep the row short; the report page linked from the
      // row lists warnings in full.
      for (const auto& w : row.Warnings) h.leaf("li", {}, w.size() > 160 ? w.substr(0, 160) + "\u2026" : w);
      h.close("ul");
      h.close("td");
    }
    for (size_t i : cols)
      h.leaf("td", {{"class", row.Figures[i] ? "num" : "num missing"}},
             row.Figures[i] ? figureText(row.Figures[i], kFigures[i].Decimals) : "not measured");
    h.close("tr");
  }
  if (rows.empty()) {
    h.open("tr");
    // 6 is the number of fixed headings above and has to change with them. With the five standard
    // figures the cell spans 11 columns, or 12 when the sort figure adds one.
    h.leaf("td", {{"colspan", std::to_string(6 + cols.size())}}, "No report matches.");
    h.close("tr");
  }
  h.close("tbody");
  h.close("table");
  h.close("div");

  // Keeps all filters and the sort while changing only the page; a filter left out here would be
  // lost on moving to another page. Page 1 is passed as an empty value and dropped, so the first
  // page has one plain address.
  auto pageHref = [&](int page) {
    return "/" + queryOf({{"chip", q.Chip},
                          {"host", q.Host},
                          {"distribution", q.Distribution},
                          {"gpu", yesNo(q.GPU)},
                          {"warnings", yesNo(q.Warnings)},
                          {"sort", q.SortFigure ? str(kFigures[*q.SortFigure].Name) : ""},
                          {"page", page > 1 ? std::to_string(page) : ""}});
  };
  h.open("nav", {{"class", "pages"}, {"aria-label", "Pages"}});
  if (q.Page > 1) h.leaf("a", {{"href", pageHref(q.Page - 1)}, {"rel", "prev"}}, "\u2190 Previous page");
  h.leaf("span", {}, "Page " + std::to_string(q.Page));
  if (more) h.leaf("a", {{"href", pageHref(q.Page + 1)}, {"rel", "next"}}, "Next page \u2192");
  h.close("nav");
  return frame("Reports", h.take());
}

// status only picks the wording here; the caller has to set the HTTP status itself. Codes other
// than 404 and 400 show their number in the heading.
std::string errorPage(int status, std::string_view message) {
  Html h;
  h.leaf("h1", {}, status == 404 ? "Not found" : status == 400 ? "Bad request" : "Error " + std::to_string(status));
  h.leaf("p", {}, str(message));
  h.open("p");
  h.leaf("a", {{"href", "/"}}, "Browse all reports");
  h.close("p");
  return frame(status == 404 ? "Not found" : "Error", h.take());
}

// The view points to a string literal, which lives as long as the program, so callers may keep it.
// A raw string ends at the first closing parenthesis followed by a double quote, so the markup
// must not contain that pair.
std::string_view iconSvg() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1f6feb"/><path d="M3 12h2V7H3zm4 0h2V4H7zm4 0h2V9h-2z" fill="#fff"/></svg>)";
}

// The class names here must match those written by the page builders. Colours are variables
// defined once for light and once for dark mode; one missing from the dark block keeps its light
// value there. The bar colours s0 to s7 cover eight series.
std::string_view styleSheet() {
  return R"(:root{--bg:#fff;--fg:#1b1f24;--muted:#57606a;--line:#d0d7de;--band:#ddf4ff;--accent:#0969da;--better:#1a7f37;--worse:#cf222e;--warnbg:#fff8c5;--warnline:#bf8700;--s0:#0969da;--s1:#bf3989;--s2:#1a7f37;--s3:#bc4c00;--s4:#8250df;--s5:#0a7e8c;--s6:#9a6700;--s7:#57606a}
@media (prefers-color-scheme:dark){:root{--bg:#0d1117;--fg:#e6edf3;--muted:#9198a1;--line:#3d444d;--band:#12324f;--accent:#4493f8;--better:#3fb950;--worse:#f85149;--warnbg:#3b2e05;--warnline:#d29922;--s0:#4493f8;--s1:#db61a2;--s2:#3fb950;--s3:#db6d28;--s4:#a371f7;--s5:#39c5cf;--s6:#d29922;--s7:#9198a1}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
a{color:var(--accent)}
header.top{padding:.6rem 1rem;border-bottom:1px solid var(--line)}
header.top .brand{font-weight:600;text-decoration:none}
main{max-width:72rem;margin:0 auto;padding:1rem}
h1{font-size:1.6rem;margin:.3rem 0;overflow-wrap:anywhere}
h2{font-size:1.2rem;margin:1.4rem 0 .5rem}
.sub{color:var(--muted);margin-top:0;overflow-wrap:anywhere}
.links{display:flex;flex-wrap:wrap;gap:.6rem 1.2rem;align-items:center;margin:.6rem 0}
.inline{display:inline-flex;flex-wrap:wrap;gap:.4rem;align-items:center}
.help{color:var(--muted);font-size:.85rem}
input,select,button{font:inherit;color:inherit;background:var(--bg);border:1px solid var(--line);border-radius:4px;padding:.2rem .4rem;max-width:100%}
button{cursor:pointer}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;margin:.4rem 0 1rem;min-width:100%}
caption{text-align:left;font-weight:600;padding:.3rem 0}
th,td{border-bottom:1px solid var(--line);padding:.3rem .5rem;text-align:left;vertical-align:middle;overflow-wrap:anywhere}
th{font-weight:600}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.missing{color:var(--muted);font-style:italic}
.rank{font-size:.9rem}
table.kv th{width:12rem;color:var(--muted);font-weight:500}
.warnings{background:var(--warnbg);border-left:4px solid var(--warnline);padding:.2rem 1rem;margin:1rem 0}
.warnings li{overflow-wrap:anywhere}
td.warn{background:var(--warnbg);font-size:.85rem}
.better{color:var(--better);font-weight:600}
.worse{color:var(--worse);font-weight:600}
.same{color:var(--muted)}
tr.differs th .mark{color:var(--worse);font-weight:600}
tr.differs td{background:var(--warnbg)}
th.group{background:transparent;font-size:1.05rem;padding-top:1rem}
.baseline{font-size:.8rem;color:var(--muted);text-transform:uppercase}
.when{font-size:.8rem;color:var(--muted);font-weight:400}
.fleet{border:1px solid var(--line);border-radius:6px;padding:0 1rem;margin:1rem 0}
.filters{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:end;margin:1rem 0}
.filters label{display:flex;flex-direction:column;font-size:.85rem;color:var(--muted)}
.pages{display:flex;gap:1.2rem;align-items:center;margin:1rem 0}
ul.plain{margin:0;padding-left:1rem}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,20rem),1fr));gap:1rem}
figure{margin:0 0 1rem}
figcaption{color:var(--muted);font-size:.85rem}
svg.chart{max-width:100%;height:auto;display:block}
.chartcell{min-width:12rem}
svg .axis{stroke:var(--muted);stroke-width:1}
svg .band{fill:var(--band)}
svg .tick{stroke:var(--muted);stroke-width:1.5}
svg .tick.median{stroke:var(--fg);stroke-width:2.5}
svg .value{fill:var(--accent);stroke:var(--accent);stroke-width:2}
svg text{fill:var(--muted);font-size:11px}
svg .group{fill:var(--fg);font-weight:600;font-size:12px}
svg .series{fill:var(--fg)}
svg .trend{fill:none;stroke:var(--accent);stroke-width:1.5}
svg .point{fill:var(--accent)}
svg .point.regression{fill:var(--worse);stroke:var(--bg);stroke-width:1.5}
svg a:focus .point{stroke:var(--fg);stroke-width:2}
svg .bar.s0{fill:var(--s0)}svg .bar.s1{fill:var(--s1)}svg .bar.s2{fill:var(--s2)}svg .bar.s3{fill:var(--s3)}
svg .bar.s4{fill:var(--s4)}svg .bar.s5{fill:var(--s5)}svg .bar.s6{fill:var(--s6)}svg .bar.s7{fill:var(--s7)}
.vh{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
@media (max-width:40rem){main{padding:.6rem}table.kv th{width:auto}.chartcell{min-width:9rem}}
)";
}
