// SPDX-License-Identifier: Apache-2.0
#include "bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "ai.hpp"
#include "compute.hpp"
#include "conditions.hpp"
#include "disk.hpp"
#include "gpu.hpp"
#include "io.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "spread.hpp"
#include "version.hpp"

namespace {

// Lexical cleaning of an absolute path: "." and empty elements dropped,
// ".." removes the element before it (and stops at the root).
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Running up to and including path.size() handles the last element too; a trailing slash gives
  // an empty one, which is dropped. "/a/./b/../c/" leaves the parts a and c, so "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // "/" or "/.." leaves no parts, and the root must still come back as "/" and not as an empty
  // path.
  return out.empty() ? "/" : out;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Counters read around one measuring stage.
class StageWatch {
 public:
  // The opening snapshot is read through the members, since the parameters have already been moved
  // from by then.
  StageWatch(std::string root, std::string deviceStat)
      : root_(std::move(root)), deviceStat_(std::move(deviceStat)), before_(takeSnapshot(root_, deviceStat_)) {}

  // Figures since construction.
  StageConditions finish() const { return stageConditions(before_, takeSnapshot(root_, deviceStat_)); }

 private:
  std::string root_;
  std::string deviceStat_;
  // Declared last because members are initialised in declaration order: root_ and deviceStat_ must
  // be set before the snapshot that uses them.
  ConditionsSnapshot before_;
};

// A null progress means no status line, so callers need not check for one.
void announce(ProgressLine* progress, const std::string& stage) {
  if (progress) progress->stage(stage);
}

std::string repetitionsText(const std::vector<int64_t>& reps) {
  std::string out;
  for (size_t i = 0; i < reps.size(); ++i) out += (i ? ", " : "") + std::to_string(reps[i]);
  return out;
}

// A stage's entry in "conditions" when it ran several times: the whole time
// spent, and the shares of its most disturbed repetition among those whose
// counters could be read, so that the Summary's Conditions line names what
// any repetition saw.
StageConditions combined(const std::vector<StageConditions>& reps) {
  StageConditions c;
  // Keeps the larger value. A repetition without a reading is skipped, not counted as 0, and the
  // result stays empty when no repetition had one.
  auto worst = [](std::optional<double>& into, const std::optional<double>& v) {
    if (v) into = into ? std::max(*into, *v) : *v;
  };
  // Foreign bytes per own byte; -1 when a counter is missing or the stage did no I/O itself, which
  // ranks below every real share.
  auto ioShare = [](const StageConditions& s) {
    return s.OtherIOBytes && s.OwnIOBytes && *s.OwnIOBytes > 0
               ? static_cast<double>(*s.OtherIOBytes) / static_cast<double>(*s.OwnIOBytes)
               : -1.0;
  };
  for (const auto& r : reps) {
    c.ElapsedSeconds += r.ElapsedSeconds;
    worst(c.OtherLoadPercent, r.OtherLoadPercent);
    worst(c.StealPercent, r.StealPercent);
    // Both byte counts are taken from the same repetition, so their ratio is one that really
    // occurred. 50 foreign bytes against 100 own (0.5) replace 80 against 400 (0.2), although 80
    // is more. The first readable pair is taken whatever its share.
    if (r.OtherIOBytes && r.OwnIOBytes && (!c.OwnIOBytes || ioShare(r) > ioShare(c))) {
      c.OtherIOBytes = r.OtherIOBytes;
      c.OwnIOBytes = r.OwnIOBytes;
    }
  }
  return c;
}

// One measuring stage run settings.Repeat times, each repetition watched on
// its own; with one repetition exactly the single stage of old.
class RepeatedStage {
 public:
  RepeatedStage(const RunSettings& settings, const std::string& conditionsRoot, ProgressLine* progress, Report& report,
                RepeatedRun& repeat)
      : settings_(settings), root_(conditionsRoot), progress_(progress), report_(report), repeat_(repeat) {}

