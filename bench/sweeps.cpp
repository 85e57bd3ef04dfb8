// The threaded sweep against the one-thread sweep on one data set, at every
// thread count, with what the schedule made of the data: how many runs, how
// many hand-offs per factor, and how many triplets are done side by side.
// Repetitions take turns over the counts; each figure is the median. Last,
// whether each count's weights and residuals are one thread's, bit for bit.
//
// Usage: sweeps DATA K1,K2,K3 REPS MAXTHREADS [phases|units], DATA as for
// ceiling (the row count as int32, then the three columns of mX as doubles).
// Prints CSV: threads,threads_used,rep,sweep_ns, then one line of schedule
// figures per count (kind "schedule"). With phases, only the one-thread times
// of the sweep's two kinds of work (see below), for bench/phases.R. With
// units, sweeps at MAXTHREADS that take turns on one state between the
// schedule and the same schedule with each unit of a group on its own (a pass
// to form its terms and one to apply them), and the one-thread sweep.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "triplet_file.h"
#include "veltrano.h"

namespace {
using Clock = std::chrono::steady_clock;

// The schedule with every unit of a group as a group of its own, or a lone
// variable's split step, in the same order of variables.
veltrano::SweepSchedule unitsApart(const veltrano::SweepSchedule& s, const veltrano::VariableIndex& index, int n) {
  veltrano::SweepSchedule apart = s;
  apart.steps.clear();
  apart.groups.clear();
  apart.groupRanges = 0;
  const std::size_t caseCount = static_cast<std::size_t>(n);
  for (const veltrano::SweepStep& step : s.steps) {
    if (step.kind != veltrano::SweepStep::kGroup) {
      apart.steps.push_back(step);
      continue;
    }
    const veltrano::SplitGroup& g = s.groups[step.begin];
    for (std::size_t u = 0; u + 1 < g.units.size(); ++u) {
      const std::size_t from = g.units[u], to = g.units[u + 1];
      if (to - from == 1) {
        const std::size_t j = static_cast<std::size_t>(s.order[g.first + from]);
        const std::size_t m = index.end(j) - index.begin(j);
        apart.splitLongest = std::max(apart.splitLongest, m);
        apart.steps.push_back({veltrano::SweepStep::kSplit, g.first + from, (m + s.blockLength - 1) / s.blockLength});
        continue;
      }
      veltrano::SplitGroup one;
      one.first = g.first + from;
      one.count = to - from;
      one.units = {0, one.count};
      for (std::size_t v = from; v < to; ++v) {
        const std::size_t j = static_cast<std::size_t>(s.order[g.first + v]);
        one.triplets += index.end(j) - index.begin(j);
        one.starts.push_back(g.starts[v]);
      }
      const std::size_t width = std::max<std::size_t>(1, caseCount / std::max<std::size_t>(1, one.triplets / s.blockLength));
      one.ranges = (caseCount + width - 1) / width;
      for (std::size_t v = from; v < to; ++v) {
        const std::size_t j = static_cast<std::size_t>(s.order[g.first + v]);
        std::size_t k = index.begin(j);
        for (std::size_t r = 0; r <= one.ranges; ++r) {
          const std::size_t lo = std::min(caseCount, r * width);
          while (k < index.end(j) && static_cast<std::size_t>(index.cases[k]) < lo) ++k;
          one.bounds.push_back(r == one.ranges ? index.end(j) : k);
        }
      }
      apart.groupRanges = std::max(apart.groupRanges, one.ranges);
      apart.steps.push_back({veltrano::SweepStep::kGroup, apart.groups.size(), 0});
      apart.groups.push_back(std::move(one));
    }
  }
  return apart;
}
}  // namespace

