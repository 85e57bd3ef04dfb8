// The memory ceiling of one sweep: walks the index built by the core with the
// access pattern of a factor update (per variable, read its cases and values,
// gather residuals and power sums into the derivative buffer, then scatter
// back) but without the update's arithmetic. For comparison it also times the
// core's own sweep on the same data, one order at a time.
//
// Usage: ceiling DATA K REPS, DATA holding the row count (int32) and then the
// three columns of mX as doubles. Prints CSV kind,order,count,value: for
// "ceiling" and "core", count is the touches ((factor, triplet) pairs) of one
// pass over K factors and value the nanoseconds per touch of the fastest of
// REPS passes; then the cost of fresh memory and the sizes of the index and
// of a (1, 8, 4) model's cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "triplet_file.h"
#include "veltrano.h"

namespace {

using Clock = std::chrono::steady_clock;

// One pass over K factors of slot d: per variable, the first pass gathers the
// residual and the power sums of each case, the second scatters a change back.
// The first pass asks for the cases kPrefetchDistance triplets ahead, as the sweep does.
// step comes from the command line so that nothing can be folded away.
template <int d>
void walk(const veltrano::VariableIndex& index, std::vector<double>& cache, std::vector<double>& e,
          std::vector<double>& h, int K, std::size_t n, double step) {
  constexpr std::size_t stride = d + 1;
  const std::size_t V = index.variables();
  const veltrano::IndexView view(index);
  const int* cases = view.cases;
  const double* values = view.values;
  const std::size_t triplets = view.triplets;
  for (int f = 0; f < K; ++f) {
    double* P = cache.data() + static_cast<std::size_t>(f) * n * stride;
    for (std::size_t j = 0; j < V; ++j) {
      const std::size_t first = index.begin(j);
      const std::size_t m = index.end(j) - first;
      const int* c = cases + first;
      const double* x = values + first;
      // Order 1's derivative is the value: no buffer, as in the sweep. Its
      // first pass sums the residuals (one chain), which feeds the step.
      double g1 = 0.0;
      for (std::size_t k = 0; k < m; ++k) {
        if (first + k + veltrano::kPrefetchDistance < triplets) {
          const std::size_t ahead = static_cast<std::size_t>(c[k + veltrano::kPrefetchDistance]);
          __builtin_prefetch(&e[ahead], 1);
          if (d >= 1) __builtin_prefetch(P + ahead * stride, 1);
        }
        const std::size_t i = static_cast<std::size_t>(c[k]);
        if (d == 0) {
          g1 = g1 + e[i];
        } else {
          double g = e[i] + P[i * stride];
          if (d >= 2) g = g + P[i * stride + 1];
          h[k] = g * x[k];
        }
      }
      const double s = d == 0 ? g1 * 1e-300 + step : step;
      for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = static_cast<std::size_t>(c[k]);
        e[i] = s * (d == 0 ? x[k] : h[k]) + e[i];
        if (d >= 1) P[i * stride] = step * x[k] + P[i * stride];
        if (d >= 2) P[i * stride + 1] = step * x[k] + P[i * stride + 1];
      }
    }
  }
}

template <typename F>
double fastest(int reps, F&& run) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    run();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ceiling DATA K REPS\n");
    return 2;
  }
  const int K = std::atoi(argv[2]);
  const int reps = std::atoi(argv[3]);
  int rows = 0;
  std::vector<double> matrix;
  const bool ok = readTripletFile(argv[1], rows, matrix);
  if (!ok || K < 1 || reps < 1) {
    std::fprintf(stderr, "bad data file or arguments\n");
    return 2;
  }

  const veltrano::TripletMatrix mX{matrix.data(), rows, 3};
  veltrano::checkTriplets(mX, 1e300);
  const veltrano::CaseVariableCounts counts = veltrano::countCasesAndVariables(mX);
  const std::size_t n = static_cast<std::size_t>(counts.cases);
  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, static_cast<std::size_t>(counts.variables));
  const double touches = static_cast<double>(rows) * K;
  std::vector<double> e(n, 0.5);
  std::vector<double> h(static_cast<std::size_t>(rows), 0.0);
  const double step = 1e-3 / static_cast<double>(argc);

  // The ceiling and the core's own sweep (one order at a time, from small
  // weights) take turns, so that both see the same load on a shared machine.
  std::printf("kind,order,count,value\n");
  for (int d = 0; d < veltrano::kFittedOrders; ++d) {
    std::vector<double> walked(static_cast<std::size_t>(K) * n * static_cast<std::size_t>(d + 1), 0.25);
    std::vector<int> factors(static_cast<std::size_t>(d + 1), 0);
    factors[static_cast<std::size_t>(d)] = K;
    veltrano::WeightVector weights(static_cast<std::size_t>(veltrano::weightCount(factors, counts.variables)), 0.0);
    for (std::size_t p = 0; p < weights.size(); ++p) weights[p] = 0.01 * static_cast<double>(p % 7);
    veltrano::PowerSumCache cache;
    veltrano::fillPowerSumCache(cache, factors, index.variables(), counts.cases, index, weights.data());
    std::vector<double> residuals(n, 0.0);
    veltrano::evaluatePredictions(cache, factors, weights[0], counts.cases, residuals.data());
    veltrano::SweepSettings settings{{0, 0, 0}, {1.0, 1.0, 1.0}, false};
    settings.K[d] = K;
    veltrano::SweepState state{weights, cache, residuals, index, h};
    double ceiling = 1e300;
    double core = 1e300;
    for (int r = 0; r < reps; ++r) {
      ceiling = std::min(ceiling, fastest(1, [&] {
                           if (d == 0) walk<0>(index, walked, e, h, K, n, step);
                           if (d == 1) walk<1>(index, walked, e, h, K, n, step);
                           if (d == 2) walk<2>(index, walked, e, h, K, n, step);
                         }));
      core = std::min(core, fastest(1, [&] { veltrano::runSweep(state, settings); }));
    }
    std::printf("ceiling,%d,%.0f,%.4f\n", d + 1, touches, ceiling / touches);
    std::printf("core,%d,%.0f,%.4f\n", d + 1, touches, core / touches);
  }

  // What fresh memory costs on first touch (the kernel's page faults): set-up
  // pays it for every native buffer, a sweep never.
  const double fresh = fastest(reps, [&] {
    std::vector<double> buffer(std::size_t(1) << 23, 0.0);
    if (buffer[std::size_t(1) << 20] != 0.0) std::printf("?\n");
  });
  std::printf("first_touch_ns_per_kib,0,%zu,%.4f\n", (std::size_t(1) << 26) / 1024, fresh / 65536.0);

  const double indexBytes =
      static_cast<double>(index.cases.capacity() * sizeof(int) + index.values.capacity() * sizeof(double));
  std::printf("index_bytes,0,%d,%.0f\n", rows, indexBytes);
  std::printf("index_offset_bytes,0,%zu,%zu\n", index.offsets.size(), index.offsets.capacity() * sizeof(std::size_t));
  std::printf("variables,0,%d,%d\n", counts.variables, counts.variables);
  const std::vector<int> mixed = {1, 8, 4};
  veltrano::WeightVector weights(static_cast<std::size_t>(veltrano::weightCount(mixed, counts.variables)), 0.5);
  veltrano::PowerSumCache cache;
  veltrano::fillPowerSumCache(cache, mixed, index.variables(), counts.cases, index, weights.data());
  std::printf("cache_doubles,0,%zu,%zu\n", n * (1 + 8 * 2 + 4 * 3), cache.sums.capacity());
  return 0;
}
