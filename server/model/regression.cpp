// SPDX-License-Identifier: Apache-2.0
#include "regression.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The scaled MAD estimates the standard deviation of normal noise.
constexpr double kMadToSigma = 1.4826;
// The difference of two normal values has sigma sqrt 2; its absolute
// value's median is 0.6745 of that.
constexpr double kDiffToSigma = 1 / (0.67449 * 1.41421);
// The variance of a median of n normal values is about this x sigma^2 / n.
constexpr double kMedianVariance = 1.5708;

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool measured(const std::optional<double>& v) { return v && *v > 0 && std::isfinite(*v); }

// What one figure's history says so far.
struct FigureState {
  std::vector<double> Usable;  // undisturbed values, oldest first
  size_t LevelStart = 0;       // index in Usable of the first run on the current level
  // The noise measured before the last step, which a new level keeps until
  // it has runs enough to measure its own.
  std::optional<double> Carried;
};

// The level a new value is judged against, when there is one.
std::optional<NoiseBand> bandOf(const FigureState& s, const std::optional<double>& ownSpreadPercent,
                                const std::optional<double>& prior, const RegressionSettings& settings) {
  const size_t minRuns = static_cast<size_t>(std::max(settings.MinRuns, 2));
  const size_t onLevel = s.Usable.size() - s.LevelStart;
  if (onLevel < (s.Carried ? 2 : minRuns)) return std::nullopt;
  const size_t take = std::min(onLevel, static_cast<size_t>(std::max(settings.Window, 2)));
  const std::vector<double> window(s.Usable.end() - static_cast<std::ptrdiff_t>(take), s.Usable.end());
  NoiseBand b;
  b.Baseline = medianOf(window);
  if (!(b.Baseline > 0)) return std::nullopt;
  b.Noise = settings.NoiseFloor;
  // The noise from more runs than the baseline: a scale needs more values
  // than a median to settle.
  const size_t wide = std::min(onLevel, 2 * static_cast<size_t>(std::max(settings.Window, 2)));
  const std::vector<double> spread(s.Usable.end() - static_cast<std::ptrdiff_t>(wide), s.Usable.end());
  if (auto own = relativeNoise(spread, minRuns)) b.Noise = std::max(b.Noise, *own);
  // Never quieter than machines alike: a host's own estimate from a few
  // dozen runs is itself noisy, and judged too quiet it cries wolf.
  if (prior && std::isfinite(*prior)) b.Noise = std::max(b.Noise, *prior);
  // A young level keeps the noise measured before its step.
  if (onLevel < 2 * minRuns && s.Carried) b.Noise = std::max(b.Noise, *s.Carried);
  if (ownSpreadPercent && std::isfinite(*ownSpreadPercent))
    b.Noise = std::max(b.Noise, kMadToSigma * *ownSpreadPercent / 100);
  // A new value differs from a median of n values by the noise of both:
  // the median's variance is about pi/2 sigma^2 / n. A young level's few
  // runs would otherwise make its first low run look like a second step.
  b.Noise *= std::sqrt(1 + kMedianVariance / static_cast<double>(take));
  return b;
}

// A run that may start a step, waiting for the next undisturbed run. (Not
// an optional: g++ 12 sees its members as maybe uninitialized.)
struct Candidate {
  bool Active = false;
  size_t Run = 0;
  size_t UsableIndex = 0;
  double Change = 0;
  NoiseBand Band;
  bool Shown = false;  // carries a suspected mark
};

}  // namespace

const char* markKindName(MarkKind kind) {
  switch (kind) {
    case MarkKind::Regression:
      return "regression";
    case MarkKind::Improvement:
      return "improvement";
    case MarkKind::Disturbed:
      return "disturbed";
  }
  return "regression";
}

