// One coordinate-descent sweep: the intercept, then every weight of orders 1 to
// 3 in weight order, each set to its closed-form minimiser with the residuals
// and power sums brought up to date after every change. Nothing is allocated.
#include "veltrano.h"

#include <cfloat>

namespace veltrano {

namespace {

// The derivative h of the prediction of case c with respect to the weight w
// of a variable that has the value x there, in the factor of slot D whose
// sums P views.
template <int D>
inline double tripletDerivative(const double* P, std::size_t c, double x, double w) {
  if (D == 0) return x;
  if (D == 1) {
    const double P1 = P[c * 2];
    return (P1 - x * w) * x;
  }
  const double P1 = P[c * 3], P2 = P[c * 3 + 1];
  const double z = x * w;
  const double a = (P1 * P1) * 0.5;
  const double b = (P2 * -0.5) - (z * P1);
  const double g = b + (z * z);
  return (a + g) * x;
}

// The change of one triplet's residual and power sums when its weight moves
// by step (squareStep being new * new - w * w).
template <int D>
inline void applyTriplet(double* e, double* P, std::size_t c, double x, double hk, double step, double squareStep) {
  constexpr std::size_t stride = D + 1;
  e[c] = step * hk + e[c];
  if (D >= 1) P[c * stride] = step * x + P[c * stride];
  if (D == 2) P[c * 3 + 1] = squareStep * (x * x) + P[c * 3 + 1];
}

// The weight that minimises the penalised squares, or +0.0 when that is not
// a finite number.
inline double minimiser(double num, double den) {
  double updated = (-num) / den;
  if (std::isnan(updated) || std::fabs(updated) > DBL_MAX) updated = +0.0;
  return updated;
}

// Updates the weight w of variable j in the factor of slot D that v views.
// D is a template argument so that each order gets its own loop without tests
// on the order inside it.
template <int D>
inline void updateFactorWeight(const FactorView& v, std::size_t j, double& weight) {
  constexpr std::size_t stride = D + 1;
  const std::size_t first = v.index.offsets[j];
  const std::size_t end = v.index.offsets[j + 1];
  const int* cases = v.index.cases;
  const double* values = v.index.values;
  double* e = v.e;
  double* h = v.h;
  double* P = v.P;
  const double lambda = v.lambda;
  const double w = weight;

  double num = 0.0;
  double den = 0.0;
  for (std::size_t k = first; k < end; ++k) {
    if (k + kPrefetchDistance < v.index.triplets) {
      const std::size_t ahead = static_cast<std::size_t>(cases[k + kPrefetchDistance]);
      __builtin_prefetch(e + ahead, 1);
      if (D > 0) __builtin_prefetch(P + ahead * stride, 1);
    }
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    const double hk = tripletDerivative<D>(P, c, x, w);
    // Order 1's derivative is the value itself, which the second pass reads
    // from the index instead.
    if (D > 0) h[k - first] = hk;
    num = num + (e[c] - w * hk) * hk;
    den = den + (hk * hk + lambda);
  }
  const double updated = minimiser(num, den);

  const double step = updated - w;
  // new * new - w * w is the same for every triplet.
  const double squareStep = updated * updated - w * w;
  for (std::size_t k = first; k < end; ++k) {
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    const double hk = D == 0 ? x : h[k - first];
    applyTriplet<D>(e, P, c, x, hk, step, squareStep);
  }
  weight = updated;
}

// The weights of factor f of slot D, one variable after another; weights
// points at the factor's weight of variable 0.
template <int D>
void sweepFactor(SweepState& state, double lambda, int f, double* weights) {
  const VariableIndex& index = state.index;
  double* P = D > 0 ? state.cache.sums.data() + state.cache.at(D, f, 0) : nullptr;
  const FactorView view{IndexView(index), state.residuals.data(), state.derivatives.data(), P, lambda};
  const std::size_t V = index.variables();
  for (std::size_t j = 0; j < V; ++j) updateFactorWeight<D>(view, j, weights[j]);
}

// The update of one long variable in blocks of its triplets, whose cases are
// distinct: the derivatives and the terms of num and den side by side, the two
// sums in triplet order on the caller, then the residuals and power sums side
// by side. Every operation is updateFactorWeight's.
template <int D>
void updateSplitWeight(const FactorView& v, std::size_t j, double& weight, std::size_t blocks, std::size_t blockLength,
                       SweepScratch& scratch, ThreadPool& pool) {
  const std::size_t first = v.index.offsets[j];
  const std::size_t end = v.index.offsets[j + 1];
  const int* cases = v.index.cases;
  const double* values = v.index.values;
  double* e = v.e;
  double* h = v.h;
  double* P = v.P;
  double* numTerms = scratch.numTerms.data();
  double* denTerms = scratch.denTerms.data();
  const double lambda = v.lambda;
  const double w = weight;
  auto terms = [&](std::size_t b, int) {
    const std::size_t from = first + b * blockLength;
    const std::size_t to = std::min(end, from + blockLength);
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t c = static_cast<std::size_t>(cases[k]);
      const double x = values[k];
      const double hk = tripletDerivative<D>(P, c, x, w);
      if (D > 0) h[k - first] = hk;
      numTerms[k - first] = (e[c] - w * hk) * hk;
      denTerms[k - first] = hk * hk + lambda;
    }
  };
  pool.parallelFor(blocks, terms);
  double num = 0.0;
  double den = 0.0;
  const std::size_t m = end - first;
  for (std::size_t k = 0; k < m; ++k) {
    num = num + numTerms[k];
    den = den + denTerms[k];
  }
  const double updated = minimiser(num, den);
  const double step = updated - w;
  const double squareStep = updated * updated - w * w;
  auto apply = [&](std::size_t b, int) {
    const std::size_t from = first + b * blockLength;
    const std::size_t to = std::min(end, from + blockLength);
    for (std::size_t k = from; k < to; ++k) {
      const double x = values[k];
      const double hk = D == 0 ? x : h[k - first];
      applyTriplet<D>(e, P, static_cast<std::size_t>(cases[k]), x, hk, step, squareStep);
    }
  };
  pool.parallelFor(blocks, apply);
  weight = updated;
}

// One factor's sweep by the schedule; views holds a view per thread, each
// with its own derivative buffer.
template <int D>
void sweepFactorThreaded(std::vector<FactorView>& views, const SweepSchedule& schedule, double* weights,
                         SweepScratch& scratch, ThreadPool& pool) {
  const int* order = schedule.order.data();
  for (const SweepStep& step : schedule.steps) {
    if (step.kind == SweepStep::kSequential) {
      for (std::size_t p = step.begin; p < step.end; ++p) {
        const std::size_t j = static_cast<std::size_t>(order[p]);
        updateFactorWeight<D>(views[0], j, weights[j]);
      }
    } else if (step.kind == SweepStep::kParallel) {
      auto chunk = [&](std::size_t c, int thread) {
        const std::pair<std::size_t, std::size_t> range = schedule.chunks[step.begin + c];
        for (std::size_t p = range.first; p < range.second; ++p) {
          const std::size_t j = static_cast<std::size_t>(order[p]);
          updateFactorWeight<D>(views[static_cast<std::size_t>(thread)], j, weights[j]);
        }
      };
      pool.parallelFor(step.end - step.begin, chunk);
    } else if (D == 0) {
      // Order 1's derivative is the value itself: the sums in triplet order
      // are nearly all of its update, so splitting would only add passes.
      const std::size_t j = static_cast<std::size_t>(order[step.begin]);
      updateFactorWeight<D>(views[0], j, weights[j]);
    } else {
      const std::size_t j = static_cast<std::size_t>(order[step.begin]);
      updateSplitWeight<D>(views[0], j, weights[j], step.end, schedule.blockLength, scratch, pool);
    }
    pool.checkpoint();
  }
}

// The intercept's sum in case order on the caller; the shift of the residuals
// by case blocks.
void updateInterceptThreaded(SweepState& state, std::size_t blockLength, ThreadPool& pool) {
  double* e = state.residuals.data();
  const std::size_t n = state.residuals.size();
  const double w0 = state.weights[0];
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + (e[i] - w0);
  double t = s / (-static_cast<double>(n));
  if (std::isnan(t)) t = 0.0;
  auto shift = [&](std::size_t b, int) {
    const std::size_t from = b * blockLength;
    const std::size_t to = std::min(n, from + blockLength);
    for (std::size_t i = from; i < to; ++i) e[i] = (t - w0) + e[i];
  };
  pool.parallelFor((n + blockLength - 1) / blockLength, shift);
  state.weights[0] = t;
}

}  // namespace

