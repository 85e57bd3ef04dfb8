// trainFM: settings, counts and index, initial draws, power sums and
// residuals, the sweeps, and the model record. Every limit is checked before
// the first random draw, so a refused call leaves R's seed as it was. The
// initial weights are drawn from R's uniform generator, which the call frame
// has loaded. Optional settings add a validation trace, early stopping, a
// callback between sweeps and starting weights; none of them changes a sweep.
// sLoss "logistic" fits 0/1 targets by the log-loss, and case weights count
// each case as that many copies of itself. With bFitStats, the record also
// carries the training score and the fitted values, taken from the residuals
// the last sweep left.
#include "r_drivers.h"
#include "r_settings.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

constexpr std::size_t kPaddedOrders = 10;
// Uniforms between two checks for an interrupt while the weights are drawn.
constexpr std::uint64_t kPollUniforms = std::uint64_t{1} << 20;

// R's uniform on (0, 1), as Rf_runif(0, 1) gives it: unif_rand() until it
// lies strictly inside (0, 1); 0 + (1 - 0) x u is u itself, bit for bit.
// Rf_runif retries without end when a user-supplied generator keeps giving
// 0; here the retries, like the draws, let an interrupt through.
class RUniform {
 public:
  double operator()() {
    for (;;) {
      const double u = unif_rand();
      if (++drawn_ % kPollUniforms == 0) checkInterrupt();
      if (u > 0.0 && u < 1.0) return u;
    }
  }

 private:
  std::uint64_t drawn_ = 0;
};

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

// The optional settings of a fit, in reading order. Absent, each leaves the
// fit as without it.
struct FitControl {
  bool validated = false;
  Rcpp::RObject validMatrix;  // mValidX, numbered like mX's variables
  std::vector<double> validTargets;
  int patience = 0;  // 0: no early stopping
  Rcpp::RObject callback;
  bool warmStart = false;
  std::vector<double> startWeights;
  Loss loss = Loss::kSquared;
  bool weighted = false;
  std::vector<double> caseWeights;
  bool validWeighted = false;
  std::vector<double> validCaseWeights;
  bool reportThreads = false;  // iThreads given: the record carries threads.used
  bool exactThreads = false;   // bExactThreads: every phase on iThreads threads, none chosen
};

// sLoss: "squared" or "logistic".
Loss readLoss(const Rcpp::List& settings) {
  SEXP x = lookupSetting(settings, "sLoss");
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument("sLoss must be a single string, \"squared\" or \"logistic\"");
  }
  SEXP name = STRING_ELT(x, 0);
  const std::string expected = "sLoss must be \"squared\" or \"logistic\", not ";
  if (name == NA_STRING) throw std::invalid_argument(expected + "NA");
  const std::string value = Rf_translateCharUTF8(name);
  if (value == "squared") return Loss::kSquared;
  if (value == "logistic") return Loss::kLogistic;
  throw std::invalid_argument(expected + "\"" + value + "\"");
}

FitControl readFitControl(const Rcpp::List& settings) {
  FitControl control;
  const bool hasMatrix = hasSetting(settings, "mValidX");
  if (hasMatrix) control.validMatrix = readMatrix(settings, "mValidX");
  const bool hasTargets = hasSetting(settings, "vValidY");
  if (hasTargets) control.validTargets = readDoubleVector(settings, "vValidY");
  if (hasMatrix != hasTargets) {
    throw std::invalid_argument(hasMatrix ? "mValidX is given without vValidY: validation data need both"
                                          : "vValidY is given without mValidX: validation data need both");
  }
  control.validated = hasMatrix;
  if (hasSetting(settings, "iPatience")) {
    const double patience = readDouble(settings, "iPatience");
    if (!(patience >= 1.0) || patience > static_cast<double>(kMaxCount) || std::trunc(patience) != patience) {
      throw std::invalid_argument("iPatience must be a whole number from 1 to 2147483647, not " +
                                  formatNumber(patience));
    }
    if (!control.validated) {
      throw std::invalid_argument("iPatience needs validation data (mValidX and vValidY) to stop on");
    }
    control.patience = static_cast<int>(patience);
  }
  if (hasSetting(settings, "fCallback")) control.callback = readFunction(settings, "fCallback");
  control.warmStart = hasSetting(settings, "vStartWeights");
  if (control.warmStart) control.startWeights = readDoubleVector(settings, "vStartWeights");
  if (hasSetting(settings, "sLoss")) control.loss = readLoss(settings);
  control.weighted = hasSetting(settings, "vCaseWeights");
  if (control.weighted) control.caseWeights = readDoubleVector(settings, "vCaseWeights");
  control.validWeighted = hasSetting(settings, "vValidCaseWeights");
  if (control.validWeighted) {
    control.validCaseWeights = readDoubleVector(settings, "vValidCaseWeights");
    if (!control.validated) {
      throw std::invalid_argument("vValidCaseWeights needs validation data (mValidX and vValidY) to weigh");
    }
  }
  control.reportThreads = hasSetting(settings, "iThreads");
  control.exactThreads = hasSetting(settings, "bExactThreads") && readFlag(settings, "bExactThreads");
  return control;
}

