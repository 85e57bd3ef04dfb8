// libFuzzer target over the R-free core: arbitrary triplets (numbers at and
// beyond their limits, any double as a value), factor counts and weights go
// through the checks, the counts, the index, the power-sum fill, the
// evaluation and a few sweeps, the way the two drivers call them. Memory
// faults are the sanitizers' to find; the target aborts when an invariant of
// the index or the weight layout breaks, or when a sweep-level surrogate
// raises the penalised log-loss on data where it must not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "veltrano.h"

namespace {

// Keeps the cache and the index small enough to fill in microseconds.
constexpr int kMaxCases = 4096;
constexpr int kMaxVariables = 4096;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

double anyDouble(FuzzedDataProvider& in) {
  const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// A case or variable number: mostly small whole numbers, sometimes a number at
// or beyond the limits, sometimes any double at all.
double number(FuzzedDataProvider& in) {
  static const double limits[] = {
      -1.0,     -0.5,      -0.0, 2147483646.0, 2147483647.0, 2147483648.0, std::numeric_limits<double>::quiet_NaN(),
      HUGE_VAL, -HUGE_VAL, 1e300};
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return limits[in.ConsumeIntegralInRange<std::size_t>(0, sizeof limits / sizeof limits[0] - 1)];
    case 1:
      return anyDouble(in);
    case 2:
      return in.ConsumeIntegralInRange<int>(0, 40) + 0.5;
    default:
      return in.ConsumeIntegralInRange<int>(0, 40);
  }
}

double value(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? anyDouble(in) : in.ConsumeIntegralInRange<int>(-8, 8) * 0.25;
}

// Every row appears in its variable's list, in row order, with its case and
// the bits of its value.
void checkIndex(const veltrano::TripletMatrix& mX, const veltrano::VariableIndex& index) {
  const std::size_t V = index.variables();
  require(index.offsets[0] == 0, "index starts at 0");
  for (std::size_t j = 0; j < V; ++j) require(index.begin(j) <= index.end(j), "index offsets ascend");
  require(index.offsets[V] == static_cast<std::size_t>(mX.rows), "index holds every row");
  std::vector<std::size_t> cursor(index.offsets.begin(), index.offsets.end() - 1);
  for (int r = 0; r < mX.rows; ++r) {
    const std::size_t j = static_cast<std::size_t>(mX.variableNumber(r));
    require(j < V, "variable within the index");
    const std::size_t at = cursor[j]++;
    require(at < index.end(j), "list long enough");
    require(index.cases[at] == static_cast<int>(mX.caseNumber(r)), "case in row order");
    const double x = mX.value(r);
    require(std::memcmp(&index.values[at], &x, sizeof x) == 0, "value in row order");
  }
}

// The penalised log-loss of a logistic fit: the weighted log-loss of the
// linear predictors plus, per triplet, case weight x lambda x w^2 / 2 for each
// of its variable's weights of orders 1 to 3.
double penalisedLogLoss(const std::vector<int>& K, const veltrano::VariableIndex& index, int n,
                        const veltrano::WeightVector& w, const std::vector<double>& y, const std::vector<double>& a,
                        const std::vector<double>& lambda) {
  const std::size_t V = index.variables();
  std::vector<double> eta(static_cast<std::size_t>(n));
  veltrano::predictByFactor(K, V, n, index, w.data(), eta.data());
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += a[i] * veltrano::logLoss(eta[i], y[i]);
  std::size_t p = 1;
  for (int d = 0; d < veltrano::kFittedOrders; ++d) {
    for (int f = 0; f < K[d]; ++f) {
      for (std::size_t j = 0; j < V; ++j, ++p) {
        for (std::size_t k = index.begin(j); k < index.end(j); ++k) {
          total += a[index.cases[k]] * (0.5 * lambda[d] * w[p] * w[p]);
        }
      }
    }
  }
  return total;
}

// Whether the prediction is linear in every weight and the arithmetic tame:
// no (case, variable) pair twice (numbers as the index truncates them),
// values and weights small, and lambdas from 1/4 to 4. (A derivative that is
// 0 in exact arithmetic, an order-3 one of a case with a single variable,
// comes out as a rounding residue; a lambda near 0 turns that into a step of
// any size, and the penalised log-loss is then at the mercy of rounding.)
bool tame(const veltrano::TripletMatrix& mX, const veltrano::WeightVector& w, const std::vector<double>& lambda) {
  for (int r = 0; r < mX.rows; ++r) {
    if (!(std::fabs(mX.value(r)) <= 4.0)) return false;
    for (int q = 0; q < r; ++q) {
      if (std::trunc(mX.caseNumber(q)) == std::trunc(mX.caseNumber(r)) &&
          std::trunc(mX.variableNumber(q)) == std::trunc(mX.variableNumber(r))) {
        return false;
      }
    }
  }
  for (const double x : w) {
    if (!(std::fabs(x) <= 4.0)) return false;
  }
  for (const double l : lambda) {
    if (!(l >= 0.25 && l <= 4.0)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool training = in.ConsumeBool();

  std::vector<int> K(in.ConsumeIntegralInRange<std::size_t>(0, 5));
  for (int& k : K) k = in.ConsumeIntegralInRange<int>(in.ConsumeIntegralInRange<int>(0, 15) == 0 ? -2 : 0, 3);
  if (training && K.size() < 10) K.resize(10, 0);

  const int rows = in.ConsumeIntegralInRange<int>(0, 48);
  const int columns = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<int>(0, 2) : 3;
  std::vector<double> matrix(static_cast<std::size_t>(rows) * columns);
  for (int r = 0; r < rows && columns == 3; ++r) {
    matrix[r] = number(in);
    matrix[rows + r] = number(in);
    matrix[2 * rows + r] = value(in);
  }
  const veltrano::TripletMatrix mX{matrix.data(), rows, columns};

  // The prediction driver accepts only a whole number of variables, at least 0.
  const double variables = training ? HUGE_VAL : in.ConsumeIntegralInRange<int>(0, 48);
  try {
    veltrano::checkTriplets(mX, variables);
  } catch (const std::invalid_argument&) {
    return 0;
  }

  int n;
  std::int64_t V;
  if (training) {
    const veltrano::CaseVariableCounts counts = veltrano::countCasesAndVariables(mX);
    n = counts.cases;
    V = counts.variables;
    require(n >= 1 && V >= 1, "counts are at least 1");
    if (veltrano::hasNegativeEntry(K)) return 0;
  } else {
    n = veltrano::countCases(mX);
    V = static_cast<std::int64_t>(variables);
    require(n >= 1, "count is at least 1");
  }
  if (n > kMaxCases || V > kMaxVariables) return 0;
  if (!veltrano::hasNegativeEntry(K)) {
    try {
      veltrano::checkWeightPositions(K, V);
    } catch (const std::invalid_argument&) {
      return 0;
    }
  }

  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, static_cast<std::size_t>(V));
  require(index.variables() == static_cast<std::size_t>(V), "one list per variable");
  checkIndex(mX, index);

  const std::int64_t count = veltrano::hasNegativeEntry(K) ? 1 : veltrano::weightCount(K, V);
  veltrano::WeightVector weights(static_cast<std::size_t>(count));
  for (double& w : weights) w = value(in);
  const veltrano::WeightVector drawn = weights;

  veltrano::PowerSumCache cache;
  try {
    veltrano::fillPowerSumCache(cache, K, static_cast<std::size_t>(V), n, index, weights.data());
  } catch (const std::length_error&) {
    require(veltrano::hasNegativeEntry(K), "only a negative factor count fails the fill");
    return 0;
  }
  std::vector<double> residuals(static_cast<std::size_t>(n));
  veltrano::evaluatePredictions(cache, K, weights[0], n, residuals.data());
  // Prediction's factor-at-a-time path gives the same bits as the full cache.
  std::vector<double> predicted(static_cast<std::size_t>(n));
  veltrano::predictByFactor(K, static_cast<std::size_t>(V), n, index, weights.data(), predicted.data());
  require(std::memcmp(predicted.data(), residuals.data(), predicted.size() * sizeof(double)) == 0,
          "prediction by factor equals evaluation from the cache");
  if (!training) return 0;

  // The loss: squared, or logistic (0/1 targets, case weights now and then)
  // by either majoriser; the logistic state keeps the linear predictors.
  const int loss = in.ConsumeIntegralInRange<int>(0, 2);
  std::vector<double> targets(static_cast<std::size_t>(n)), caseWeights(static_cast<std::size_t>(n), 1.0);
  const bool weighted = loss > 0 && in.ConsumeBool();
  for (int i = 0; i < n; ++i) {
    if (loss == 0) {
      residuals[i] = residuals[i] - value(in);
    } else {
      targets[i] = in.ConsumeBool() ? 1.0 : 0.0;
      if (weighted) caseWeights[i] = in.ConsumeIntegralInRange<int>(0, 6) * 0.5;
    }
  }
  std::vector<double> derivatives(static_cast<std::size_t>(rows), 0.0);
  veltrano::SweepSettings settings{{K[0], K[1], K[2]}, {value(in), value(in), value(in)}, in.ConsumeBool()};
  if (loss > 0) {
    settings.loss = veltrano::Loss::kLogistic;
    settings.targets = targets.data();
    if (weighted) settings.caseWeights = caseWeights.data();
    if (loss == 2) settings.majoriser = veltrano::Majoriser::kSweep;
  }
  veltrano::SweepState state{weights, cache, residuals, index, derivatives};
  veltrano::Surrogate surrogate = veltrano::makeSurrogate(settings, static_cast<std::size_t>(n));
  // The surrogate sweep is a majorise-minimise step where the prediction is
  // linear in every weight: the penalised log-loss never rises.
  const bool monotone = loss == 2 && tame(mX, weights, settings.lambda);
  double before = monotone ? penalisedLogLoss(K, index, n, weights, targets, caseWeights, settings.lambda) : 0.0;
  const int sweeps = in.ConsumeIntegralInRange<int>(1, 3);
  for (int it = 0; it < sweeps; ++it) {
    if (loss == 2) {
      veltrano::runSurrogateSweep(state, surrogate);
    } else {
      veltrano::runSweep(state, settings);
    }
    if (monotone) {
      const double after = penalisedLogLoss(K, index, n, weights, targets, caseWeights, settings.lambda);
      require(after <= before + 1e-12 * std::fabs(before), "a surrogate sweep never raises the penalised log-loss");
      before = after;
    }
  }

  // Orders above the third are carried, never fitted.
  const std::int64_t fitted = veltrano::weightIndex(K, V, veltrano::kFittedOrders, 0, 0);
  for (std::int64_t p = fitted; p < count; ++p) {
    require(std::memcmp(&weights[p], &drawn[p], sizeof(double)) == 0, "orders above the third keep their weights");
  }
  return 0;
}
