// One coordinate-descent sweep: the intercept, then every weight of orders 1 to
// 3 in weight order, each set to its closed-form minimiser with the residuals
// and power sums brought up to date after every change. Nothing is allocated.
#include "veltrano.h"

#include <cfloat>

namespace veltrano {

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

void updateFactorWeight(SweepState& state, const SweepSettings& settings, int d, int f, std::size_t j,
                        std::size_t position) {
  const VariableIndex& index = state.index;
  const std::size_t first = index.begin(j);
  const std::size_t m = index.end(j) - first;
  const int* cases = index.cases.data() + first;
  const double* values = index.values.data() + first;
  double* e = state.residuals.data();
  double* h = state.derivatives.data();
  const std::size_t stride = static_cast<std::size_t>(d + 1);
  double* P = d > 0 ? state.cache.sums.data() + state.cache.at(d, f, 0) : nullptr;
  const double w = state.weights[position];

  double num = 0.0;
  double den = 0.0;
  if (m > 0) {
    const double lambda = settings.lambda[static_cast<std::size_t>(d)];
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t c = static_cast<std::size_t>(cases[k]);
      const double x = values[k];
      double hk;
      if (d == 0) {
        hk = x;
      } else if (d == 1) {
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
      h[k] = hk;
      num = num + (e[c] - w * hk) * hk;
      den = den + (hk * hk + lambda);
    }
  }
  double updated = (-num) / den;
  if (std::isnan(updated) || std::fabs(updated) > DBL_MAX) updated = +0.0;

  const double step = updated - w;
  // new * new - w * w is the same for every triplet.
  const double squareStep = updated * updated - w * w;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    e[c] = step * h[k] + e[c];
    if (d >= 1) P[c * stride] = step * x + P[c * stride];
    if (d == 2) P[c * 3 + 1] = squareStep * (x * x) + P[c * 3 + 1];
  }
  state.weights[position] = updated;
}

void runSweep(SweepState& state, const SweepSettings& settings) {
  if (settings.intercept) updateIntercept(state);
  const std::size_t V = state.index.variables();
  std::size_t position = 1;
  for (int d = 0; d < kFittedOrders; ++d) {
    for (int f = 0; f < settings.K[d]; ++f) {
      for (std::size_t j = 0; j < V; ++j, ++position) updateFactorWeight(state, settings, d, f, j, position);
    }
  }
}

}  // namespace veltrano