// A value in a message: NA as R shows it, else as formatNumber writes it.
std::string formatValue(double x) { return R_IsNA(x) ? "NA" : formatNumber(x); }

// The logistic loss takes targets of 0 or 1, in each of the first n entries.
void checkBinaryTargets(const std::vector<double>& y, std::size_t n, const char* name) {
  for (std::size_t c = 0; c < n; ++c) {
    if (y[c] != 0.0 && y[c] != 1.0) {
      throw std::invalid_argument(std::string(name) + " entry " + std::to_string(c + 1) + " is " +
                                  formatValue(y[c]) + ": the logistic loss needs targets of 0 or 1");
    }
  }
}

// One finite weight of 0 or more per case, not all 0.
void checkCaseWeights(const std::vector<double>& a, int cases, const char* name, const char* data) {
  if (a.size() != static_cast<std::size_t>(cases)) {
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(a.size()) + " entries, but the " + data +
                                " have " + std::to_string(cases) + " cases (1 + the largest case number)");
  }
  bool counts = false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (!(std::isfinite(a[c]) && a[c] >= 0.0)) {
      throw std::invalid_argument(std::string(name) + " entry " + std::to_string(c + 1) + " is " +
                                  formatValue(a[c]) + "; case weights must be finite and 0 or more");
    }
    counts = counts || a[c] > 0.0;
  }
  if (!counts) throw std::invalid_argument(std::string(name) + " are all 0: at least one case must count");
}

// Validation variables must have weights: a number at or above the training
// data's is refused, as prediction refuses it, rather than dropped unseen.
void checkValidation(const FitControl& control, const TripletMatrix& validData, int V) {
  checkTriplets(validData, static_cast<double>(V), interruptPoll(), "mValidX",
                "the training data's number of variables");
  const int cases = countCases(validData);
  if (control.validTargets.size() != static_cast<std::size_t>(cases)) {
    throw std::invalid_argument("vValidY has " + std::to_string(control.validTargets.size()) +
                                " entries, but the validation data have " + std::to_string(cases) +
                                " cases (1 + the largest case number)");
  }
}

void checkStartWeights(const std::vector<double>& start, const std::vector<int>& K, int V) {
  const std::int64_t needed = weightCount(K, V);
  if (static_cast<std::int64_t>(start.size()) != needed) {
    throw std::invalid_argument("vStartWeights has " + std::to_string(start.size()) + " entries, but the model has " +
                                std::to_string(needed) + " weights (1 + variables x the sum of factors)");
  }
  for (std::size_t p = 0; p < start.size(); ++p) {
    if (!std::isfinite(start[p])) {
      throw std::invalid_argument("vStartWeights entry " + std::to_string(p + 1) + " is " + formatNumber(start[p]) +
                                  "; starting weights must be finite");
    }
  }
}

// sqrt(sum of r[i]^2 / n), summed in case order.
double rootMeanSquare(const std::vector<double>& r) {
  double sum = 0.0;
  for (const double x : r) sum = sum + x * x;
  return std::sqrt(sum / static_cast<double>(r.size()));
}

