// libFuzzer target over the R-free core: arbitrary triplets (numbers at and
// beyond their limits, any double as a value), factor counts and weights go
// through the checks, the counts, the index, the power-sum fill, the
// evaluation and a few sweeps, the way the two drivers call them. Memory
// faults are the sanitizers' to find; the target aborts when an invariant of
// the index or the weight layout breaks.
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

  for (double& e : residuals) e = e - value(in);
  std::vector<double> derivatives(static_cast<std::size_t>(rows), 0.0);
  veltrano::SweepSettings settings{{K[0], K[1], K[2]}, {value(in), value(in), value(in)}, in.ConsumeBool()};
  veltrano::SweepState state{weights, cache, residuals, index, derivatives};
  const int sweeps = in.ConsumeIntegralInRange<int>(1, 3);
  for (int it = 0; it < sweeps; ++it) veltrano::runSweep(state, settings);

  // Orders above the third are carried, never fitted.
  const std::int64_t fitted = veltrano::weightIndex(K, V, veltrano::kFittedOrders, 0, 0);
  for (std::int64_t p = fitted; p < count; ++p) {
    require(std::memcmp(&weights[p], &drawn[p], sizeof(double)) == 0, "orders above the third keep their weights");
  }
  return 0;
}