void updateIntercept(SweepState& state) {
  double* e = state.residuals.data();
  const std::size_t n = state.residuals.size();
  const double w0 = state.weights[0];
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + (e[i] - w0);
  double t = s / (-static_cast<double>(n));
  if (std::isnan(t)) t = 0.0;
  for (std::size_t i = 0; i < n; ++i) e[i] = (t - w0) + e[i];
  state.weights[0] = t;
}

// Positions advance by V per factor from 1, in weight order. An order's
// lambda is only used by variables that have triplets.
void runSweep(SweepState& state, const SweepSettings& settings) {
  if (settings.intercept) updateIntercept(state);
  const std::size_t V = state.index.variables();
  double* weights = state.weights.data() + 1;
  for (int d = 0; d < kFittedOrders; ++d) {
    const std::size_t slot = static_cast<std::size_t>(d);
    const double lambda = slot < settings.lambda.size() ? settings.lambda[slot] : 0.0;
    for (int f = 0; f < settings.K[d]; ++f, weights += V) {
      if (d == 0) sweepFactor<0>(state, lambda, f, weights);
      if (d == 1) sweepFactor<1>(state, lambda, f, weights);
      if (d == 2) sweepFactor<2>(state, lambda, f, weights);
    }
  }
}

}  // namespace veltrano