// sqrt(sum of a[i] r[i]^2 / sum of a[i]), both summed in case order; the
// unweighted one without case weights.
double rootMeanSquare(const std::vector<double>& r, const std::vector<double>* a) {
  if (a == nullptr) return rootMeanSquare(r);
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    sum = sum + (*a)[i] * (r[i] * r[i]);
    total = total + (*a)[i];
  }
  return std::sqrt(sum / total);
}

// The (weighted) mean log-loss of the cases with linear predictors eta and
// targets y (0 or 1), summed in case order.
double meanLogLoss(const std::vector<double>& eta, const std::vector<double>& y, const std::vector<double>* a) {
  double sum = 0.0;
  if (a == nullptr) {
    for (std::size_t i = 0; i < eta.size(); ++i) sum = sum + logLoss(eta[i], y[i]);
    return sum / static_cast<double>(eta.size());
  }
  double total = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    sum = sum + (*a)[i] * logLoss(eta[i], y[i]);
    total = total + (*a)[i];
  }
  return sum / total;
}

// The (weighted) area under the ROC curve: the chance that a case of target 1
// scores above one of target 0, ties counting one half, each pair weighted by
// the product of its case weights. NaN when a class has no weight or a score
// is NaN. The cases are taken by ascending score; within a tie, the weight of
// the class-1 cases meets all class-0 weight below plus half of the tie's.
double areaUnderCurve(const std::vector<double>& score, const std::vector<double>& y, const std::vector<double>* a) {
  const std::size_t n = score.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(score[i])) return std::numeric_limits<double>::quiet_NaN();
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return score[i] < score[j]; });
  double area = 0.0;
  double below = 0.0;  // class-0 weight of lower scores
  double positive = 0.0;
  for (std::size_t p = 0; p < n;) {
    double tiePositive = 0.0;
    double tieNegative = 0.0;
    const double value = score[order[p]];
    for (; p < n && score[order[p]] == value; ++p) {
      const std::size_t i = order[p];
      const double weight = a == nullptr ? 1.0 : (*a)[i];
      if (y[i] == 1.0) {
        tiePositive = tiePositive + weight;
      } else {
        tieNegative = tieNegative + weight;
      }
    }
    area = area + tiePositive * (below + tieNegative * 0.5);
    below = below + tieNegative;
    positive = positive + tiePositive;
  }
  if (!(positive > 0.0 && below > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return area / (positive * below);
}

// The validation score after a sweep, from an index built once per fit.
// Squared: the (weighted) RMSE of the predictions that predict() with
// truncate = TRUE gives for the weights as they stand (clamped to the
// training target range, since that is what users score). Logistic: the
// (weighted) mean log-loss of the linear predictors, and their AUC.
class ValidationScore {
 public:
  ValidationScore(const TripletMatrix& data, int V, const std::vector<double>& targets, double minTarget,
                  double maxTarget, Loss loss, const std::vector<double>* caseWeights)
      : index_(buildVariableIndex(data, static_cast<std::size_t>(V))),
        targets_(targets),
        errors_(targets.size()),
        minTarget_(minTarget),
        maxTarget_(maxTarget),
        loss_(loss),
        caseWeights_(caseWeights) {}

  double operator()(const std::vector<int>& K, const WeightVector& weights) {
    const int n = static_cast<int>(targets_.size());
    predictByFactor(K, index_.variables(), n, index_, weights.data(), errors_.data());
    if (loss_ == Loss::kLogistic) {
      auc_ = areaUnderCurve(errors_, targets_, caseWeights_);
      return meanLogLoss(errors_, targets_, caseWeights_);
    }
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      double y = errors_[i];
      if (y > maxTarget_) y = maxTarget_;
      if (minTarget_ > y) y = minTarget_;
      errors_[i] = y - targets_[i];
    }
    return rootMeanSquare(errors_, caseWeights_);
  }
  // The AUC of the last logistic score.
  double auc() const { return auc_; }

 private:
  VariableIndex index_;
  const std::vector<double>& targets_;
  std::vector<double> errors_;
  double minTarget_;
  double maxTarget_;
  Loss loss_;
  const std::vector<double>* caseWeights_;
  double auc_ = NA_REAL;
};