std::vector<PlatformChange> platformChanges(const PlatformFacts& a, const PlatformFacts& b) {
  std::vector<PlatformChange> out;
  auto text = [&](const char* field, const std::string& from, const std::string& to) {
    // A field that one of the two reports does not carry is no change: an
    // older client that did not report governors did not change them.
    if (!from.empty() && !to.empty() && from != to) out.push_back({field, from, to});
  };
  auto number = [&](const char* field, int64_t from, int64_t to) {
    if (from > 0 && to > 0 && from != to) out.push_back({field, std::to_string(from), std::to_string(to)});
  };
  text("kernel", a.Kernel, b.Kernel);
  text("distribution", a.Distribution, b.Distribution);
  text("chip", a.Chip, b.Chip);
  number("logical_cores", a.LogicalCores, b.LogicalCores);
  number("physical_cores", a.PhysicalCores, b.PhysicalCores);
  number("memory_bytes", a.MemoryBytes, b.MemoryBytes);
  text("governors", a.Governors, b.Governors);
  text("transparent_hugepages", a.TransparentHugePages, b.TransparentHugePages);
  text("version", a.Version, b.Version);
  text("gpu", a.GPU, b.GPU);
  text("gpu_driver", a.GPUDriver, b.GPUDriver);
  return out;
}

std::optional<double> relativeNoise(const std::vector<double>& values, size_t minRuns) {
  if (values.empty() || values.size() < minRuns) return std::nullopt;
  const double m = medianOf(values);
  if (!(m > 0)) return std::nullopt;
  std::vector<double> dev;
  dev.reserve(values.size());
  for (size_t k = 1; k < values.size(); ++k) dev.push_back(std::fabs(values[k] - values[k - 1]));
  return kDiffToSigma * medianOf(std::move(dev)) / m;
}

std::vector<RunVerdict> detectRegressions(const std::vector<RunFacts>& runs, const RegressionSettings& settings,
                                          const std::vector<FigureValues>& priors) {
  std::vector<RunVerdict> out(runs.size());
  for (size_t k = 1; k < runs.size(); ++k)
    out[k].PlatformChanges = platformChanges(runs[k - 1].Platform, runs[k].Platform);

  for (size_t i = 0; i < kFigureCount; ++i) {
    const bool lower = kFigures[i].LowerIsBetter;
    FigureState s;
    Candidate pending;
    auto markOf = [&](size_t run, MarkKind kind, double value, const NoiseBand* band) {
      FigureMark m;
      m.Figure = i;
      m.Kind = kind;
      m.Value = value;
      if (band) {
        m.Baseline = band->Baseline;
        m.Change = (value - band->Baseline) / band->Baseline;
      }
      if (kind != MarkKind::Disturbed) m.PlatformChanges = out[run].PlatformChanges;
      return m;
    };
    auto kindOf = [&](double change) { return (change < 0) == lower ? MarkKind::Improvement : MarkKind::Regression; };

    for (size_t k = 0; k < runs.size(); ++k) {
      const auto& v = runs[k].Figures[i];
      if (!measured(v)) continue;
      const auto band = bandOf(s, runs[k].SpreadPercent[i], k < priors.size() ? priors[k][i] : std::nullopt, settings);
      if (band) out[k].Bands[i] = band;
      if (runs[k].Disturbed[i]) {
        // Said to be disturbed by the report itself: shown as such, and kept
        // out of the level and the noise. A step waits for the next quiet run.
        out[k].Marks.push_back(markOf(k, MarkKind::Disturbed, *v, band ? &*band : nullptr));
        continue;
      }
      if (pending.Active) {
        // Judged against the level before the candidate, which the candidate
        // itself must not move.
        const NoiseBand& was = pending.Band;
        const double change = (*v - was.Baseline) / was.Baseline;
        const double mean = (pending.Change + change) / 2;
        // Where the step starts, by the better of two fits: the candidate
        // on the new level with this run, or on the old level as noise and
        // the step starting here (a two-segment fit's squared residuals).
        // A change of the machine between the two is the likelier start
        // unless the candidate was a step on its own (suspected): a kernel
        // update explains a step, a chance low run the night before does not.
        bool changedHere = false;
        for (size_t j = pending.Run + 1; j <= k; ++j) changedHere |= !out[j].PlatformChanges.empty();
        changedHere &= out[pending.Run].PlatformChanges.empty();
        const bool startsHere = std::fabs(pending.Change) < std::fabs(pending.Change - change) / std::sqrt(2.0) ||
                                (changedHere && !pending.Shown);
        const bool agrees = (change < 0) == (pending.Change < 0) && std::fabs(change) >= settings.MinEffect &&
                            std::fabs(change) >= settings.ConfirmNoise / 2 * was.Noise &&
                            std::fabs(mean) >= settings.ConfirmNoise * was.Noise / std::sqrt(2.0) && !startsHere;
        // Figures are judged one after another, so the candidate's mark, if
        // it has one, is the last on its run.
        auto& marks = out[pending.Run].Marks;
        if (agrees) {
          if (pending.Shown)
            marks.back().Confirmed = true;
          else {
            auto m = markOf(pending.Run, kindOf(pending.Change), runs[pending.Run].Figures[i].value(), &was);
            m.Confirmed = true;
            marks.push_back(std::move(m));
          }
          // The step is accepted: the level starts at it, and keeps the
          // noise measured before it until it has runs enough of its own.
          s.LevelStart = pending.UsableIndex;
          s.Carried = was.Noise;
          pending.Active = false;
          s.Usable.push_back(*v);
          continue;
        }
        // The next run disagrees: the candidate was a blip, not a step.
        if (pending.Shown) marks.pop_back();
        pending.Active = false;
      }
      if (band) {
        const double change = (*v - band->Baseline) / band->Baseline;
        const double z = std::fabs(change) / band->Noise;
        if (std::fabs(change) >= settings.MinEffect && z >= settings.ConfirmNoise / 2) {
          pending = Candidate{true, k, s.Usable.size(), change, *band, false};
          if (z >= settings.SuspectNoise) {
            out[k].Marks.push_back(markOf(k, kindOf(change), *v, &*band));
            pending.Shown = true;
          }
        }
      }
      s.Usable.push_back(*v);
    }
  }
  return out;
}

