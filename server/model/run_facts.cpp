// SPDX-License-Identifier: Apache-2.0
#include "run_facts.hpp"

#include <algorithm>
#include <limits>

#include "disturbance.hpp"

namespace {

// The pointer is never null but its optional may be empty, so the caller checks both. Any name
// other than the first three gets the AI conditions.
const std::optional<StageConditions>* stageConditions(const RunConditions& c, std::string_view stage) {
  if (stage == "compute") return &c.Compute;
  if (stage == "disk") return &c.Disk;
  if (stage == "gpu") return &c.GPU;
  return &c.AI;
}

// The program's own warning for a stage run once: "disk: other processes
// moved 1.2 GiB on the device during the measurement, ...".
bool warnedDisturbed(const Report& r, std::string_view stage) {
  // The stage name must open the warning with a colon right behind it, so a warning that starts
  // "gpu:" never counts against "disk".
  for (const auto& w : r.Warnings)
    if (w.size() > stage.size() + 2 && w.compare(0, stage.size(), stage) == 0 && w[stage.size()] == ':' &&
        w.find(" during the measurement") != std::string::npos)
      return true;
  return false;
}

// Empty parts are skipped with their separator: "a", "" and "b" joined by "," give "a,b".
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts)
    if (!p.empty()) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

// Sections without a stage of their own fall to "compute".
std::string_view stageOfFigure(size_t figure) {
  const std::string_view section = kFigures[figure].Section;
  if (section == "Disk") return "disk";
  if (section == "GPU") return "gpu";
  if (section == "AI") return "ai";
  return "compute";
}

std::array<bool, kFigureCount> disturbedFigures(const Report& r) {
  std::array<bool, kFigureCount> out{};
  for (size_t i = 0; i < kFigureCount; ++i) {
    const std::string_view stage = stageOfFigure(i);
    // Set once the report holds any repetition of this stage; the repetitions then decide alone.
    bool repeated = false;
    if (r.Repeat) {
      const FigureSpread* kept = repeatedFigure(r, i);
      for (const auto& rep : r.Repeat->Stages) {
        if (rep.Stage != stage) continue;
        repeated = true;
        const bool leftOut =
            kept && std::find(kept->LeftOut.begin(), kept->LeftOut.end(), rep.Repetition) != kept->LeftOut.end();
        // A disturbed repetition counts only if its value went into the figure. With repetition 2
        // disturbed and listed in LeftOut, the figure stays undisturbed; without a spread entry
        // nothing is left out, so one disturbed repetition is enough.
        if (rep.Disturbed && !leftOut) out[i] = true;
      }
    }
    // Stage conditions and warnings are consulted only for a stage that was not repeated.
    if (repeated) continue;
    const auto* c = r.Conditions ? stageConditions(*r.Conditions, stage) : nullptr;
    out[i] = (c && *c && overDisturbanceLimits(**c)) || warnedDisturbed(r, stage);
  }
  return out;
}

PlatformFacts platformFactsOf(const Report& r) {
  PlatformFacts p;
  p.Kernel = r.Platform.Kernel;
  p.Distribution = r.Platform.Distribution;
  p.Chip = r.Platform.Chip;
  p.LogicalCores = r.Platform.LogicalCores;
  p.PhysicalCores = r.Platform.PhysicalCores;
  constexpr auto maxI = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  p.MemoryBytes = static_cast<int64_t>(std::min(r.Platform.MemoryBytes, maxI));
  // Without conditions both fields stay empty, which platformChanges reads as not reported rather
  // than changed.
  if (r.Conditions) {
    p.Governors = joined(r.Conditions->Governors, ",");
    p.TransparentHugePages = r.Conditions->TransparentHugePages;
  }
  p.Version = r.Version;
  p.GPU = joined(r.Platform.GPUs, ", ");
  std::vector<std::string> drivers;
  // The backend is named only along with its version, so a missing version leaves no half-filled
  // driver text to differ from the next run's.
  if (r.GPU && !r.GPU->APIVersion.empty()) drivers.push_back(joined({r.GPU->Backend, r.GPU->APIVersion}, " "));
  if (r.AI && !r.AI->CUDAVersion.empty()) drivers.push_back("CUDA " + r.AI->CUDAVersion);
  p.GPUDriver = joined(drivers, ", ");
  return p;
}

RunFacts runFactsOf(const Report& r) {
  RunFacts f;
  const ReportRow row = summarize(r);
  f.Figures = row.Figures;
  f.SpreadPercent = row.Spreads;
  f.Disturbed = disturbedFigures(r);
  f.Platform = platformFactsOf(r);
  return f;
}

// The row carries no disturbance, governor, huge page or GPU facts. Runs built here therefore
// never get a disturbed mark, and those platform fields never show as changed.
RunFacts runFactsOfRow(const ReportRow& row) {
  RunFacts f;
  f.Figures = row.Figures;
  f.SpreadPercent = row.Spreads;
  f.Platform.Kernel = row.Kernel;
  f.Platform.Distribution = row.Distribution;
  f.Platform.Chip = row.Chip;
  f.Platform.LogicalCores = row.LogicalCores;
  f.Platform.PhysicalCores = row.PhysicalCores;
  f.Platform.MemoryBytes = row.MemoryBytes;
  f.Platform.Version = row.Version;
  return f;
}
