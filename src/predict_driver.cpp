// predictFM: the model's value for every case of new data, optionally clamped
// to the range of the training targets.
#include "r_drivers.h"
#include "r_settings.h"

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

// variables bounds the index and the weight walk, so it must be a whole number
// of at least 0.
void checkVariables(double variables) {
  if (!(variables >= 0.0) || std::isinf(variables) || std::trunc(variables) != variables) {
    throw std::invalid_argument("variables must be a whole number of at least 0, not " + formatNumber(variables));
  }
  // No index can hold that many lists: fail as its allocation would, before a
  // conversion to a size could overflow.
  if (variables >= static_cast<double>(std::vector<std::size_t>().max_size())) throw std::bad_alloc();
}

void checkWeights(const std::vector<int>& K, double variables, std::size_t available) {
  // checkVariables has bounded variables below a vector's maximum size.
  const std::int64_t V = static_cast<std::int64_t>(variables);
  checkWeightPositions(K, V);
  const std::int64_t needed = weightCount(K, V);
  if (static_cast<std::int64_t>(available) < needed) {
    throw std::invalid_argument("weights has " + std::to_string(available) + " entries, but the model needs " +
                                std::to_string(needed) + " (1 + variables x the sum of factors)");
  }
}

}  // namespace

Rcpp::NumericVector predictFM(Rcpp::List settings) {
  const PredictSettings s = readPredictSettings(settings);
  const std::vector<int>& factors = s.factors;
  const std::vector<double>& weights = s.weights;
  const double variables = s.variables;

  const TripletMatrix data = tripletView(s.mX);
  checkVariables(variables);
  const Poll poll = interruptPoll();
  // A thread per kThreadGrain of the work (the passes over the rows, the sort
  // by case and the sums), at most iThreads (all of them with bExactThreads);
  // with lColumns, its view on those the columns' rows are worth.
  auto threadsWorth = [&](std::size_t entries) {
    return s.exactThreads ? s.threads : threadsForWork(entries * (1 + touchesPerTriplet(factors)), s.threads);
  };
  std::optional<ThreadPool> threads;
  if (!s.columnar) startCallPool(threads, threadsWorth(static_cast<std::size_t>(data.rows)), s.exactThreads);
  if (s.columnar) {
    checkTriplets(data, variables, poll);
  } else {
    checkTriplets(data, variables, *threads);
  }
  // A negative factor count cannot shape the power sums: it fails after the
  // index is built and before the result is allocated (the weight count means
  // nothing for such a list). trainFM refuses one before reading the data.
  const bool negativeFactors = hasNegativeEntry(factors);
  if (!negativeFactors) checkWeights(factors, variables, weights.size());

  // Prediction walks the data by case. Its table of one entry per variable
  // is made where the index by variable used to be, so that a huge
  // variables fails there as that index's allocation did, before a negative
  // factor count and before the result.
  // lColumns: the readers have checked its lengths against iCases
  if (s.columnar) checkColumnLimit(s.columns, variables);
  const int counted = s.columnar ? s.columns.cases : countCases(data, *threads);
  const int n = s.cases > 0 && !s.columnar ? givenCases(s.cases, counted) : counted;
  std::vector<int> rowOf(static_cast<std::size_t>(variables), -1);
  if (negativeFactors) throwNegativeFactorCount();
  checkInterrupt();

  Rcpp::NumericVector result(guardR([n] { return Rf_allocVector(REALSXP, n); }));
  double* y = REAL(result);
  CaseView byCase;
  if (s.columnar) {
    // The view on the threads the columns' rows are worth (a bound on their
    // entries), the rest on those the entries are worth.
    const int bound = threadsWorth(columnRows(s.columns));
    startCallPool(threads, bound, s.exactThreads);
    byCase = sortColumnsByCase(s.columns, n, *threads);
    const int worth = threadsWorth(byCase.entries());
    if (worth != bound) startCallPool(threads, worth, s.exactThreads);
    finishCaseView(byCase, std::move(rowOf), *threads);
  } else {
    byCase = caseViewOf(data, n, std::move(rowOf), *threads);
  }
  ThreadPool& pool = *threads;
  predictByCase(factors, static_cast<std::size_t>(variables), byCase, weights.data(), y, pool);
  if (s.truncate) {
    for (int i = 0; i < n; ++i) {
      if (y[i] > s.maxTarget) y[i] = s.maxTarget;
      if (s.minTarget > y[i]) y[i] = s.minTarget;
    }
  }
  return result;
}

}  // namespace veltrano