  // shown: the status line's name; stage: the conditions' ("compute").
  template <class T, class Measure>
  std::vector<T> run(const std::string& shown, const std::string& stage, const std::string& deviceStat,
                     std::optional<StageConditions>& conditions, Measure measure) {
    const int n = settings_.Repeat;
    std::vector<T> values;
    std::vector<StageConditions> watched;
    std::vector<bool> disturbed;
    std::vector<std::string> earlier;  // warnings of earlier repetitions, given once
    // Marks where this stage's warnings begin, so that only they are compared for duplicates and
    // not those of earlier stages.
    const size_t firstWarning = report_.Warnings.size();
    for (int k = 1; k <= n; ++k) {
      announce(progress_, n == 1 ? shown : shown + " " + std::to_string(k) + "/" + std::to_string(n));
      // The watch must start right before measure() and finish right after it; other work in
      // between would be counted as part of the stage.
      const StageWatch watch(root_, deviceStat);
      StageResult<T> s = measure();
      const StageConditions c = watch.finish();
      for (const auto& w : s.warnings)
        if (std::find(earlier.begin(), earlier.end(), w) == earlier.end()) report_.Warnings.push_back(w);
      std::vector<std::string> disturbance = disturbanceWarnings(stage, c);
      for (auto& w : disturbance) {
        // The run number is put in after the stage name, which relies on each disturbance warning
        // beginning with that name: a text starting "compute" then starts "compute, run 2 of 3".
        // These warnings are added without the duplicate check, as each one belongs to its own
        // run.
        if (n > 1) w = stage + ", run " + std::to_string(k) + " of " + std::to_string(n) + w.substr(stage.size());
        report_.Warnings.push_back(w);
      }
      // Refreshed only once the repetition is over, so a warning is dropped when an earlier
      // repetition gave it, not when the same one gives it twice.
      earlier.assign(report_.Warnings.begin() + static_cast<std::ptrdiff_t>(firstWarning), report_.Warnings.end());
      values.push_back(std::move(s.value));
      watched.push_back(c);
      disturbed.push_back(!disturbance.empty());
      if (n > 1) repeat_.Stages.push_back({stage, k, disturbance.size() > 0, c});
    }
    // front() needs at least one repetition, so Repeat must be 1 or more.
    conditions = n == 1 ? watched.front() : combined(watched);
    if (n > 1) leftOut_[stage] = note(stage, disturbed);
    return values;
  }

  // A stage with no entry, such as one run only once, gets an empty list here: nothing is left
  // out. The insertion is why this method is not const. References into the map stay valid when
  // later stages are added.
  const std::vector<int64_t>& leftOut(const std::string& stage) { return leftOut_[stage]; }

 private:
  // Says which disturbed repetitions the medians leave out, or that they
  // keep them.
  std::vector<int64_t> note(const std::string& stage, const std::vector<bool>& disturbed) {
    // Repetitions are numbered from 1, as in the status line and the warnings.
    std::vector<int64_t> which;
    for (size_t i = 0; i < disturbed.size(); ++i)
      if (disturbed[i]) which.push_back(static_cast<int64_t>(i + 1));
    if (which.empty()) return {};
    const bool one = which.size() == 1;
    const std::string runs = stage + ": " + (one ? "run " : "runs ") + repetitionsText(which) + " of " +
                             std::to_string(disturbed.size()) + (one ? " was disturbed" : " were disturbed");
    // The result is either every disturbed repetition or none, so one sentence about all of them
    // is true in both branches.
    std::vector<int64_t> left = leftOutRepetitions(disturbed);
    if (!left.empty())
      report_.Warnings.push_back(runs + (one ? " and is" : " and are") + " left out of the medians");
    else
      report_.Warnings.push_back(runs + "; too few undisturbed runs remain, so the medians include " +
                                 (one ? "it" : "them"));
    return left;
  }