int main(int argc, char** argv) {
  const bool phases = argc == 6 && std::strcmp(argv[5], "phases") == 0;
  const bool units = argc == 6 && std::strcmp(argv[5], "units") == 0;
  if (argc != 5 && !phases && !units) {
    std::fprintf(stderr, "usage: sweeps DATA K1,K2,K3 REPS MAXTHREADS [phases|units]\n");
    return 2;
  }
  std::vector<int> K(3, 0);
  if (std::sscanf(argv[2], "%d,%d,%d", &K[0], &K[1], &K[2]) < 1) return 2;
  const int reps = std::atoi(argv[3]);
  const int most = std::atoi(argv[4]);
  int rows = 0;
  std::vector<double> matrix;
  if (!readTripletFile(argv[1], rows, matrix) || reps < 1 || most < 1) {
    std::fprintf(stderr, "bad data file or arguments\n");
    return 2;
  }

  const veltrano::TripletMatrix mX{matrix.data(), rows, 3};
  const veltrano::CaseVariableCounts counts = veltrano::countCasesAndVariables(mX);
  const int n = counts.cases;
  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, static_cast<std::size_t>(counts.variables));
  std::vector<double> y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = 1.0 + 0.001 * (i % 97);

  struct Fit {
    veltrano::WeightVector weights;
    veltrano::PowerSumCache cache;
    std::vector<double> residuals;
    std::vector<double> derivatives;
  };
  auto start = [&] {
    Fit fit;
    fit.weights.assign(static_cast<std::size_t>(veltrano::weightCount(K, counts.variables)), 0.0);
    for (std::size_t p = 0; p < fit.weights.size(); ++p) fit.weights[p] = 0.01 * static_cast<double>(p % 7);
    veltrano::fillPowerSumCache(fit.cache, K, index.variables(), n, index, fit.weights.data());
    fit.residuals.assign(static_cast<std::size_t>(n), 0.0);
    veltrano::evaluatePredictions(fit.cache, K, fit.weights[0], n, fit.residuals.data());
    for (int i = 0; i < n; ++i) fit.residuals[i] -= y[i];
    fit.derivatives.assign(index.longest(), 0.0);
    return fit;
  };
  const veltrano::SweepSettings settings{{K[0], K[1], K[2]}, {1.0, 1.0, 1.0}, true};
  const bool derivatives = K[1] > 0 || K[2] > 0;

  std::printf("kind,threads,rep,value\n");
  if (phases) {
    // One thread through the schedule of MAXTHREADS, by the kind of access:
    // the runs done in chunks or in order (random access to the cases'
    // residuals and sums), and the long variables split or grouped with the
    // intercept (passes over the cases in order); and the plain sweep.
    const veltrano::SweepSchedule all = veltrano::buildSweepSchedule(index, n, most, veltrano::defaultScheduleLimits());
    veltrano::SweepSchedule random = all, streams = all;
    random.steps.clear();
    streams.steps.clear();
    for (const veltrano::SweepStep& step : all.steps) {
      const bool stream = step.kind == veltrano::SweepStep::kSplit || step.kind == veltrano::SweepStep::kGroup;
      (stream ? streams : random).steps.push_back(step);
    }
    veltrano::SweepSettings partial = settings;
    partial.intercept = false;
    Fit fit = start();
    veltrano::SweepState state{fit.weights, fit.cache, fit.residuals, index, fit.derivatives};
    veltrano::ThreadPool pool(1);
    veltrano::SweepScratch scratch = veltrano::makeSweepScratch(all, 1, derivatives);
    auto timed = [&](auto&& body) {
      const auto t0 = Clock::now();
      body();
      return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    for (int rep = 0; rep < reps; ++rep) {
      const double plain = timed([&] { veltrano::runSweep(state, settings); });
      const double intercept = timed([&] { veltrano::updateIntercept(state, settings); });
      const double r = timed([&] { veltrano::runSweepThreaded(state, partial, random, scratch, pool); });
      const double st = timed([&] { veltrano::runSweepThreaded(state, partial, streams, scratch, pool); });
      std::printf("one_thread_sweep,1,%d,%.0f\nphase_random,1,%d,%.0f\nphase_stream,1,%d,%.0f\n", rep, plain, rep, r,
                  rep, intercept + st);
    }
    return 0;
  }
  if (units) {
    const veltrano::SweepSchedule together = veltrano::buildSweepSchedule(index, n, most, veltrano::defaultScheduleLimits());
    const veltrano::SweepSchedule apart = unitsApart(together, index, n);
    veltrano::SweepScratch scratchTogether = veltrano::makeSweepScratch(together, most, derivatives);
    veltrano::SweepScratch scratchApart = veltrano::makeSweepScratch(apart, most, derivatives);
    Fit fit = start();
    veltrano::SweepState state{fit.weights, fit.cache, fit.residuals, index, fit.derivatives};
    veltrano::ThreadPool pool(most);
    for (int rep = 0; rep < reps; ++rep) {
      auto t0 = Clock::now();
      veltrano::runSweep(state, settings);
      std::printf("one_thread,1,%d,%.0f\n", rep, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      t0 = Clock::now();
      veltrano::runSweepThreaded(state, settings, apart, scratchApart, pool);
      std::printf("units_apart,%d,%d,%.0f\n", most, rep, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      t0 = Clock::now();
      veltrano::runSweepThreaded(state, settings, together, scratchTogether, pool);
      std::printf("units_together,%d,%d,%.0f\n", most, rep, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    return 0;
  }
  std::vector<Fit> fits;
  std::vector<veltrano::SweepSchedule> schedules;
  for (int t = 1; t <= most; ++t) {
    fits.push_back(start());
    schedules.push_back(veltrano::buildSweepSchedule(index, n, t, veltrano::defaultScheduleLimits()));
    const veltrano::SweepSchedule& s = schedules.back();
    std::size_t parallel = 0, handoffs = 0, sequential = 0, split = 0;
    for (const veltrano::SweepStep& step : s.steps) {
      if (step.kind == veltrano::SweepStep::kParallel) {
        ++handoffs;
        for (std::size_t c = step.begin; c < step.end; ++c) {
          for (std::size_t p = s.chunks[c].first; p < s.chunks[c].second; ++p) {
            const std::size_t j = static_cast<std::size_t>(s.order[p]);
            parallel += index.end(j) - index.begin(j);
          }
        }
      } else if (step.kind == veltrano::SweepStep::kGroup) {
        const veltrano::SplitGroup& group = s.groups[step.begin];
        handoffs += 2 * group.units.size() - 1;  // a pass per unit and one more, a sum per wider unit
        for (std::size_t u = 0; u + 1 < group.units.size(); ++u) handoffs -= group.units[u + 1] - group.units[u] == 1;
        split += group.triplets;
      } else if (step.kind == veltrano::SweepStep::kSplit) {
        handoffs += 2;
        const std::size_t j = static_cast<std::size_t>(s.order[step.begin]);
        split += index.end(j) - index.begin(j);
      } else {
        for (std::size_t p = step.begin; p < step.end; ++p) {
          const std::size_t j = static_cast<std::size_t>(s.order[p]);
          sequential += index.end(j) - index.begin(j);
        }
      }
    }
    std::printf(
        "runs,%d,0,%zu\nhandoffs,%d,0,%zu\nparallel_triplets,%d,0,%zu\nsplit_triplets,%d,0,%zu\n"
        "sequential_triplets,%d,0,%zu\nchunks,%d,0,%zu\n",
        t, s.runs, t, handoffs, t, parallel, t, split, t, sequential, t, s.chunks.size());
  }
  std::vector<veltrano::SweepScratch> scratch;
  for (int t = 1; t <= most; ++t) {
    scratch.push_back(veltrano::makeSweepScratch(schedules[static_cast<std::size_t>(t - 1)], t, derivatives));
  }
  for (int rep = 0; rep < reps; ++rep) {
    for (int t = 1; t <= most; ++t) {
      Fit& fit = fits[static_cast<std::size_t>(t - 1)];
      veltrano::SweepState state{fit.weights, fit.cache, fit.residuals, index, fit.derivatives};
      veltrano::ThreadPool pool(t);
      const auto t0 = Clock::now();
      if (t == 1) {
        veltrano::runSweep(state, settings);
      } else {
        veltrano::runSweepThreaded(state, settings, schedules[static_cast<std::size_t>(t - 1)],
                                   scratch[static_cast<std::size_t>(t - 1)], pool);
      }
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      std::printf("sweep_ns,%d,%d,%.0f\n", t, rep, ns);
    }
  }
  // Every count ran the same sweeps from the same start: 1 when its weights
  // and residuals have the bits of one thread's.
  const Fit& one = fits[0];
  for (int t = 2; t <= most; ++t) {
    const Fit& fit = fits[static_cast<std::size_t>(t - 1)];
    const bool same =
        std::memcmp(fit.weights.data(), one.weights.data(), one.weights.size() * sizeof(double)) == 0 &&
        std::memcmp(fit.residuals.data(), one.residuals.data(), one.residuals.size() * sizeof(double)) == 0;
    std::printf("identical,%d,0,%d\n", t, same ? 1 : 0);
  }
  return 0;
}