namespace {

// noisePrior over the first ends[h] runs of each host.
template <class RunsOf>
FigureValues priorOver(size_t hostCount, RunsOf runsOf, const std::vector<size_t>& ends,
                       const RegressionSettings& settings) {
  FigureValues out{};
  const size_t minRuns = static_cast<size_t>(std::max(settings.MinRuns, 2));
  const size_t window = static_cast<size_t>(std::max(settings.Window, 2));
  std::vector<double> quiet;
  for (size_t i = 0; i < kFigureCount; ++i) {
    std::vector<double> perHost;
    for (size_t h = 0; h < hostCount; ++h) {
      const std::vector<RunFacts>& runs = runsOf(h);
      quiet.clear();  // newest first
      for (size_t k = ends[h]; k-- > 0 && quiet.size() < window;)
        if (measured(runs[k].Figures[i]) && !runs[k].Disturbed[i]) quiet.push_back(*runs[k].Figures[i]);
      if (auto n = relativeNoise(quiet, minRuns)) perHost.push_back(*n);
    }
    if (!perHost.empty()) out[i] = medianOf(std::move(perHost));
  }
  return out;
}

}  // namespace

FigureValues noisePrior(const std::vector<std::vector<RunFacts>>& hosts, const RegressionSettings& settings) {
  std::vector<size_t> ends;
  for (const auto& runs : hosts) ends.push_back(runs.size());
  return priorOver(hosts.size(), [&](size_t h) -> const std::vector<RunFacts>& { return hosts[h]; }, ends, settings);
}

PriorTimeline::PriorTimeline(const std::vector<TimedRuns>& hosts, const RegressionSettings& settings,
                             int64_t periodNs)
    : period_(std::max<int64_t>(periodNs, 1)) {
  auto startOf = [&](int64_t t) { return t - ((t % period_) + period_) % period_; };
  std::vector<int64_t> starts;
  for (const auto& h : hosts)
    for (int64_t t : h.TimesNs) starts.push_back(startOf(t));
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<size_t> ends(hosts.size());
  for (int64_t start : starts) {
    // Each host's runs received before the period began.
    for (size_t h = 0; h < hosts.size(); ++h) {
      const auto& t = hosts[h].TimesNs;
      ends[h] = std::min(static_cast<size_t>(std::lower_bound(t.begin(), t.end(), start) - t.begin()),
                         hosts[h].Facts.size());
    }
    starts_.push_back(start);
    priors_.push_back(priorOver(
        hosts.size(), [&](size_t h) -> const std::vector<RunFacts>& { return hosts[h].Facts; }, ends, settings));
  }
}

FigureValues PriorTimeline::at(int64_t timeNs) const {
  if (starts_.empty()) return {};
  auto it = std::upper_bound(starts_.begin(), starts_.end(), timeNs);
  const size_t j = it == starts_.begin() ? 0 : static_cast<size_t>(it - starts_.begin()) - 1;
  return priors_[j];
}