  const RunSettings& settings_;
  // A reference to the caller's string, as are the settings, report and repeat members; all of
  // them must outlive this object.
  const std::string& root_;
  ProgressLine* progress_;
  Report& report_;
  RepeatedRun& repeat_;
  std::map<std::string, std::vector<int64_t>> leftOut_;
};

// The stage whose repetitions a figure's path belongs to.
std::string stageOf(const std::string& path) {
  // CPU and memory figures are measured together, and their left-out list is stored under
  // "compute". A path without a dot is its own section.
  const std::string section = path.substr(0, path.find('.'));
  return section == "cpu" || section == "memory" ? "compute" : section;
}

}  // namespace

Result<std::string> absoluteWorkDir(const std::string& dir) {
  Result<std::string> r;
  if (!dir.empty() && dir[0] == '/') {
    r.value = cleanAbsolute(dir);
    return r;
  }
  std::vector<char> buf(4096);
  // ERANGE means only that the buffer is too small, so it is doubled and the call repeated; any
  // other errno ends the attempt and is returned.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      r.err = Error::fromErrno("getwd", errno);
      return r;
    }
    buf.resize(buf.size() * 2);
  }
  // An empty dir becomes the current directory itself. From "/home/u", "../x" gives "/home/x".
  r.value = cleanAbsolute(std::string(buf.data()) + "/" + dir);
  return r;
}

std::vector<int64_t> leftOutRepetitions(const std::vector<bool>& disturbed) {
  const auto quiet = static_cast<size_t>(std::count(disturbed.begin(), disturbed.end(), false));
  // With 5 runs and 2 disturbed, 3 are quiet and 6 >= 5, so the 2 are left out. With 3 disturbed,
  // 2 are quiet but 4 < 5, so all are kept. With 3 runs and 2 disturbed, a single quiet run is too
  // few.
  if (quiet == disturbed.size() || quiet < 2 || 2 * quiet < disturbed.size()) return {};
  std::vector<int64_t> out;
  for (size_t i = 0; i < disturbed.size(); ++i)
    if (disturbed[i]) out.push_back(static_cast<int64_t>(i + 1));
  return out;
}

MeasuringStages realStages() {
  MeasuringStages s;
  s.Disk = [](const std::string& dir, const DiskPhaseFn& onPhase) { return runDiskBenchmark(dir, onPhase); };
  s.Compute = [](uint64_t memoryBytes) { return runComputeBenchmarks(memoryBytes); };
  s.GPU = [](const std::string& dir) { return runGPUBenchmark(dir); };
  s.AI = [] { return runAIBenchmark(); };
  return s;
}

Result<Report> runBenchmarks(const RunSettings& settings, ProgressLine* progress) {
  return runBenchmarks(settings, progress, realStages());
}