// The scores after each sweep. The training score is that of the residuals
// (or linear predictors) as the sweep leaves them (fitted values unclamped);
// the validation scores are NA without validation data.
struct Trace {
  std::vector<int> sweeps;
  std::vector<double> train;
  std::vector<double> valid;
  std::vector<double> auc;  // logistic only
};

// Calls the user's function with (sweep, train score, validation score) on R's
// thread; an R error or interrupt in it unwinds this call through the frame.
// R's seed is written out before and read back after, so that random numbers
// drawn in the callback continue from the fit's draws. TRUE when the function
// returned a single FALSE, which stops the fit.
bool callbackStops(SEXP callback, int sweep, double train, double valid) {
  bool stops = false;
  guardR([&] {
    SEXP sweepValue = PROTECT(Rf_ScalarInteger(sweep));
    SEXP trainValue = PROTECT(Rf_ScalarReal(train));
    SEXP validValue = PROTECT(Rf_ScalarReal(valid));
    SEXP call = PROTECT(Rf_lang4(callback, sweepValue, trainValue, validValue));
    PutRNGstate();
    SEXP value = PROTECT(Rf_eval(call, R_GlobalEnv));
    GetRNGstate();
    stops = TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 && LOGICAL(value)[0] == FALSE;
    UNPROTECT(5);
    return R_NilValue;
  });
  return stops;
}


// The fitted values of the n cases, clamped to the target range as
// prediction clamps them, and the root mean squared error of the clamped and
// the unclamped ones. A residual is fitted value minus target, so the
// unclamped error of case c is residuals[c] itself; a fitted value (residual
// + target) beyond a bound is replaced by that bound, whose error is
// bound - target. The fitted values come from the residuals the fit keeps,
// so they may differ from a prediction of the same cases in the last bits.
// With case weights, each squared error counts a times and the sums are
// divided by the sum of the weights.
struct FitStats {
  double rmse;
  double rmseUnclamped;
  std::vector<double> fitted;
};

FitStats fitStats(const std::vector<double>& residuals, const std::vector<double>& vY, double minTarget,
                  double maxTarget, const std::vector<double>* a) {
  const std::size_t n = residuals.size();
  double clamped = 0.0;
  double unclamped = 0.0;
  double total = 0.0;
  std::vector<double> values(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double e = residuals[c];
    if (a == nullptr) {
      unclamped = unclamped + e * e;
    } else {
      unclamped = unclamped + (*a)[c] * (e * e);
      total = total + (*a)[c];
    }
    double fitted = e + vY[c];
    double d = e;
    if (fitted > maxTarget) {
      fitted = maxTarget;
      d = maxTarget - vY[c];
    } else if (minTarget > fitted) {
      fitted = minTarget;
      d = minTarget - vY[c];
    }
    values[c] = fitted;
    if (a == nullptr) {
      clamped = clamped + d * d;
    } else {
      clamped = clamped + (*a)[c] * (d * d);
    }
  }
  const double cases = a == nullptr ? static_cast<double>(n) : total;
  return {std::sqrt(clamped / cases), std::sqrt(unclamped / cases), std::move(values)};
}

// A logistic fit's statistics: the (weighted) training log-loss, and the
// linear predictor of each case as fitted value (rmseUnclamped unused).
FitStats logisticFitStats(const std::vector<double>& eta, const std::vector<double>& vY,
                          const std::vector<double>* a) {
  return {meanLogLoss(eta, vY, a), 0.0, eta};
}

// With iThreads, the record says how many threads the set-up and the sweeps
// used (the fit chooses them from its work, at most iThreads).
struct ThreadsUsed {
  int setup;
  int sweeps;
};

