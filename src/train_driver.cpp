// trainFM: settings, counts and index, initial draws, power sums and
// residuals, the sweeps, and the model record. Every limit is checked before
// the first random draw, so a refused call leaves R's seed as it was. The
// initial weights are drawn from R's uniform generator, which the call frame
// has loaded.
#include "r_drivers.h"
#include "r_settings.h"

#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

constexpr std::size_t kPaddedOrders = 10;

void checkTargets(const std::vector<double>& vY, int n) {
  if (vY.size() < static_cast<std::size_t>(n)) {
    throw std::invalid_argument("vY has " + std::to_string(vY.size()) + " entries, but the data have " +
                                std::to_string(n) + " cases (1 + the largest case number)");
  }
}

void checkLambda(const std::vector<double>& vLambda, const std::vector<int>& K) {
  for (int d = 0; d < kFittedOrders; ++d) {
    if (K[d] > 0 && vLambda.size() <= static_cast<std::size_t>(d)) {
      throw std::invalid_argument("vLambda has " + std::to_string(vLambda.size()) + " entries, but order " +
                                  std::to_string(d + 1) + " has factors and needs entry " + std::to_string(d + 1));
    }
  }
}

Rcpp::List buildRecord(const WeightVector& weights, const std::vector<int>& factors, int V, int n, double minTarget,
                       double maxTarget) {
  return Rcpp::List(guardR([&] {
    Rcpp::List record = Rcpp::List::create(Rcpp::Named("weights") = Rcpp::NumericVector(weights.begin(), weights.end()),
                                           Rcpp::Named("factors") = Rcpp::IntegerVector(factors.begin(), factors.end()),
                                           Rcpp::Named("variables") = Rcpp::IntegerVector::create(V),
                                           Rcpp::Named("traincases") = Rcpp::IntegerVector::create(n),
                                           Rcpp::Named("min.target") = Rcpp::NumericVector::create(minTarget),
                                           Rcpp::Named("max.target") = Rcpp::NumericVector::create(maxTarget));
    record.attr("class") = "FMmodel";
    return SEXP(record);
  }));
}

// The factor counts without their trailing zeros; the first entry stays.
std::vector<int> trimmed(std::vector<int> K) {
  std::size_t last = K.size() - 1;
  while (last > 0 && K[last] == 0) --last;
  K.resize(last + 1);
  return K;
}

void targetBounds(const std::vector<double>& vY, double& minTarget, double& maxTarget) {
  minTarget = vY[0];
  maxTarget = vY[0];
  for (std::size_t c = 1; c < vY.size(); ++c) {
    if (vY[c] < minTarget) minTarget = vY[c];
    if (vY[c] > maxTarget) maxTarget = vY[c];
  }
}

// R's interrupt check, on R's thread, at most every tenth of a second.
std::function<void()> interruptCheck() {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [last] {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < std::chrono::milliseconds(100)) return;
    *last = now;
    Rcpp::checkUserInterrupt();
  };
}

// The fit on several threads, with the results of one: the draws on R's
// thread while workers build the index with the sweep's schedule and the
// data by case, then the fill and first evaluation by cases, and the sweeps
// by runs of variables that share no case.
Rcpp::List trainThreaded(const TripletMatrix& data, std::vector<int>& K, int n, int V, const std::vector<double>& vY,
                         double dStdev, int iIter, bool bIntercept, const std::vector<double>& vLambda, int threads) {
  ThreadPool pool(threads);
  VariableIndex index;
  WeightVector weights(static_cast<std::size_t>(weightCount(K, V)), 0.0);
  CaseView byCase;
  auto draw = [&] { drawWeights(weights, dStdev, [] { return Rf_runif(0.0, 1.0); }); };
  SweepSchedule schedule;
  auto build = [&](std::size_t item, int) {
    if (item == 0) {
      index = buildVariableIndex(data, static_cast<std::size_t>(V));
      if (iIter > 0) schedule = buildSweepSchedule(index, n, threads, defaultScheduleLimits());
    }
    if (item == 1) byCase = sortRowsByCase(data, n);
  };
  pool.parallelForWhile(2, build, draw);
  pool.setCheckpoint(interruptCheck());
  finishCaseView(byCase, std::vector<int>(static_cast<std::size_t>(V), -1), pool);
  double minTarget, maxTarget;
  targetBounds(vY, minTarget, maxTarget);

  PowerSumCache cache;
  std::vector<double> residuals(static_cast<std::size_t>(n));
  fillAndEvaluateByCase(cache, K, static_cast<std::size_t>(V), byCase, weights.data(), vY.data(), residuals.data(), pool);
  byCase = CaseView();

  const bool derivatives = K[1] > 0 || K[2] > 0;
  std::vector<double> buffer(derivatives ? index.longest() : 0, 0.0);
  SweepScratch scratch = makeSweepScratch(schedule, threads, derivatives);
  SweepSettings sweep{{K[0], K[1], K[2]}, vLambda, bIntercept};
  SweepState state{weights, cache, residuals, index, buffer};
  for (int it = 0; it < iIter; ++it) {
    runSweepThreaded(state, sweep, schedule, scratch, pool);
    Rcpp::checkUserInterrupt();
  }
  return buildRecord(weights, trimmed(K), V, n, minTarget, maxTarget);
}

}  // namespace

