// One coordinate-descent sweep: the intercept, then every weight of orders 1 to
// 3 in weight order, each set to its closed-form minimiser with the residuals
// and power sums brought up to date after every change. Nothing is allocated.
#include "veltrano.h"

#include <cfloat>

namespace veltrano {

namespace {

// What the updates of one (order, factor) share, taken once per factor.
struct FactorView {
  IndexView index;
  double* e;
  double* h;
  double* P;  // P_1 of case 0 for this (order, factor); unused for order 1
  double lambda;
};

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
    double hk;
    if (D == 0) {
      hk = x;
    } else if (D == 1) {
      const double P1 = P[c * 2];
      hk = (P1 - x * w) * x;
    } else {
      const double P1 = P[c * 3], P2 = P[c * 3 + 1];
      const double z = x * w;
      const double a = (P1 * P1) * 0.5;
      const double b = (P2 * -0.5) - (z * P1);
      const double g = b + (z * z);
      hk = (a + g) * x;
    }
    // Order 1's derivative is the value itself, which the second pass reads
    // from the index instead.
    if (D > 0) h[k - first] = hk;
    num = num + (e[c] - w * hk) * hk;
    den = den + (hk * hk + lambda);
  }
  double updated = (-num) / den;
  if (std::isnan(updated) || std::fabs(updated) > DBL_MAX) updated = +0.0;

  const double step = updated - w;
  // new * new - w * w is the same for every triplet.
  const double squareStep = updated * updated - w * w;
  for (std::size_t k = first; k < end; ++k) {
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    const double hk = D == 0 ? x : h[k - first];
    e[c] = step * hk + e[c];
    if (D >= 1) P[c * stride] = step * x + P[c * stride];
    if (D == 2) P[c * 3 + 1] = squareStep * (x * x) + P[c * 3 + 1];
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