// The six elements of every record; a monitored fit adds trace (sweep, train.rmse,
// valid.rmse; its attribute truncate says the validation predictions were
// clamped), early stopping adds best.sweep, and bFitStats rmse,
// rmse.unclamped and fitted, and iThreads threads.used. A logistic fit's trace holds sweep,
// train.logloss, valid.logloss and valid.auc (truncate FALSE: linear
// predictors are never clamped), and its statistics logloss and fitted.
Rcpp::List buildRecord(const WeightVector& weights, const std::vector<int>& factors, int V, int n, double minTarget,
                       double maxTarget, const Trace* trace, int bestSweep, const FitStats* stats, Loss loss,
                       const ThreadsUsed* threadsUsed) {
  const bool logistic = loss == Loss::kLogistic;
  return Rcpp::List(guardR([&] {
    Rcpp::List record = Rcpp::List::create(Rcpp::Named("weights") = Rcpp::NumericVector(weights.begin(), weights.end()),
                                           Rcpp::Named("factors") = Rcpp::IntegerVector(factors.begin(), factors.end()),
                                           Rcpp::Named("variables") = Rcpp::IntegerVector::create(V),
                                           Rcpp::Named("traincases") = Rcpp::IntegerVector::create(n),
                                           Rcpp::Named("min.target") = Rcpp::NumericVector::create(minTarget),
                                           Rcpp::Named("max.target") = Rcpp::NumericVector::create(maxTarget));
    if (trace != nullptr && logistic) {
      Rcpp::List scores = Rcpp::List::create(
          Rcpp::Named("sweep") = Rcpp::IntegerVector(trace->sweeps.begin(), trace->sweeps.end()),
          Rcpp::Named("train.logloss") = Rcpp::NumericVector(trace->train.begin(), trace->train.end()),
          Rcpp::Named("valid.logloss") = Rcpp::NumericVector(trace->valid.begin(), trace->valid.end()),
          Rcpp::Named("valid.auc") = Rcpp::NumericVector(trace->auc.begin(), trace->auc.end()));
      scores.attr("truncate") = false;
      record.push_back(scores, "trace");
    } else if (trace != nullptr) {
      Rcpp::List scores =
          Rcpp::List::create(Rcpp::Named("sweep") = Rcpp::IntegerVector(trace->sweeps.begin(), trace->sweeps.end()),
                             Rcpp::Named("train.rmse") = Rcpp::NumericVector(trace->train.begin(), trace->train.end()),
                             Rcpp::Named("valid.rmse") = Rcpp::NumericVector(trace->valid.begin(), trace->valid.end()));
      scores.attr("truncate") = true;
      record.push_back(scores, "trace");
    }
    if (bestSweep >= 0) record.push_back(Rcpp::IntegerVector::create(bestSweep), "best.sweep");
    if (stats != nullptr && logistic) {
      record.push_back(Rcpp::NumericVector::create(stats->rmse), "logloss");
      record.push_back(Rcpp::NumericVector(stats->fitted.begin(), stats->fitted.end()), "fitted");
    } else if (stats != nullptr) {
      record.push_back(Rcpp::NumericVector::create(stats->rmse), "rmse");
      record.push_back(Rcpp::NumericVector::create(stats->rmseUnclamped), "rmse.unclamped");
      record.push_back(Rcpp::NumericVector(stats->fitted.begin(), stats->fitted.end()), "fitted");
    }
    if (threadsUsed != nullptr) {
      Rcpp::IntegerVector used = Rcpp::IntegerVector::create(Rcpp::Named("setup") = threadsUsed->setup,
                                                             Rcpp::Named("sweeps") = threadsUsed->sweeps);
      record.push_back(used, "threads.used");
    }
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

// The sweeps, with the optional monitoring, early stopping and callback, and
// the record. sweepOnce runs one sweep on the fit's state (weights and
// residuals among it).
template <typename Sweep, typename Used>
Rcpp::List finishFit(WeightVector& weights, std::vector<int>& K, int V, int n, double minTarget, double maxTarget,
                     const std::vector<double>& vY, int iIter, bool bFitStats, const FitControl& control,
                     const TripletMatrix& validData, std::vector<double>& residuals, Sweep sweepOnce,
                     Used threadsUsed) {
  const std::vector<double>* caseWeights = control.weighted ? &control.caseWeights : nullptr;
  const bool logistic = control.loss == Loss::kLogistic;
  std::optional<ValidationScore> validation;
  if (control.validated) {
    validation.emplace(validData, V, control.validTargets, minTarget, maxTarget, control.loss,
                       control.validWeighted ? &control.validCaseWeights : nullptr);
  }
  const bool hasCallback = control.callback != R_NilValue;
  const bool monitored = control.validated || hasCallback;
  Trace trace;
  // Early stopping keeps the weights after the best sweep so far: the first
  // sweep, then every sweep whose validation score is lower (or a number
  // where the best was NaN).
  int bestSweep = 0;
  double bestScore = 0.0;
  WeightVector bestWeights;
  // The fit statistics of an early-stopped fit are those of its best sweep.
  std::vector<double> bestResiduals;
  for (int it = 0; it < iIter; ++it) {
    sweepOnce();
    // A long fit can be stopped between sweeps; the call frame then releases
    // everything and writes R's seed back.
    Rcpp::checkUserInterrupt();
    if (!monitored) continue;
    const int done = it + 1;
    const double trainScore =
        logistic ? meanLogLoss(residuals, vY, caseWeights) : rootMeanSquare(residuals, caseWeights);
    const double validScore = validation ? (*validation)(K, weights) : NA_REAL;
    trace.sweeps.push_back(done);
    trace.train.push_back(trainScore);
    trace.valid.push_back(validScore);
    if (logistic) trace.auc.push_back(validation ? validation->auc() : NA_REAL);
    if (control.patience > 0 &&
        (bestSweep == 0 || validScore < bestScore || (std::isnan(bestScore) && !std::isnan(validScore)))) {
      bestSweep = done;
      bestScore = validScore;
      bestWeights = weights;
      if (bFitStats) bestResiduals = residuals;
    }
    if (hasCallback && callbackStops(control.callback, done, trainScore, validScore)) break;
    if (control.patience > 0 && done - bestSweep >= control.patience) break;
  }
  if (bestSweep > 0) {
    weights = bestWeights;
    if (bFitStats) residuals = bestResiduals;
  }

  const std::vector<int> factors = trimmed(K);
  const Trace* monitoredTrace = monitored ? &trace : nullptr;
  const int best = control.patience > 0 ? bestSweep : -1;
  const ThreadsUsed used = threadsUsed();
  const ThreadsUsed* reported = control.reportThreads ? &used : nullptr;
  if (!bFitStats) {
    return buildRecord(weights, factors, V, n, minTarget, maxTarget, monitoredTrace, best, nullptr, control.loss,
                       reported);
  }
  const FitStats stats = logistic ? logisticFitStats(residuals, vY, caseWeights)
                                  : fitStats(residuals, vY, minTarget, maxTarget, caseWeights);
  return buildRecord(weights, factors, V, n, minTarget, maxTarget, monitoredTrace, best, &stats, control.loss,
                     reported);
}

// The initial weights: the starting weights when given (R's stream is left
// untouched), else one draw each from R's generator. The power sums are
// rebuilt from starting weights, with rounding of their own, so k sweeps
// continued by m more come close to k + m sweeps but not bit for bit.
void initialWeights(WeightVector& weights, double dStdev, const FitControl& control) {
  if (control.warmStart) {
    std::copy(control.startWeights.begin(), control.startWeights.end(), weights.begin());
  } else {
    RUniform uniform;
    drawWeights(weights, dStdev, std::ref(uniform));
  }
}

// The sweep's settings: the loss, with its targets, and the case weights.
SweepSettings sweepSettings(const std::vector<int>& K, const std::vector<double>& vLambda, bool bIntercept,
                            const std::vector<double>& vY, const FitControl& control) {
  SweepSettings sweep{{K[0], K[1], K[2]}, vLambda, bIntercept};
  sweep.loss = control.loss;
  if (control.loss == Loss::kLogistic) sweep.targets = vY.data();
  if (control.weighted) sweep.caseWeights = control.caseWeights.data();
  return sweep;
}

// The set-up on one thread: the index, the draws, the power sums by
// variable and the first evaluation (residuals: prediction minus target, or
// the prediction itself for the logistic loss). Each phase may take seconds
// on large data: an interrupt is honoured between them (and within the
// passes over the rows).
void setUpOnOneThread(const TripletMatrix& data, const std::vector<int>& K, int n, int V,
                      const std::vector<double>& vY, double dStdev, const FitControl& control, VariableIndex& index,
                      WeightVector& weights, PowerSumCache& cache, std::vector<double>& residuals) {
  const Poll poll = interruptPoll();
  index = buildVariableIndex(data, static_cast<std::size_t>(V), poll);
  initialWeights(weights, dStdev, control);
  checkInterrupt();
  fillPowerSumCache(cache, K, static_cast<std::size_t>(V), n, index, weights.data(), poll);
  checkInterrupt();
  residuals.assign(static_cast<std::size_t>(n), 0.0);
  evaluatePredictions(cache, K, weights[0], n, residuals.data(), poll);
  if (control.loss != Loss::kLogistic) {
    for (int c = 0; c < n; ++c) residuals[c] = residuals[c] - vY[c];
  }
  checkInterrupt();
}

// The fit on several threads, with the results of one: the draws on R's
// thread while workers build the index with the sweep's schedule and the
// data by case, then the fill and first evaluation by cases, and the sweeps
// by runs of variables that share no case.
Rcpp::List trainThreaded(const TripletMatrix& data, std::vector<int>& K, int n, int V, const std::vector<double>& vY,
                         double dStdev, int iIter, bool bIntercept, const std::vector<double>& vLambda, int threads,
                         bool bFitStats, const FitControl& control, const TripletMatrix& validData) {
  ThreadPool pool(threads);
  VariableIndex index;
  WeightVector weights(static_cast<std::size_t>(weightCount(K, V)), 0.0);
  SweepSchedule schedule;
  PowerSumCache cache;
  std::vector<double> residuals;
  const bool logistic = control.loss == Loss::kLogistic;
  // The set-up by case makes a view of the data by case first: two threads
  // do not win that pass back (measured: a two-thread set-up took 1.2 to 1.5
  // times one thread's on MovieLens), so they set up as one does.
  const int setupThreads = threads >= 3 || control.exactThreads ? threads : 1;
  if (setupThreads == 1) {
    setUpOnOneThread(data, K, n, V, vY, dStdev, control, index, weights, cache, residuals);
    if (iIter > 0) schedule = buildSweepSchedule(index, n, threads, defaultScheduleLimits());
    pool.setCheckpoint(interruptCheckpoint());
  } else {
    CaseView byCase;
    auto draw = [&] { initialWeights(weights, dStdev, control); };
    auto build = [&](std::size_t item, int) {
      if (item == 0) {
        index = buildVariableIndex(data, static_cast<std::size_t>(V));
        if (iIter > 0) schedule = buildSweepSchedule(index, n, threads, defaultScheduleLimits());
      }
      if (item == 1) byCase = sortRowsByCase(data, n);
    };
    pool.parallelForWhile(2, build, draw);
    pool.setCheckpoint(interruptCheckpoint());
    finishCaseView(byCase, std::vector<int>(static_cast<std::size_t>(V), -1), pool);
    residuals.assign(static_cast<std::size_t>(n), 0.0);
    // The logistic loss keeps the prediction itself: prediction - 0.0.
    const std::vector<double> zeros(logistic ? static_cast<std::size_t>(n) : 0, 0.0);
    fillAndEvaluateByCase(cache, K, static_cast<std::size_t>(V), byCase, weights.data(),
                          logistic ? zeros.data() : vY.data(), residuals.data(), pool);
  }
  double minTarget, maxTarget;
  targetBounds(vY, minTarget, maxTarget);

  const bool derivatives = K[1] > 0 || K[2] > 0;
  std::vector<double> buffer(derivatives ? index.longest() : 0, 0.0);
  SweepScratch scratch =
      makeSweepScratch(schedule, threads, derivatives, logistic && bIntercept ? static_cast<std::size_t>(n) : 0);
  const SweepSettings sweep = sweepSettings(K, vLambda, bIntercept, vY, control);
  if (!control.exactThreads) chooseSweepThreads(scratch, schedule, index, n, sweep.K, iIter);
  SweepState state{weights, cache, residuals, index, buffer};
  return finishFit(weights, K, V, n, minTarget, maxTarget, vY, iIter, bFitStats, control, validData, residuals,
                   [&] { runSweepThreaded(state, sweep, schedule, scratch, pool); },
                   [&] {
                     return ThreadsUsed{setupThreads, iIter > 0 ? sweepThreadsUsed(scratch, sweep.K, threads) : 1};
                   });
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
  const bool bFitStats = hasSetting(settings, "bFitStats") && readFlag(settings, "bFitStats");
  const FitControl control = readFitControl(settings);

  if (K.size() < kPaddedOrders) K.resize(kPaddedOrders, 0);
  const TripletMatrix data = tripletView(mX);
  // A negative factor count is refused here, before the data are looked at; in
  // prediction it fails after the index is built (predictFM). The power-sum
  // cache keeps its own guard for callers of the core.
  if (hasNegativeEntry(K)) throwNegativeFactorCount();

  const Poll poll = interruptPoll();
  checkTriplets(data, std::numeric_limits<double>::infinity(), poll);
  const CaseVariableCounts counts = countCasesAndVariables(data, poll);
  const int n = counts.cases;
  const int V = counts.variables;
  checkTargets(vY, n);
  checkLambda(vLambda, K);
  checkWeightPositions(K, V);
  const TripletMatrix validData =
      control.validated ? tripletView(Rcpp::NumericMatrix(SEXP(control.validMatrix))) : TripletMatrix{nullptr, 0, 3};
  if (control.validated) checkValidation(control, validData, V);
  if (control.warmStart) checkStartWeights(control.startWeights, K, V);
  if (control.loss == Loss::kLogistic) {
    checkBinaryTargets(vY, static_cast<std::size_t>(n), "vY");
    if (control.validated) checkBinaryTargets(control.validTargets, control.validTargets.size(), "vValidY");
  }
  if (control.weighted) checkCaseWeights(control.caseWeights, n, "vCaseWeights", "data");
  if (control.validWeighted) {
    checkCaseWeights(control.validCaseWeights, static_cast<int>(control.validTargets.size()), "vValidCaseWeights",
                     "validation data");
  }

  // Short work stays on one thread: a thread per kThreadGrain of the fill's
  // touches, at most iThreads (all of them with bExactThreads).
  const int fitThreads =
      control.exactThreads
          ? threads
          : threadsForWork(static_cast<std::size_t>(data.rows) * touchesPerTriplet(K), threads);
  if (fitThreads > 1) {
    return trainThreaded(data, K, n, V, vY, dStdev, iIter, bIntercept, vLambda, fitThreads, bFitStats, control,
                         validData);
  }

  VariableIndex index;
  // checkWeightPositions has bounded the count below 2^31.
  WeightVector weights(static_cast<std::size_t>(weightCount(K, V)), 0.0);
  PowerSumCache cache;
  std::vector<double> residuals;
  setUpOnOneThread(data, K, n, V, vY, dStdev, control, index, weights, cache, residuals);
  // The derivatives of one variable's triplets, for the updates of orders 2
  // and 3 (order 1's derivative is the value itself): sized to the longest
  // variable, not to all rows, so that set-up touches less fresh memory.
  std::vector<double> derivatives(K[1] > 0 || K[2] > 0 ? index.longest() : 0, 0.0);
  double minTarget, maxTarget;
  targetBounds(vY, minTarget, maxTarget);

  const SweepSettings sweep = sweepSettings(K, vLambda, bIntercept, vY, control);
  SweepState state{weights, cache, residuals, index, derivatives};
  return finishFit(weights, K, V, n, minTarget, maxTarget, vY, iIter, bFitStats, control, validData, residuals,
                   [&] { runSweep(state, sweep); }, [] { return ThreadsUsed{1, 1}; });
}

}  // namespace veltrano