namespace veltrano {

SweepScratch makeSweepScratch(const SweepSchedule& schedule, int threads, bool derivatives) {
  SweepScratch scratch;
  const std::size_t workers = threads > 1 ? static_cast<std::size_t>(threads - 1) : 0;
  scratch.derivatives.assign(workers, std::vector<double>(derivatives ? schedule.chunkLongest : 0, 0.0));
  scratch.numTerms.assign(schedule.splitLongest, 0.0);
  scratch.denTerms.assign(schedule.splitLongest, 0.0);
  scratch.views.assign(workers + 1, FactorView{IndexView(), nullptr, nullptr, nullptr, 0.0});
  return scratch;
}

void runSweepThreaded(SweepState& state, const SweepSettings& settings, const SweepSchedule& schedule,
                      SweepScratch& scratch, ThreadPool& pool) {
  if (settings.intercept) updateInterceptThreaded(state, schedule.blockLength, pool);
  const VariableIndex& index = state.index;
  const std::size_t V = index.variables();
  const std::size_t threads = static_cast<std::size_t>(pool.threads());
  std::vector<FactorView>& views = scratch.views;
  double* weights = state.weights.data() + 1;
  for (int d = 0; d < kFittedOrders; ++d) {
    const std::size_t slot = static_cast<std::size_t>(d);
    const double lambda = slot < settings.lambda.size() ? settings.lambda[slot] : 0.0;
    for (int f = 0; f < settings.K[d]; ++f, weights += V) {
      double* P = d > 0 ? state.cache.sums.data() + state.cache.at(d, f, 0) : nullptr;
      for (std::size_t t = 0; t < threads; ++t) {
        double* h = t == 0 ? state.derivatives.data() : scratch.derivatives[t - 1].data();
        views[t] = FactorView{IndexView(index), state.residuals.data(), h, P, lambda};
      }
      if (d == 0) sweepFactorThreaded<0>(views, schedule, weights, scratch, pool);
      if (d == 1) sweepFactorThreaded<1>(views, schedule, weights, scratch, pool);
      if (d == 2) sweepFactorThreaded<2>(views, schedule, weights, scratch, pool);
    }
  }
}

}  // namespace veltrano
