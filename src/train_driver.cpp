// trainFM: settings, counts and index, initial draws, power sums and
// residuals, the sweeps, and the model record. Every limit is checked before
// the first random draw, so a refused call leaves R's seed as it was. The
// initial weights are drawn from R's uniform generator, which the call frame
// has loaded. With the optional flag bFitStats, the record also carries the
// training RMSE, taken from the residuals the last sweep left.
#include "r_drivers.h"
#include "r_settings.h"

#include <limits>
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

// The root mean squared error of the fitted values over the n cases, with
// the fitted values clamped to the target range as prediction clamps them,
// and unclamped. A residual is fitted value minus target, so the unclamped
// error of case c is residuals[c] itself; a fitted value (residual + target)
// beyond a bound is replaced by that bound, whose error is bound - target.
struct FitStats {
  double rmse;
  double rmseUnclamped;
};

FitStats fitStats(const std::vector<double>& residuals, const std::vector<double>& vY, double minTarget,
                  double maxTarget) {
  const std::size_t n = residuals.size();
  double clamped = 0.0;
  double unclamped = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double e = residuals[c];
    unclamped = unclamped + e * e;
    const double fitted = e + vY[c];
    double d = e;
    if (fitted > maxTarget) {
      d = maxTarget - vY[c];
    } else if (minTarget > fitted) {
      d = minTarget - vY[c];
    }
    clamped = clamped + d * d;
  }
  const double cases = static_cast<double>(n);
  return {std::sqrt(clamped / cases), std::sqrt(unclamped / cases)};
}

Rcpp::List buildRecord(const WeightVector& weights, const std::vector<int>& factors, int V, int n, double minTarget,
                       double maxTarget, const FitStats* stats) {
  return Rcpp::List(guardR([&] {
    Rcpp::List record = Rcpp::List::create(Rcpp::Named("weights") = Rcpp::NumericVector(weights.begin(), weights.end()),
                                           Rcpp::Named("factors") = Rcpp::IntegerVector(factors.begin(), factors.end()),
                                           Rcpp::Named("variables") = Rcpp::IntegerVector::create(V),
                                           Rcpp::Named("traincases") = Rcpp::IntegerVector::create(n),
                                           Rcpp::Named("min.target") = Rcpp::NumericVector::create(minTarget),
                                           Rcpp::Named("max.target") = Rcpp::NumericVector::create(maxTarget));
    if (stats != nullptr) {
      record.push_back(Rcpp::NumericVector::create(stats->rmse), "rmse");
      record.push_back(Rcpp::NumericVector::create(stats->rmseUnclamped), "rmse.unclamped");
    }
    record.attr("class") = "FMmodel";
    return SEXP(record);
  }));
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
  const bool bFitStats = hasSetting(settings, "bFitStats") && readFlag(settings, "bFitStats");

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

  const VariableIndex index = buildVariableIndex(data, static_cast<std::size_t>(V));
  // The derivatives of one variable's triplets, for the updates of orders 2
  // and 3 (order 1's derivative is the value itself): sized to the longest
  // variable, not to all rows, so that set-up touches less fresh memory.
  std::vector<double> derivatives(K[1] > 0 || K[2] > 0 ? index.longest() : 0, 0.0);
  double minTarget = vY[0];
  double maxTarget = vY[0];
  for (std::size_t c = 1; c < vY.size(); ++c) {
    if (vY[c] < minTarget) minTarget = vY[c];
    if (vY[c] > maxTarget) maxTarget = vY[c];
  }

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

  std::size_t last = K.size() - 1;
  while (last > 0 && K[last] == 0) --last;
  K.resize(last + 1);
  if (!bFitStats) return buildRecord(weights, K, V, n, minTarget, maxTarget, nullptr);
  const FitStats stats = fitStats(residuals, vY, minTarget, maxTarget);
  return buildRecord(weights, K, V, n, minTarget, maxTarget, &stats);
}

}  // namespace veltrano
