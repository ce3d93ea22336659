// SPDX-License-Identifier: Apache-2.0
// Regression marks over one host's history: which runs changed a figure for
// real, which were disturbed, and which change of the machine explains a
// step. One pure function, so that every view of a history can show the
// same marks, and a benchmark can drive it directly.
//
// The method is a robust z-score against the host's own recent level, as
// Conbench scores a run against the same machine's lookback, with two
// additions from the trackers that users keep switching on: a minimum effect
// (a 2% change on a very quiet figure is real but nobody acts on it), and
// confirmation by the next run (asv ignores one-run blips; a lasting step is
// what matters). Step fits with a penalty per jump and E-Divisive re-fit the
// whole series on every run, so old marks move when new runs arrive; this
// rule judges a run only on the runs before it and the one after, so marks
// older than the newest two never change and two evaluations diff cleanly.
// Of a step fit it keeps the two-segment choice of where a step starts (a
// low run just before a step is noise of the old level when that fits
// better, or when the machine changed between the two), and it widens the
// noise of a young level by its median's own uncertainty, so that the few
// runs after a step do not make a second one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "figures.hpp"

// The thresholds, settable from the server's command line.
struct RegressionSettings {
  // No mark below this change, as a fraction of the baseline.
  double MinEffect = 0.05;
  // A single newest run is "suspected" at this many noise widths from the
  // baseline.
  double SuspectNoise = 5;
  // Two runs in a row confirm a step when their mean is this many of its own
  // noise widths (noise / sqrt 2) away and each is at least half as far.
  double ConfirmNoise = 3.5;
  // The baseline is the median of at most this many undisturbed runs since
  // the last step.
  int Window = 15;
  // Fewer runs than this on a level and no mark is made.
  int MinRuns = 8;
  // The smallest noise assumed, as a fraction of the baseline.
  double NoiseFloor = 0.01;
};

// The fields of a report that describe the machine, compared between
// neighbouring runs to name what changed. Empty (or 0) means not reported.
struct PlatformFacts {
  std::string Kernel, Distribution, Chip;
  int64_t LogicalCores = 0, PhysicalCores = 0, MemoryBytes = 0;
  std::string Governors, TransparentHugePages, Version, GPU, GPUDriver;
};

// One run as the detector sees it.
struct RunFacts {
  FigureValues Figures{};
  // The report's own relative spread of a figure, in percent (a repeated
  // run's FigureSpread::SpreadPercent).
  FigureValues SpreadPercent{};
  // Whether the stage that measured the figure was disturbed.
  std::array<bool, kFigureCount> Disturbed{};
  PlatformFacts Platform;
};

struct PlatformChange {
  std::string Field;  // "kernel", "distribution", "chip", ...
  std::string From, To;
  bool operator==(const PlatformChange&) const = default;
};

enum class MarkKind { Regression, Improvement, Disturbed };
// "regression", "improvement", "disturbed".
const char* markKindName(MarkKind kind);

struct FigureMark {
  size_t Figure = 0;
  MarkKind Kind = MarkKind::Regression;
  // Suspected on the newest run; confirmed once the next run agrees. A
  // disturbed mark is never confirmed.
  bool Confirmed = false;
  double Value = 0;
  double Baseline = 0;  // 0 when there was none yet (a disturbed run early on)
  double Change = 0;    // (value - baseline) / baseline; 0 without a baseline
  // What changed on the machine between the previous run and this one.
  std::vector<PlatformChange> PlatformChanges;
  bool operator==(const FigureMark&) const = default;
};

// The level a run's figure was judged against: the baseline and the noise
// (a fraction of it), which the host page draws as a band.
struct NoiseBand {
  double Baseline = 0;
  double Noise = 0;
};

struct RunVerdict {
  std::vector<FigureMark> Marks;  // by figure
  std::array<std::optional<NoiseBand>, kFigureCount> Bands{};
  // What changed on the machine since the previous run, step or not.
  std::vector<PlatformChange> PlatformChanges;
};

// The fields that differ between two runs' facts, in a fixed order.
std::vector<PlatformChange> platformChanges(const PlatformFacts& before, const PlatformFacts& after);

// The noise of each figure as a fraction of its level, from values in the
// order they were measured: the median absolute difference of neighbouring
// values, scaled to a standard deviation (x 1/(0.6745 sqrt 2)), over their
// median. Unlike the spread about one median, a step that was not marked
// moves one difference, not half of them, so a missed step does not make
// the noise so wide that the next one is missed too. None with fewer than
// minRuns values.
std::optional<double> relativeNoise(const std::vector<double>& values, size_t minRuns);

// Each figure's noise on machines alike (the caller passes the histories of
// the hosts with the same chip): the median over those hosts of the
// relativeNoise of their latest Window undisturbed values. None for a figure
// that no host has MinRuns values of.
FigureValues noisePrior(const std::vector<std::vector<RunFacts>>& hosts, const RegressionSettings& settings);

// One host's runs with the times they were received, both oldest first.
struct TimedRuns {
  std::vector<int64_t> TimesNs;
  std::vector<RunFacts> Facts;
};

inline constexpr int64_t kDayNs = 86400LL * 1000 * 1000 * 1000;

// The noise of machines alike as it was known at the start of each period
// (a day by default) in which one of the hosts ran: a run is judged with the
// prior of its own period, computed from the runs received before it, so
// that a run's marks do not move when other hosts run later.
class PriorTimeline {
 public:
  PriorTimeline() = default;
  PriorTimeline(const std::vector<TimedRuns>& hosts, const RegressionSettings& settings,
                int64_t periodNs = kDayNs);
  // The prior for a run received at timeNs; before the first period known,
  // the first one's.
  FigureValues at(int64_t timeNs) const;

 private:
  int64_t period_ = kDayNs;
  std::vector<int64_t> starts_;  // ascending
  std::vector<FigureValues> priors_;
};

// The marks and bands of every run, oldest first. priors[k]: each figure's
// noise (a fraction) on machines like this one when run k was received,
// never undercut by the host's own estimate; none when unknown or when
// priors is shorter.
std::vector<RunVerdict> detectRegressions(const std::vector<RunFacts>& runsOldestFirst,
                                          const RegressionSettings& settings, const std::vector<FigureValues>& priors);
