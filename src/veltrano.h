// Shared types and declarations of the Veltrano core.
//
// Conventions: i is a case number, j a variable number, d an order slot (d = 0 is
// order 1), f a factor within an order, s a power (1-based), k an entry of one
// variable's triplet list. Cases, variables and slots are numbered from 0.
// Counts are 32-bit ints, checked to fit where they enter; flat offsets are
// std::size_t, widened before multiplying. Every floating-point operation is
// written in the order and grouping that fixes its rounding: do not reorder.
//
// This header is free of R: the core can be built and tested without it.
#ifndef VELTRANO_H
#define VELTRANO_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

static_assert(sizeof(int) == 4, "Veltrano counts are 32-bit ints");
static_assert(sizeof(double) == 8, "Veltrano values are IEEE doubles");
#ifdef __FAST_MATH__
#error "Veltrano must not be built with fast-math optimisations: results would change"
#endif

namespace veltrano {

// The C library's pow and log, reached through pointers the optimiser cannot
// see through, so that pow(x, 2.0) is never rewritten as x * x (the two differ
// in the last bit now and then). Every power and logarithm goes through these.
inline double (*volatile libPow)(double, double) = ::pow;
inline double (*volatile libLog)(double) = ::log;

// Only orders 1 to 3 contribute to predictions and are fitted.
constexpr int kFittedOrders = 3;
// Largest count or position that a 32-bit int may hold in this library.
constexpr std::int64_t kMaxCount = 2147483647;
// How far ahead, in triplets of the flat index, the passes over a variable's
// triplets ask for the per-case sums of a case they will reach.
constexpr std::size_t kPrefetchDistance = 16;

// The data matrix mX: doubles in column-major order, rows (case, variable,
// value, ...). Read in place; never copied.
struct TripletMatrix {
  const double* data;
  int rows;
  int columns;
  double caseNumber(int r) const { return data[r]; }
  double variableNumber(int r) const { return data[static_cast<std::size_t>(rows) + r]; }
  double value(int r) const { return data[2 * static_cast<std::size_t>(rows) + r]; }
};

struct CaseVariableCounts {
  int cases;
  int variables;
};

// For each variable j, its triplets in row order, stored flat: entries
// offsets[j] to offsets[j + 1] - 1 of cases and values.
struct VariableIndex {
  std::vector<std::size_t> offsets;
  std::vector<int> cases;
  std::vector<double> values;
  std::size_t variables() const { return offsets.size() - 1; }
  std::size_t begin(std::size_t j) const { return offsets[j]; }
  std::size_t end(std::size_t j) const { return offsets[j + 1]; }
  std::size_t triplets() const { return cases.size(); }
  // The number of triplets of the variable that has the most.
  std::size_t longest() const {
    std::size_t most = 0;
    for (std::size_t j = 0; j + 1 < offsets.size(); ++j) most = std::max(most, offsets[j + 1] - offsets[j]);
    return most;
  }
};

// The index as the hot loops read it: raw pointers, taken once per pass. The
// entries of variable j are offsets[j] to offsets[j + 1] - 1; the look-ahead
// of a pass runs on into the next variables, up to `triplets`.
struct IndexView {
  const std::size_t* offsets;
  const int* cases;
  const double* values;
  std::size_t triplets;
  explicit IndexView(const VariableIndex& index)
      : offsets(index.offsets.data()),
        cases(index.cases.data()),
        values(index.values.data()),
        triplets(index.triplets()) {}
};

using WeightVector = std::vector<double>;

// Power sums P_s(d, f, i) of the fitted orders (orders above the third are
// never read, so they are not stored). The d + 1 sums of one (d, f, i) are
// adjacent, and the cases of one (d, f) form one block.
struct PowerSumCache {
  int cases = 0;
  std::size_t orderStart[kFittedOrders] = {0, 0, 0};
  std::vector<double> sums;
  // Position of P_1(d, f, i); P_s is s - 1 entries further on.
  std::size_t at(int d, int f, int i) const {
    return orderStart[d] +
           (static_cast<std::size_t>(f) * static_cast<std::size_t>(cases) + static_cast<std::size_t>(i)) *
               static_cast<std::size_t>(d + 1);
  }
};

// Called between blocks of long passes, so that a caller can stop the work
// there (by throwing); an empty one does nothing.
using Poll = std::function<void()>;
// Rows of mX between two polls of the passes over the rows.
constexpr std::size_t kPollRows = std::size_t{1} << 20;

// core_triplets.cpp
std::string formatNumber(double x);  // as R users read numbers: 1.5, NaN, Inf
void checkTriplets(const TripletMatrix& mX, double variableLimit, const Poll& poll = Poll(),
                   const std::string& name = "mX", const std::string& limitName = "the model's number of variables");
int countCases(const TripletMatrix& mX, const Poll& poll = Poll());
CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, const Poll& poll = Poll());
VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, const Poll& poll = Poll());

// core_weights.cpp
std::int64_t factorSum(const std::vector<int>& K);
void checkWeightPositions(const std::vector<int>& K, std::int64_t V);
std::int64_t weightCount(const std::vector<int>& K, std::int64_t V);
std::int64_t weightIndex(const std::vector<int>& K, std::int64_t V, int d, int f, std::int64_t j);
bool hasNegativeEntry(const std::vector<int>& K);
[[noreturn]] void throwNegativeFactorCount();

// core_power_sums.cpp
void fillPowerSumCache(PowerSumCache& cache, const std::vector<int>& K, std::size_t V, int n,
                       const VariableIndex& index, const double* weights);
void evaluatePredictions(const PowerSumCache& cache, const std::vector<int>& K, double w0, int n, double* y);
void predictByFactor(const std::vector<int>& K, std::size_t V, int n, const VariableIndex& index, const double* weights,
                     double* y);

// train_sweep.cpp
struct SweepState {
  WeightVector& weights;
  PowerSumCache& cache;
  std::vector<double>& residuals;
  const VariableIndex& index;
  std::vector<double>& derivatives;
};
struct SweepSettings {
  int K[kFittedOrders];
  std::vector<double> lambda;
  bool intercept;
};
void updateIntercept(SweepState& state);
void runSweep(SweepState& state, const SweepSettings& settings);

// train_draws.cpp: normal deviates from a source of uniforms on [0, 1].
using UniformSource = std::function<double()>;
double drawNormal(double mean, double sd, const UniformSource& uniform);
void drawWeights(WeightVector& weights, double sd, const UniformSource& uniform);

}  // namespace veltrano

#endif