Rcpp::List trainFM(Rcpp::List settings) {
  const int iIter = readInt(settings, "iIter");
  const double dStdev = readDouble(settings, "dStdev");
  std::vector<int> K = readIntVector(settings, "vK");
  const bool bIntercept = readFlag(settings, "bIntercept");
  const std::vector<double> vLambda = readDoubleVector(settings, "vLambda");
  Rcpp::NumericMatrix mX = readMatrix(settings, "mX");
  const std::vector<double> vY = readDoubleVector(settings, "vY");
  const int threads = readThreads(settings);

  if (K.size() < kPaddedOrders) K.resize(kPaddedOrders, 0);
  const TripletMatrix data = tripletView(mX);
  // A negative factor count is refused here, before the data are looked at; in
  // prediction it fails after the index is built (predictFM). The power-sum
  // cache keeps its own guard for callers of the core.
  if (hasNegativeEntry(K)) throwNegativeFactorCount();

  checkTriplets(data, std::numeric_limits<double>::infinity());
  const CaseVariableCounts counts = countCasesAndVariables(data);
  const int n = counts.cases;
  const int V = counts.variables;
  checkTargets(vY, n);
  checkLambda(vLambda, K);
  checkWeightPositions(K, V);

  if (threads > 1) return trainThreaded(data, K, n, V, vY, dStdev, iIter, bIntercept, vLambda, threads);

  const VariableIndex index = buildVariableIndex(data, static_cast<std::size_t>(V));
  // The derivatives of one variable's triplets, for the updates of orders 2
  // and 3 (order 1's derivative is the value itself): sized to the longest
  // variable, not to all rows, so that set-up touches less fresh memory.
  std::vector<double> derivatives(K[1] > 0 || K[2] > 0 ? index.longest() : 0, 0.0);
  double minTarget, maxTarget;
  targetBounds(vY, minTarget, maxTarget);

  // checkWeightPositions has bounded the count below 2^31.
  WeightVector weights(static_cast<std::size_t>(weightCount(K, V)), 0.0);
  drawWeights(weights, dStdev, [] { return Rf_runif(0.0, 1.0); });

  PowerSumCache cache;
  fillPowerSumCache(cache, K, static_cast<std::size_t>(V), n, index, weights.data());
  std::vector<double> residuals(static_cast<std::size_t>(n));
  evaluatePredictions(cache, K, weights[0], n, residuals.data());
  for (int c = 0; c < n; ++c) residuals[c] = residuals[c] - vY[c];

  SweepSettings sweep{{K[0], K[1], K[2]}, vLambda, bIntercept};
  SweepState state{weights, cache, residuals, index, derivatives};
  for (int it = 0; it < iIter; ++it) {
    runSweep(state, sweep);
    // A long fit can be stopped between sweeps; the call frame then releases
    // everything and writes R's seed back.
    Rcpp::checkUserInterrupt();
  }

  return buildRecord(weights, trimmed(K), V, n, minTarget, maxTarget);
}

}  // namespace veltrano
