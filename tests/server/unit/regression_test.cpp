// SPDX-License-Identifier: Apache-2.0
#include "regression.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "run_facts.hpp"
#include "validate.hpp"

namespace {

constexpr size_t kFP = figureAt("single_core_fp_gflops");
constexpr size_t kChase = figureAt("pointer_chase_ns");  // lower is better

// A fixed pattern of standard-normal-like deviations, so that every case
// sees the same noise and a failure replays exactly.
constexpr double kWiggle[] = {0.0, 0.8, -0.6, 0.3, -1.0, 0.5, -0.2, 1.1, -0.9, 0.4, -0.4, 0.9, -1.2, 0.2, 0.6, -0.7};

struct Event {
  enum Kind { Step, Outlier, Disturbed, Kernel, Drift } What;
  size_t At = 0;
  double Factor = 1;  // the figure's value is multiplied by this (per run for Drift)
};

struct Case {
  const char* Name;
  size_t Figure = kFP;
  size_t Runs = 30;
  double Noise = 0.02;  // the wiggle's scale, as a fraction
  std::vector<Event> Events;
  // Expected marks: run, kind, confirmed; and for a step, roughly its change.
  struct Expect {
    size_t Run;
    MarkKind Kind;
    bool Confirmed;
    double Change = 0;
    std::vector<PlatformChange> Platform = {};
  };
  std::vector<Expect> Marks;
  std::optional<double> OwnSpreadPercent = std::nullopt;
};

std::vector<RunFacts> seriesOf(const Case& c) {
  std::vector<RunFacts> runs(c.Runs);
  double level = 100;
  for (size_t k = 0; k < c.Runs; ++k) {
    double factor = 1;
    auto& r = runs[k];
    r.Platform.Kernel = "6.1.0-18-amd64";
    r.Platform.Chip = "Test CPU";
    for (const auto& e : c.Events) {
      if (e.What == Event::Step && k == e.At) level *= e.Factor;
      if (e.What == Event::Drift && k >= e.At) level *= e.Factor;
      if ((e.What == Event::Outlier || e.What == Event::Disturbed) && k == e.At) factor = e.Factor;
      if (e.What == Event::Disturbed && k == e.At) r.Disturbed[c.Figure] = true;
      if (e.What == Event::Kernel && k >= e.At) r.Platform.Kernel = "6.1.0-21-amd64";
    }
    r.Figures[c.Figure] = level * factor * (1 + c.Noise * kWiggle[k % std::size(kWiggle)]);
    r.SpreadPercent[c.Figure] = c.OwnSpreadPercent;
  }
  return runs;
}

const PlatformChange kKernelChange{"kernel", "6.1.0-18-amd64", "6.1.0-21-amd64"};

class Detector : public testing::TestWithParam<Case> {};

TEST_P(Detector, MarksWhatTheSeriesHolds) {
  const Case& c = GetParam();
  const auto runs = seriesOf(c);
  const auto verdicts = detectRegressions(runs, RegressionSettings{}, {});
  ASSERT_EQ(verdicts.size(), runs.size());
  std::vector<std::pair<size_t, FigureMark>> got;
  for (size_t k = 0; k < verdicts.size(); ++k)
    for (const auto& m : verdicts[k].Marks) got.emplace_back(k, m);
  ASSERT_EQ(got.size(), c.Marks.size()) << c.Name;
  for (size_t j = 0; j < got.size(); ++j) {
    const auto& [run, m] = got[j];
    const auto& want = c.Marks[j];
    EXPECT_EQ(run, want.Run) << c.Name;
    EXPECT_EQ(m.Figure, c.Figure);
    EXPECT_EQ(m.Kind, want.Kind) << c.Name;
    EXPECT_EQ(m.Confirmed, want.Confirmed) << c.Name;
    EXPECT_EQ(m.Value, *runs[run].Figures[c.Figure]);
    if (want.Kind != MarkKind::Disturbed) {
      EXPECT_NEAR(m.Change, want.Change, 0.04) << c.Name;
      EXPECT_NEAR(m.Change, (m.Value - m.Baseline) / m.Baseline, 1e-12);
    }
    EXPECT_EQ(m.PlatformChanges, want.Platform) << c.Name;
  }
}

using K = MarkKind;
INSTANTIATE_TEST_SUITE_P(
    Series, Detector,
    testing::Values(
        Case{"quiet", kFP, 30, 0.02, {}, {}},
        Case{"step", kFP, 30, 0.02, {{Event::Step, 20, 0.8}}, {{20, K::Regression, true, -0.2}}},
        Case{"step_on_the_newest_run_is_suspected",
             kFP,
             21,
             0.02,
             {{Event::Step, 20, 0.8}},
             {{20, K::Regression, false, -0.2}}},
        Case{"step_of_twelve_percent", kFP, 30, 0.02, {{Event::Step, 18, 0.88}}, {{18, K::Regression, true, -0.12}}},
        Case{"step_on_a_latency", kChase, 30, 0.02, {{Event::Step, 15, 1.25}}, {{15, K::Regression, true, 0.25}}},
        Case{"improvement", kFP, 30, 0.02, {{Event::Step, 20, 1.2}}, {{20, K::Improvement, true, 0.2}}},
        Case{"slow_drift", kFP, 30, 0.02, {{Event::Drift, 5, 0.995}}, {}},
        Case{"one_outlier", kFP, 30, 0.02, {{Event::Outlier, 20, 0.7}}, {}},
        Case{"outlier_on_the_newest_run_is_suspected",
             kFP,
             21,
             0.02,
             {{Event::Outlier, 20, 0.7}},
             {{20, K::Regression, false, -0.3}}},
        Case{"disturbed_run", kFP, 30, 0.02, {{Event::Disturbed, 20, 0.7}}, {{20, K::Disturbed, false}}},
        // A quiet run between a step and the run that confirms it may be
        // disturbed: confirmation waits for the next quiet run.
        Case{"disturbed_run_after_a_step",
             kFP,
             30,
             0.02,
             {{Event::Step, 20, 0.8}, {Event::Disturbed, 21, 0.9}},
             {{20, K::Regression, true, -0.2}, {21, K::Disturbed, false}}},
        // A low run just before a step fits the old level better as noise:
        // the step is marked where it starts.
        Case{"low_run_just_before_a_step",
             kFP,
             30,
             0.02,
             {{Event::Outlier, 19, 0.94}, {Event::Step, 20, 0.8}},
             {{20, K::Regression, true, -0.2}}},
        // The new level's baseline is a median of two or three runs: two
        // lowish runs on it are not a second step.
        Case{"young_level_after_a_step",
             kFP,
             30,
             0.02,
             {{Event::Step, 12, 0.8}, {Event::Outlier, 15, 0.95}, {Event::Outlier, 16, 0.95}},
             {{12, K::Regression, true, -0.2}}},
        // A lowish run that was no step on its own, then a kernel update and
        // a step: the update is the likelier start, and the mark names it.
        Case{"low_run_before_a_kernel_change",
             kFP,
             30,
             0.04,
             {{Event::Outlier, 19, 0.88}, {Event::Kernel, 20, 1}, {Event::Step, 20, 0.8}},
             {{20, K::Regression, true, -0.22, {kKernelChange}}}},
        Case{"too_little_history", kFP, 5, 0.02, {{Event::Step, 3, 0.5}}, {}},
        Case{"noisy_host", kFP, 30, 0.15, {{Event::Step, 20, 0.85}}, {}},
        Case{"own_spread_wider_than_the_step", kFP, 30, 0.02, {{Event::Step, 20, 0.9}}, {}, 8.0},
        Case{"kernel_change_alone", kFP, 30, 0.02, {{Event::Kernel, 20, 1}}, {}},
        Case{"kernel_change_with_a_step",
             kFP,
             30,
             0.02,
             {{Event::Kernel, 20, 1}, {Event::Step, 20, 0.79}},
             {{20, K::Regression, true, -0.21, {kKernelChange}}}},
        // After a confirmed step the level moves: the runs after it are no
        // regressions, and a second step is found against the new level.
        Case{"two_steps",
             kFP,
             40,
             0.02,
             {{Event::Step, 12, 0.8}, {Event::Step, 26, 0.8}},
             {{12, K::Regression, true, -0.2}, {26, K::Regression, true, -0.2}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

TEST(Detector, BandsFollowTheLevel) {
  const auto runs = seriesOf(Case{"step", kFP, 30, 0.02, {{Event::Step, 15, 0.8}}, {}});
  const auto v = detectRegressions(runs, RegressionSettings{}, {});
  // Too few runs for a level, then a band around 100 about 2% wide.
  EXPECT_FALSE(v[3].Bands[kFP]);
  ASSERT_TRUE(v[10].Bands[kFP]);
  EXPECT_NEAR(v[10].Bands[kFP]->Baseline, 100, 2);
  EXPECT_GT(v[10].Bands[kFP]->Noise, 0.005);
  EXPECT_LT(v[10].Bands[kFP]->Noise, 0.04);
  // Figures the runs do not measure have no band.
  EXPECT_FALSE(v[10].Bands[kChase]);
  // Once the step is accepted the baseline is the new level.
  ASSERT_TRUE(v[25].Bands[kFP]);
  EXPECT_NEAR(v[25].Bands[kFP]->Baseline, 80, 2);
}

TEST(Detector, PriorNoiseHoldsBackAHostQuieterThanItsKind) {
  // Nine very quiet runs and a drop of 15%: alone they would mark it, but
  // machines like this one vary by 10%.
  Case c{"young", kFP, 11, 0.002, {{Event::Step, 9, 0.85}}, {}};
  const auto runs = seriesOf(c);
  std::vector<FigureValues> priors(runs.size());
  EXPECT_FALSE(detectRegressions(runs, RegressionSettings{}, priors)[9].Marks.empty());
  for (auto& p : priors) p[kFP] = 0.10;
  EXPECT_TRUE(detectRegressions(runs, RegressionSettings{}, priors)[9].Marks.empty());
}

TEST(Detector, SettingsMoveTheThresholds) {
  const auto runs = seriesOf(Case{"step", kFP, 30, 0.02, {{Event::Step, 20, 0.93}}, {}});
  RegressionSettings s;
  EXPECT_FALSE(detectRegressions(runs, s, {})[20].Marks.empty());
  s.MinEffect = 0.1;
  EXPECT_TRUE(detectRegressions(runs, s, {})[20].Marks.empty());
  s = RegressionSettings{};
  s.ConfirmNoise = 12;
  s.SuspectNoise = 12;
  EXPECT_TRUE(detectRegressions(runs, s, {})[20].Marks.empty());
}

// A new run changes the marks of the run before it (a suspected step is
// confirmed or dropped) and of itself, never older ones: two evaluations of
// a history differ only at its end.
TEST(Detector, ANewRunOnlyTouchesTheNewestTwo) {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> noise(0, 1);
  for (int round = 0; round < 50; ++round) {
    std::vector<RunFacts> runs(40);
    double level = 100;
    for (size_t k = 0; k < runs.size(); ++k) {
      if (rng() % 8 == 0) level *= rng() % 2 ? 0.8 : 1.15;
      for (size_t i : {kFP, kChase}) runs[k].Figures[i] = level * (1 + 0.03 * noise(rng));
      runs[k].Platform.Kernel = rng() % 10 == 0 ? "b" : "a";
    }
    auto before = detectRegressions(std::vector<RunFacts>(runs.begin(), runs.begin() + 1), {}, {});
    for (size_t n = 2; n <= runs.size(); ++n) {
      auto after = detectRegressions(std::vector<RunFacts>(runs.begin(), runs.begin() + static_cast<long>(n)), {}, {});
      for (size_t k = 0; k + 2 < n; ++k) ASSERT_EQ(after[k].Marks, before[k].Marks) << "run " << k << " of " << n;
      before = std::move(after);
    }
  }
}

TEST(PlatformChanges, NamesEachChangedFieldInOrder) {
  PlatformFacts a;
  a.Kernel = "6.1.0-18-amd64";
  a.Distribution = "Debian GNU/Linux 12";
  a.LogicalCores = 8;
  a.MemoryBytes = 16;
  a.Governors = "performance";
  PlatformFacts b = a;
  EXPECT_TRUE(platformChanges(a, b).empty());
  b.Kernel = "6.1.0-21-amd64";
  b.LogicalCores = 4;
  b.Governors = "powersave";
  const std::vector<PlatformChange> want = {{"kernel", "6.1.0-18-amd64", "6.1.0-21-amd64"},
                                            {"logical_cores", "8", "4"},
                                            {"governors", "performance", "powersave"}};
  EXPECT_EQ(platformChanges(a, b), want);
  // A field one report does not carry (an older client) is no change.
  b = a;
  b.Governors.clear();
  b.MemoryBytes = 0;
  EXPECT_TRUE(platformChanges(a, b).empty());
}

// A step that went unmarked (too small, or hidden by a disturbed run) must
// not widen the noise so far that the next step is missed too.
TEST(NoiseEstimate, AStepInTheValuesHardlyWidensIt) {
  std::vector<double> values;
  for (size_t k = 0; k < 30; ++k) values.push_back((k < 15 ? 100 : 90) * (1 + 0.01 * kWiggle[k % std::size(kWiggle)]));
  const auto noise = relativeNoise(values, 8);
  ASSERT_TRUE(noise);
  EXPECT_GT(*noise, 0.004);
  EXPECT_LT(*noise, 0.015);
  EXPECT_FALSE(relativeNoise(std::vector<double>(values.begin(), values.begin() + 7), 8));
}

TEST(NoisePrior, MedianOfTheHostsNoise) {
  auto host = [](double noise, size_t n) {
    std::vector<RunFacts> runs(n);
    for (size_t k = 0; k < n; ++k) runs[k].Figures[kFP] = 100 * (1 + noise * kWiggle[k % std::size(kWiggle)]);
    return runs;
  };
  const auto prior = noisePrior({host(0.01, 20), host(0.02, 20), host(0.2, 20), host(0.5, 3)}, {});
  ASSERT_TRUE(prior[kFP]);
  // The middle host's noise over its latest 15 runs; the host with three
  // runs is not counted.
  std::vector<double> middle;
  for (const auto& r : host(0.02, 20)) middle.push_back(*r.Figures[kFP]);
  middle.erase(middle.begin(), middle.end() - 15);
  EXPECT_EQ(*prior[kFP], *relativeNoise(middle, 5));
  EXPECT_GT(*prior[kFP], 0.01);
  EXPECT_LT(*prior[kFP], 0.04);
  EXPECT_FALSE(prior[kChase]);
}

// Each run is judged with the prior of its own day, made of the runs before
// that day: later runs of other hosts never change it.
TEST(PriorTimeline, ADaysPriorComesFromTheDaysBefore) {
  const int64_t hour = kDayNs / 24;
  auto host = [&](double noise, int64_t at) {
    TimedRuns runs;
    for (size_t k = 0; k < 30; ++k) {
      runs.TimesNs.push_back(static_cast<int64_t>(k) * kDayNs + at);
      RunFacts f;
      f.Figures[kFP] = 100 * (1 + noise * kWiggle[k % std::size(kWiggle)]);
      runs.Facts.push_back(f);
    }
    return runs;
  };
  const std::vector<TimedRuns> hosts = {host(0.02, 2 * hour), host(0.04, 20 * hour), host(0.08, 5 * hour)};
  const PriorTimeline whole(hosts, {});
  for (size_t n = 1; n <= 30; ++n) {
    std::vector<TimedRuns> upTo = hosts;
    for (auto& h : upTo) {
      h.TimesNs.resize(n);
      h.Facts.resize(n);
    }
    const PriorTimeline then(upTo, {});
    for (size_t k = 0; k < n; ++k)
      for (const auto& h : upTo) ASSERT_EQ(then.at(h.TimesNs[k]), whole.at(h.TimesNs[k])) << "night " << k;
  }
  // Day 20's prior: the noise of each host's runs of days 0 to 19.
  std::vector<std::vector<RunFacts>> before;
  for (const auto& h : hosts) before.emplace_back(h.Facts.begin(), h.Facts.begin() + 20);
  EXPECT_EQ(whole.at(20 * kDayNs + 23 * hour), noisePrior(before, {}));
  ASSERT_TRUE(whole.at(20 * kDayNs)[kFP]);
  // Nothing is known on the first days; before any run, the first day's.
  EXPECT_FALSE(whole.at(3 * kDayNs)[kFP]);
  EXPECT_EQ(whole.at(-kDayNs), whole.at(0));
  EXPECT_FALSE(PriorTimeline().at(0)[kFP]);
}

Report fixture(const std::string& name) {
  std::ifstream in(std::string(TORVANE_TEST_FIXTURES) + "/reports/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto r = readStoredReport(s.str());
  EXPECT_FALSE(r.err) << name << ": " << r.err.message();
  return r.value;
}

TEST(RunFacts, DisturbedStagesFromConditionsWarningsAndRepetitions) {
  auto stages = [](const std::array<bool, kFigureCount>& d) {
    std::string out;
    for (size_t i = 0; i < kFigureCount; ++i)
      if (d[i]) out += std::string(kFigures[i].Name) + " ";
    return out;
  };
  const std::string disk = "sequential_write_mib_s sequential_read_mib_s random_read_us sync_write_us ";
  const std::string compute =
      "single_core_fp_gflops all_core_fp_gflops all_core_int_gops copy_mib_s triad_mib_s pointer_chase_ns ";
  // Other I/O of a fifth of its own on the disk stage.
  Report r = fixture("02-conditions.json");
  EXPECT_EQ(stages(disturbedFigures(r)), disk);
  // The same from the warning alone, as a report whose counters are gone.
  r.Conditions->Disk.reset();
  EXPECT_EQ(stages(disturbedFigures(r)), disk);
  r.Warnings.clear();
  EXPECT_EQ(stages(disturbedFigures(r)), "");
  // Steal over its limit on the compute stage.
  r.Conditions->Compute->StealPercent = 6;
  EXPECT_EQ(stages(disturbedFigures(r)), compute);

  // A repeated run whose one disturbed compute repetition is left out of
  // the medians: nothing is disturbed, though the combined conditions show
  // 37.5% other load. Kept in, the compute figures are.
  Report rep = fixture("03-repeat.json");
  EXPECT_EQ(stages(disturbedFigures(rep)), "");
  for (auto& f : rep.Repeat->Figures) f.LeftOut.clear();
  EXPECT_EQ(stages(disturbedFigures(rep)), compute);
}

TEST(RunFacts, PlatformAndFiguresOfAReport) {
  const Report r = fixture("02-conditions.json");
  const RunFacts f = runFactsOf(r);
  EXPECT_EQ(f.Platform.Kernel, r.Platform.Kernel);
  EXPECT_EQ(f.Platform.Governors, "powersave");
  EXPECT_EQ(f.Platform.TransparentHugePages, "madvise");
  EXPECT_EQ(f.Figures[kFP], r.CPU.SingleCoreFPGFLOPS);
  EXPECT_FALSE(f.SpreadPercent[kFP]);
  const RunFacts rep = runFactsOf(fixture("03-repeat.json"));
  ASSERT_TRUE(rep.SpreadPercent[kFP]);
  EXPECT_NEAR(*rep.SpreadPercent[kFP], 0.9994, 1e-3);
}

}  // namespace
