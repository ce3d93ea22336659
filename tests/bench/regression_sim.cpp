// SPDX-License-Identifier: Apache-2.0
// How well the server's regression marks work on a simulated fleet (run by
// hand, not a test): hosts built from real quiet reports run every night for
// a month, each figure scaled by noise of the spread measured on quiet runs
// of one 2-core virtual machine, with known events: steps of 12% and 20% on
// single figures (some on the night the kernel changed), kernel changes
// alone, improvements, and runs whose report says a stage was disturbed.
// Every night the history so far goes through the server's own detector
// (detectRegressions, with each run's prior from the hosts of the same chip, and
// runFactsOf on each night's report) and through the rule it replaces (10%
// worse than the median of the previous five runs); a mark is counted on the
// night it first appears or changes, as an operator would see it.
//
// Usage: torvane_regression_sim [--hosts N] [--nights N] [--seeds N]
//            [--seed S] [--heavy-tails] [--verbose] [--min-effect PERCENT]
//            [--suspect NOISE] [--confirm NOISE] [--window RUNS]
//            [--min-runs RUNS] REPORT.json...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "regression.hpp"
#include "run_facts.hpp"
#include "validate.hpp"

namespace {

// The quiet run-to-run spread (coefficient of variation) of each kind of
// figure over eight quiet runs on the 2-core machine: each host draws its
// own within the range.
struct NoiseRange {
  const char* Figure;
  double Low, High;
};
constexpr NoiseRange kNoise[] = {
    {"single_core_fp_gflops", 0.015, 0.025},
    {"all_core_fp_gflops", 0.015, 0.025},
    {"all_core_int_gops", 0.015, 0.025},
    {"copy_mib_s", 0.03, 0.04},
    {"triad_mib_s", 0.03, 0.04},
    {"pointer_chase_ns", 0.06, 0.10},
    {"sequential_write_mib_s", 0.12, 0.15},
    {"sequential_read_mib_s", 0.12, 0.15},
    {"random_read_us", 0.06, 0.10},
    {"sync_write_us", 0.06, 0.10},
};

enum class EventKind { Step, StepWithKernel, KernelAlone, Improvement, Disturbed };

struct Event {
  EventKind Kind;
  size_t Night = 0;
  size_t Figure = 0;  // the figure that steps (or the first of the disturbed stage)
  double Size = 0;    // 0.12, 0.20: how much worse (or better)
  std::string Stage;  // Disturbed: "compute" or "disk"
};

struct Host {
  Report Base;
  std::string Chip;
  std::array<double, kFigureCount> Level{};  // 0: not simulated
  std::array<double, kFigureCount> Noise{};
  std::vector<Event> Events;
  std::vector<RunFacts> Facts;        // per night, as the server reads the report
  std::vector<FigureValues> OldRuns;  // the same figures, for the old rule
};

// The rule the detector replaced, as the pages had it: a run is marked when a
// figure is more than 10% worse than the median of the previous five runs
// that measured it. Marks per run, oldest first: the figures.
std::vector<std::vector<size_t>> oldRule(const std::vector<FigureValues>& runs) {
  std::vector<std::vector<size_t>> out(runs.size());
  for (size_t i = 0; i < kFigureCount; ++i) {
    std::vector<double> previous;  // most recent first, at most five
    for (size_t k = 0; k < runs.size(); ++k) {
      const auto& v = runs[k][i];
      if (!v) continue;
      if (!previous.empty()) {
        std::vector<double> w = previous;
        std::sort(w.begin(), w.end());
        const size_t n = w.size();
        const double m = n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2;
        if (kFigures[i].LowerIsBetter ? *v * 10 > m * 11 : *v * 10 < m * 9) out[k].push_back(i);
      }
      previous.insert(previous.begin(), *v);
      if (previous.size() > 5) previous.pop_back();
    }
  }
  return out;
}

Report readReport(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto r = readStoredReport(s.str());
  if (!in || r.err) {
    std::fprintf(stderr, "regression_sim: %s: %s\n", path.c_str(), in ? r.err.message().c_str() : "cannot read");
    std::exit(2);
  }
  // Only the figures whose quiet spread was measured are simulated; the
  // base run is made quiet (no disturbed stage) so that only the events
  // disturb.
  r.value.GPU.reset();
  r.value.AI.reset();
  r.value.Repeat.reset();
  std::erase_if(r.value.Warnings,
                [](const std::string& w) { return w.find("during the measurement") != std::string::npos; });
  if (r.value.Conditions)
    for (auto* c :
         {&r.value.Conditions->Compute, &r.value.Conditions->Disk, &r.value.Conditions->GPU, &r.value.Conditions->AI})
      if (*c) {
        (*c)->OtherLoadPercent = 1;
        (*c)->StealPercent = 0;
        if ((*c)->OwnIOBytes) (*c)->OtherIOBytes = 0;
      }
  return r.value;
}

bool isRegression(const EventKind k) { return k == EventKind::Step || k == EventKind::StepWithKernel; }

// The factor that makes a figure `size` worse (better when !worse).
double factorFor(size_t figure, double size, bool worse) {
  const bool up = kFigures[figure].LowerIsBetter == worse;
  return up ? 1 + size : 1 - size;
}

struct Tally {
  size_t HostNights = 0, FalseNights = 0, FalseImprovementNights = 0;
  // Steps on quiet figures (spread at most 4%) and on the others, by size.
  std::map<std::string, std::pair<size_t, size_t>> Found;  // label -> (found within two nights, steps)
  size_t MarkNights = 0, MarkedSteps = 0, MostMarkNights = 0;
  size_t QuietBigPlacedBefore = 0;  // 20% quiet steps found, marked on the run before the step
  size_t KernelSteps = 0, KernelNamed = 0;
  size_t Improvements = 0, ImprovementsMarked = 0, ImprovementsAsRegression = 0;
  size_t KernelAlone = 0, KernelAloneMarked = 0;
  size_t DisturbedRuns = 0, DisturbedMarked = 0, DisturbedAsRegression = 0;
};

// One regression or improvement mark as seen on one night.
struct Seen {
  size_t Run, Figure;
  bool Regression, Confirmed;
  std::vector<PlatformChange> Platform;
  double Change = 0;  // for --verbose
  bool operator<(const Seen& o) const {
    return std::tie(Run, Figure, Regression, Confirmed) < std::tie(o.Run, o.Figure, o.Regression, o.Confirmed);
  }
};

// Counts what one rule marked on a host, night by night. marksUpTo(t) gives
// the marks on the history up to and including night t.
// verbose: print each false mark.
template <class Marks>
void tally(const Host& h, size_t nights, Marks marksUpTo, Tally& t, bool verbose) {
  std::set<Seen> before;
  std::map<size_t, std::set<size_t>> nightsOfEvent;  // event index -> nights a mark of it appeared
  std::map<size_t, bool> foundEarly, kernelNamed;
  std::set<size_t> placedBefore;  // found steps whose mark is on the run before them
  std::set<size_t> misread;  // improvements, disturbed runs and lone kernel changes marked as regressions
  for (size_t n = 0; n < nights; ++n) {
    std::set<Seen> now = marksUpTo(n);
    bool falseMark = false, falseImprovement = false;
    for (const auto& m : now) {
      if (before.count(m)) continue;  // shown already on an earlier night
      // Which event, if any, explains a mark on this run and figure.
      std::optional<size_t> which;
      for (size_t e = 0; e < h.Events.size(); ++e) {
        const Event& ev = h.Events[e];
        const bool sameFigure =
            ev.Kind == EventKind::Disturbed ? stageOfFigure(m.Figure) == ev.Stage : ev.Figure == m.Figure;
        // A step's start may be placed on the run before it when that run
        // was low by chance; the mark is still that step's, counted apart.
        const size_t from = ev.Kind == EventKind::Disturbed || ev.Night == 0 ? ev.Night : ev.Night - 1;
        if (sameFigure && m.Run >= from && m.Run <= ev.Night + 5) which = e;
      }
      const Event* ev = which ? &h.Events[*which] : nullptr;
      const bool explained = ev && (m.Regression ? isRegression(ev->Kind) : ev->Kind == EventKind::Improvement);
      if (!explained) {
        (m.Regression ? falseMark : falseImprovement) = true;
        if (verbose)
          std::printf("false %s on %s night %zu: run %zu %s %s %+.1f%%%s\n",
                      m.Regression ? "regression" : "improvement", h.Base.Platform.Hostname.c_str(), n, m.Run,
                      std::string(kFigures[m.Figure].Name).c_str(), m.Confirmed ? "confirmed" : "suspected",
                      m.Change * 100, ev ? " (near an event)" : "");
        if (ev && m.Regression && (ev->Kind == EventKind::Improvement || ev->Kind == EventKind::Disturbed))
          misread.insert(*which);
        for (size_t e = 0; e < h.Events.size(); ++e)
          if (h.Events[e].Kind == EventKind::KernelAlone && m.Regression && m.Run >= h.Events[e].Night &&
              m.Run <= h.Events[e].Night + 1)
            misread.insert(e);
        continue;
      }
      nightsOfEvent[*which].insert(n);
      if (m.Run <= ev->Night + 1 && n <= ev->Night + 1) {
        foundEarly[*which] = true;
        if (m.Run < ev->Night) placedBefore.insert(*which);
      }
      for (const auto& c : m.Platform)
        if (c.Field == "kernel") kernelNamed[*which] = true;
    }
    t.HostNights += 1;
    t.FalseNights += falseMark;
    t.FalseImprovementNights += falseImprovement;
    before = std::move(now);
  }
  for (size_t e = 0; e < h.Events.size(); ++e) {
    const Event& ev = h.Events[e];
    if (ev.Night + 2 > nights) continue;  // not enough nights after it to judge
    if (isRegression(ev.Kind)) {
      const bool quiet = h.Noise[ev.Figure] <= 0.04;
      char label[64];
      std::snprintf(label, sizeof label, "%2.0f%% step, %s figure", ev.Size * 100, quiet ? "quiet" : "noisy");
      auto& f = t.Found[label];
      f.first += foundEarly[e];
      f.second += 1;
      if (quiet && ev.Size >= 0.2) t.QuietBigPlacedBefore += placedBefore.count(e);
      if (verbose && quiet && !foundEarly[e])
        std::printf("missed %.0f%% step on %s night %zu: %s%s\n", ev.Size * 100, h.Base.Platform.Hostname.c_str(),
                    ev.Night, std::string(kFigures[ev.Figure].Name).c_str(),
                    ev.Kind == EventKind::StepWithKernel ? " (with a kernel change)" : "");
      if (verbose && quiet && !foundEarly[e]) {
        std::printf("  noise %.1f%%; night: value / level (d: disturbed)", h.Noise[ev.Figure] * 100);
        for (size_t k = 0; k < h.Facts.size() && k <= ev.Night + 2; ++k)
          if (const auto& v = h.Facts[k].Figures[ev.Figure])
            std::printf(" %zu:%.3f%s", k, *v / h.Level[ev.Figure], h.Facts[k].Disturbed[ev.Figure] ? "d" : "");
        std::printf("\n");
      }
      if (nightsOfEvent.count(e)) {
        t.MarkedSteps += 1;
        t.MarkNights += nightsOfEvent[e].size();
        t.MostMarkNights = std::max(t.MostMarkNights, nightsOfEvent[e].size());
      }
      if (ev.Kind == EventKind::StepWithKernel && foundEarly[e]) {
        t.KernelSteps += 1;
        t.KernelNamed += kernelNamed[e];
      }
    } else if (ev.Kind == EventKind::Improvement) {
      t.Improvements += 1;
      t.ImprovementsMarked += foundEarly[e];
      t.ImprovementsAsRegression += misread.count(e);
    } else if (ev.Kind == EventKind::KernelAlone) {
      t.KernelAlone += 1;
      t.KernelAloneMarked += misread.count(e);
    } else if (ev.Kind == EventKind::Disturbed) {
      t.DisturbedRuns += 1;
      t.DisturbedAsRegression += misread.count(e);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t hostCount = 24, nights = 30, seeds = 1;
  uint64_t firstSeed = 1;
  bool heavyTails = false, verbose = false;
  RegressionSettings settings;  // the server's defaults unless a flag says otherwise
  std::vector<std::string> files;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto next = [&] { return a + 1 < argc ? std::strtoull(argv[++a], nullptr, 10) : 0ULL; };
    if (arg == "--hosts")
      hostCount = next();
    else if (arg == "--nights")
      nights = next();
    else if (arg == "--seeds")
      seeds = next();
    else if (arg == "--seed")
      firstSeed = next();
    else if (arg == "--heavy-tails")
      heavyTails = true;
    else if (arg == "--verbose")
      verbose = true;
    else if (arg == "--min-effect" && a + 1 < argc)
      settings.MinEffect = std::atof(argv[++a]) / 100;
    else if (arg == "--suspect" && a + 1 < argc)
      settings.SuspectNoise = std::atof(argv[++a]);
    else if (arg == "--confirm" && a + 1 < argc)
      settings.ConfirmNoise = std::atof(argv[++a]);
    else if (arg == "--window")
      settings.Window = static_cast<int>(next());
    else if (arg == "--min-runs")
      settings.MinRuns = static_cast<int>(next());
    else
      files.push_back(arg);
  }
  if (files.empty() || hostCount == 0 || nights < 12 || seeds == 0) {
    std::fprintf(stderr,
                 "usage: torvane_regression_sim [--hosts N] [--nights N>=12] [--seeds N] [--seed S] [--heavy-tails] "
                 "REPORT.json...\n");
    return 2;
  }
  std::vector<Report> bases;
  for (const auto& f : files) bases.push_back(readReport(f));

  Tally fresh, old;
  size_t disturbedMarkedNew = 0;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal(0, 1);
    std::student_t_distribution<double> t5(5);
    std::vector<Host> hosts(hostCount);
    for (size_t hi = 0; hi < hostCount; ++hi) {
      Host& h = hosts[hi];
      h.Base = bases[hi % bases.size()];
      h.Chip = h.Base.Platform.Chip;
      h.Base.Platform.Hostname = "host-" + std::to_string(hi);
      const FigureValues base = summarize(h.Base).Figures;
      for (const auto& n : kNoise) {
        const size_t i = *figureIndex(n.Figure);
        if (!base[i]) continue;
        h.Level[i] = *base[i] * (1 + 0.05 * normal(rng));  // machines of one model differ a little
        h.Noise[i] = n.Low + (n.High - n.Low) * unit(rng);
      }
      // One or two events per host, at least six nights apart, none in the
      // first ten nights (the detector needs a history to judge against).
      std::vector<size_t> quietFigures, anyFigures;
      for (size_t i = 0; i < kFigureCount; ++i) {
        if (h.Level[i] == 0) continue;
        anyFigures.push_back(i);
        if (h.Noise[i] <= 0.04) quietFigures.push_back(i);
      }
      const size_t count = 1 + rng() % 2;
      for (size_t e = 0; e < count; ++e) {
        Event ev;
        const size_t roll = rng() % 10;
        ev.Kind = roll < 4   ? EventKind::Step
                  : roll < 6 ? EventKind::StepWithKernel
                  : roll < 7 ? EventKind::KernelAlone
                  : roll < 8 ? EventKind::Improvement
                             : EventKind::Disturbed;
        ev.Night = 10 + e * ((nights - 12) / 2) + rng() % std::max<size_t>(1, (nights - 12) / 2 - 6);
        ev.Size = rng() % 2 ? 0.20 : 0.12;
        // Three steps in four on a figure quiet enough to show them.
        const auto& pool = rng() % 4 ? quietFigures : anyFigures;
        ev.Figure = pool[rng() % pool.size()];
        ev.Stage = rng() % 2 ? "compute" : "disk";
        h.Events.push_back(ev);
      }
      // Nightly reports.
      std::string kernel = h.Base.Platform.Kernel.empty() ? "6.1.0-18-amd64" : h.Base.Platform.Kernel;
      int kernels = 0;
      std::array<double, kFigureCount> level = h.Level;
      for (size_t n = 0; n < nights; ++n) {
        Report r = h.Base;
        std::array<double, kFigureCount> factor;
        factor.fill(1);
        for (const auto& ev : h.Events) {
          if (ev.Night != n) continue;
          switch (ev.Kind) {
            case EventKind::StepWithKernel:
            case EventKind::KernelAlone:
              kernel = "6.1.0-" + std::to_string(21 + kernels++) + "-amd64";
              if (ev.Kind == EventKind::KernelAlone) break;
              [[fallthrough]];
            case EventKind::Step:
              level[ev.Figure] *= factorFor(ev.Figure, ev.Size, true);
              break;
            case EventKind::Improvement:
              level[ev.Figure] *= factorFor(ev.Figure, ev.Size, false);
              break;
            case EventKind::Disturbed: {
              // Another job shared the machine during one stage: its figures
              // fall by 10 to 40%, and the report says why.
              StageConditions c;
              c.ElapsedSeconds = 10;
              c.OtherLoadPercent = 35;
              c.StealPercent = 0;
              if (!r.Conditions) r.Conditions = RunConditions{};
              (ev.Stage == "compute" ? r.Conditions->Compute : r.Conditions->Disk) = c;
              r.Warnings.push_back(ev.Stage + ": other processes used 35% of the processors during the measurement");
              for (size_t i = 0; i < kFigureCount; ++i)
                if (stageOfFigure(i) == ev.Stage) factor[i] = factorFor(i, 0.1 + 0.3 * unit(rng), true);
              break;
            }
          }
        }
        r.Platform.Kernel = kernel;
        RunFacts f = runFactsOf(r);
        FigureValues old{};
        for (size_t i = 0; i < kFigureCount; ++i) {
          if (level[i] == 0) {
            f.Figures[i].reset();
            continue;
          }
          const double z = heavyTails ? t5(rng) / std::sqrt(5.0 / 3.0) : normal(rng);
          f.Figures[i] = level[i] * factor[i] * std::max(0.05, 1 + h.Noise[i] * z);
          old[i] = f.Figures[i];
        }
        h.Facts.push_back(std::move(f));
        h.OldRuns.push_back(std::move(old));
      }
    }

    // The prior of each chip as the server has it: each night's from the
    // runs of the nights before. Each host runs at its own hour.
    auto timeOf = [](size_t host, size_t night) {
      return static_cast<int64_t>(night) * kDayNs + static_cast<int64_t>(host % 24) * (kDayNs / 24);
    };
    std::map<std::string, std::vector<TimedRuns>> byChip;
    for (size_t hi = 0; hi < hostCount; ++hi) {
      TimedRuns runs;
      for (size_t n = 0; n < nights; ++n) runs.TimesNs.push_back(timeOf(hi, n));
      runs.Facts = hosts[hi].Facts;
      byChip[hosts[hi].Chip].push_back(std::move(runs));
    }
    std::map<std::string, PriorTimeline> priors;
    for (const auto& [chip, runs] : byChip) priors.emplace(chip, PriorTimeline(runs, settings));
    for (size_t hi = 0; hi < hostCount; ++hi) {
      const Host& h = hosts[hi];
      auto upTo = [&](const auto& runs, size_t n) {
        return std::vector(runs.begin(), runs.begin() + static_cast<long>(n + 1));
      };
      std::vector<FigureValues> hostPriors;
      for (size_t n = 0; n < nights; ++n) hostPriors.push_back(priors.at(h.Chip).at(timeOf(hi, n)));
      tally(
          h, nights,
          [&](size_t n) {
            const auto verdicts = detectRegressions(upTo(h.Facts, n), settings, upTo(hostPriors, n));
            std::set<Seen> out;
            for (size_t k = 0; k < verdicts.size(); ++k)
              for (const auto& m : verdicts[k].Marks) {
                if (m.Kind == MarkKind::Disturbed) {
                  if (k == n) disturbedMarkedNew += 1;
                  continue;
                }
                out.insert({k, m.Figure, m.Kind == MarkKind::Regression, m.Confirmed, m.PlatformChanges, m.Change});
              }
            return out;
          },
          fresh, verbose);
      tally(
          h, nights,
          [&](size_t n) {
            const auto marks = oldRule(upTo(h.OldRuns, n));
            std::set<Seen> out;
            for (size_t k = 0; k < marks.size(); ++k)
              for (size_t figure : marks[k]) out.insert({k, figure, true, true, {}});
            return out;
          },
          old, false);
    }
  }

  auto pct = [](size_t a, size_t b) {
    char buf[48];
    if (b == 0) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.1f%% (%zu/%zu)", 100.0 * static_cast<double>(a) / static_cast<double>(b), a, b);
    return std::string(buf);
  };
  auto count = [](size_t a, size_t b) { return std::to_string(a) + " of " + std::to_string(b); };
  auto ratio = [](size_t a, size_t b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", b ? static_cast<double>(a) / static_cast<double>(b) : 0.0);
    return std::string(buf);
  };
  std::printf(
      "%zu hosts x %zu nights x %zu seed(s) from %zu report(s), %s noise; defaults: min effect %.0f%%, "
      "suspect %.1f noise, confirm %.1f noise (two runs), window %d, min runs %d\n\n",
      hostCount, nights, seeds, bases.size(), heavyTails ? "Student-t (5)" : "normal", settings.MinEffect * 100,
      settings.SuspectNoise, settings.ConfirmNoise, settings.Window, settings.MinRuns);
  std::printf("%-46s %-24s %-24s\n", "", "noise-aware detector", "old rule (10% / median of 5)");
  auto row = [](const std::string& what, const std::string& a, const std::string& b) {
    std::printf("%-46s %-24s %-24s\n", what.c_str(), a.c_str(), b.c_str());
  };
  row("host-nights with a false regression mark", pct(fresh.FalseNights, fresh.HostNights),
      pct(old.FalseNights, old.HostNights));
  row("host-nights with a false improvement mark", pct(fresh.FalseImprovementNights, fresh.HostNights), "-");
  for (const auto& [label, f] : fresh.Found)
    row(label + ": found within two nights", pct(f.first, f.second),
        pct(old.Found[label].first, old.Found[label].second));
  row("20% quiet steps found on the run before them", std::to_string(fresh.QuietBigPlacedBefore),
      std::to_string(old.QuietBigPlacedBefore));
  row("nights a found step is marked (mean)", ratio(fresh.MarkNights, fresh.MarkedSteps),
      ratio(old.MarkNights, old.MarkedSteps));
  row("nights a found step is marked (most)", std::to_string(fresh.MostMarkNights), std::to_string(old.MostMarkNights));
  row("steps with a kernel change that name it", pct(fresh.KernelNamed, fresh.KernelSteps),
      pct(old.KernelNamed, old.KernelSteps));
  row("improvements marked as improvements", pct(fresh.ImprovementsMarked, fresh.Improvements), "-");
  row("improvements marked as regressions", count(fresh.ImprovementsAsRegression, fresh.Improvements),
      count(old.ImprovementsAsRegression, old.Improvements));
  row("kernel changes alone marked as regressions", count(fresh.KernelAloneMarked, fresh.KernelAlone),
      count(old.KernelAloneMarked, old.KernelAlone));
  row("disturbed runs marked as regressions", count(fresh.DisturbedAsRegression, fresh.DisturbedRuns),
      count(old.DisturbedAsRegression, old.DisturbedRuns));
  row("disturbed figure marks on the newest run", std::to_string(disturbedMarkedNew), "-");
  return 0;
}