Result<Report> runBenchmarks(const RunSettings& settings, ProgressLine* progress, const MeasuringStages& stages) {
  Result<Report> r;
  // The wall clock dates the report; the steady clock times it, so that setting the system time
  // during a run cannot change the duration.
  const auto wallStart = std::chrono::system_clock::now();
  const auto monoStart = std::chrono::steady_clock::now();

  // Resolved before any stage, so a failure here costs no measuring time.
  auto dir = absoluteWorkDir(settings.WorkDir);
  if (dir.err) {
    r.err = dir.err;
    return r;
  }

  // A reference into the result: every later write, also through the stage object, lands in what
  // is returned.
  Report& report = r.value;
  report.Name = "torvane";
  report.Version = programVersion;
  report.GeneratedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(wallStart);

  // The machine as the run finds it; the stages' own figures follow.
  RunConditions conditions;
  // These must be read before the first stage, as the load average would otherwise include the
  // benchmark's own work.
  conditions.LoadAverage = readLoadAverage("/");
  conditions.Governors = readGovernors("/");
  conditions.TransparentHugePages = readTransparentHugePages("/");

  announce(progress, "platform");
  auto platform = collectPlatformInfo(dir.value);
  report.Platform = platform.value;
  append(report.Warnings, platform.warnings);
  if (frequencyLimited("/")) report.Warnings.push_back(kFrequencyWarning);

  RepeatedRun repeat;
  repeat.Repetitions = settings.Repeat;
  // Keeps references to report and repeat, so repeat may be moved into the report only after the
  // last use of its stages.
  RepeatedStage stage(settings, stages.ConditionsRoot, progress, report, repeat);

  const auto disks =
      stage.run<DiskResult>("disk", "disk", deviceStatPathFor(stages.ConditionsRoot, dir.value), conditions.Disk, [&] {
        auto disk = stages.Disk(dir.value, [progress](const char* phase) {
          if (progress) progress->phase(phase);
        });
        // A disk failure does not end the run: it becomes the first of that stage's warnings, and
        // the remaining stages still go ahead.
        if (disk.err) disk.warnings.insert(disk.warnings.begin(), "disk benchmark: " + disk.err.message());
        return disk;
      });

  // The compute stage is given the machine's memory size, so the platform must have been collected
  // before.
  const auto computes = stage.run<ComputeResult>("CPU and memory", "compute", "", conditions.Compute,
                                                 [&] { return stages.Compute(report.Platform.MemoryBytes); });

  announce(progress, "I/O");
  auto io = collectIOInfo(report.Platform);
  report.IO = io.value;
  append(report.Warnings, io.warnings);

  // Stays empty when the stage is skipped, which is how the code below tells a skipped stage;
  // conditions.GPU is then left unset too. The AI stage works the same way.
  std::vector<GPUResult> gpus;
  if (!settings.SkipGPU)
    gpus = stage.run<GPUResult>("GPU", "gpu", "", conditions.GPU, [&] { return stages.GPU(dir.value); });
  std::vector<AIResult> ais;
  if (!settings.SkipAI) ais = stage.run<AIResult>("AI", "ai", "", conditions.AI, [&] { return stages.AI(); });

  // Every repetition as a report of its own, so that each figure is found by
  // its path; the report keeps the first repetition's other fields.
  std::vector<Report> each(static_cast<size_t>(settings.Repeat));
  for (size_t k = 0; k < each.size(); ++k) {
    // Indexing is sound because run() returns exactly one value per repetition.
    each[k].Disk = disks[k];
    each[k].CPU = computes[k].CPU;
    each[k].Memory = computes[k].Memory;
    if (!gpus.empty()) each[k].GPU = gpus[k];
    if (!ais.empty()) each[k].AI = ais[k];
  }
  report.Disk = each[0].Disk;
  report.CPU = each[0].CPU;
  report.Memory = each[0].Memory;
  report.GPU = each[0].GPU;
  report.AI = each[0].AI;
  report.Conditions = conditions;

  if (settings.Repeat > 1) {
    // Each slot points into report, so writing through slot.Value replaces the first repetition's
    // figure with the median.
    for (const FigureSlot& slot : figureSlots(report)) {
      std::vector<double> values;
      for (auto& rep : each) {
        // A repetition that lacks this path contributes 0, so values still has one entry per
        // repetition and the left-out numbers keep matching.
        double v = 0;
        for (const FigureSlot& s : figureSlots(rep))
          if (s.Path == slot.Path) v = *s.Value;
        values.push_back(v);
      }
      FigureSpread spread;
      spread.Figure = slot.Path;
      // When no summary can be made, the figure keeps the first repetition's value and gets no
      // entry in the repeat section.
      if (!summarizeFigure(values, stage.leftOut(stageOf(slot.Path)), spread)) continue;
      *slot.Value = spread.Median;
      repeat.Figures.push_back(std::move(spread));
    }
    report.Repeat = std::move(repeat);
  }

  const int64_t d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - monoStart).count();
  // Whole seconds and the remainder are converted apart: 2500000000 ns gives 2 + 0.5.
  report.DurationSeconds = static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9;
  return r;
}
