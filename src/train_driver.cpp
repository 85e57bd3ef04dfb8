// trainFM: the checks, one set-up and the loop of sweeps. Every limit is
// checked before the first random draw (from R's uniform generator, loaded by
// the call frame), so a refused call leaves R's seed as it was. The loss is
// chosen once; the checks, set-up and loop are instantiated with its type.
// Validation, early stopping, a callback, starting weights and the weights
// kept after chosen sweeps change no sweep;
// sPenalty "sqrt" or "weight" penalises each weight lambda x c_j once per
// update instead of lambda per entry; sMajoriser "sweep" runs a logistic
// fit's sweeps on one quadratic surrogate each.
#include "r_drivers.h"
#include "r_record.h"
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

// How the number of cases of the data came about, for messages.
constexpr const char* kCounted = "1 + the largest case number";

void checkTargets(const std::vector<double>& vY, int n, const char* counted) {
  if (vY.size() < static_cast<std::size_t>(n)) {
    throw std::invalid_argument("vY has " + std::to_string(vY.size()) + " entries, but the data have " +
                                std::to_string(n) + " cases (" + counted + ")");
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

// A value in a message: NA as R shows it, else as formatNumber writes it.
std::string formatValue(double x) { return R_IsNA(x) ? "NA" : formatNumber(x); }

// The logistic loss takes targets of 0 or 1, in each of the first n entries.
void checkBinaryTargets(const std::vector<double>& y, std::size_t n, const char* name) {
  for (std::size_t c = 0; c < n; ++c) {
    if (y[c] != 0.0 && y[c] != 1.0) {
      throw std::invalid_argument(std::string(name) + " entry " + std::to_string(c + 1) + " is " + formatValue(y[c]) +
                                  ": the logistic loss needs targets of 0 or 1");
    }
  }
}

// One finite weight of 0 or more per case, not all 0.
void checkCaseWeights(const std::vector<double>& a, int cases, const char* name, const char* data,
                      const char* counted) {
  if (a.size() != static_cast<std::size_t>(cases)) {
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(a.size()) + " entries, but the " + data +
                                " have " + std::to_string(cases) + " cases (" + counted + ")");
  }
  bool counts = false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (!(std::isfinite(a[c]) && a[c] >= 0.0)) {
      throw std::invalid_argument(std::string(name) + " entry " + std::to_string(c + 1) + " is " + formatValue(a[c]) +
                                  "; case weights must be finite and 0 or more");
    }
    counts = counts || a[c] > 0.0;
  }
  if (!counts) throw std::invalid_argument(std::string(name) + " are all 0: at least one case must count");
}

// Validation variables must have weights: a number at or above the training
// data's is refused, as prediction refuses it, rather than dropped unseen.
// With iCases, the validation data have as many cases as vValidY has entries.
void checkValidation(const TrainSettings& s, const TripletMatrix& validData, int V, bool givenCases) {
  checkTriplets(validData, static_cast<double>(V), interruptPoll(), "mValidX",
                "the training data's number of variables");
  const int cases = countCases(validData);
  if (givenCases) {
    if (s.validTargets.size() < static_cast<std::size_t>(cases)) {
      throw std::invalid_argument("vValidY has " + std::to_string(s.validTargets.size()) +
                                  " entries, but the validation data have case numbers up to " +
                                  std::to_string(cases - 1) + ": with iCases, vValidY needs at least 1 + the " +
                                  "largest case number (" + std::to_string(cases) + ")");
    }
    return;
  }
  if (s.validTargets.size() != static_cast<std::size_t>(cases)) {
    throw std::invalid_argument("vValidY has " + std::to_string(s.validTargets.size()) +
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

// What the checks fix for the rest of the fit.
struct FitShape {
  std::vector<int> K;  // vK with zeros up to ten entries
  int n;
  int V;
  TargetRange range;
  TripletMatrix data;
  TripletMatrix validData;  // no rows without validation data
  const char* counted;      // how n came about, for messages
  const ColumnData* columns = nullptr;  // lColumns: the data, in place of mX's rows
  ColumnTally tally;                    // its entries and variables
  std::size_t entries = 0;              // the data's triplets or the columns' entries
};

TargetRange targetBounds(const std::vector<double>& vY) {
  TargetRange range{vY[0], vY[0]};
  for (std::size_t c = 1; c < vY.size(); ++c) {
    if (vY[c] < range.min) range.min = vY[c];
    if (vY[c] > range.max) range.max = vY[c];
  }
  return range;
}

// The factor counts without their trailing zeros; the first entry stays.
std::vector<int> trimmed(std::vector<int> K) {
  std::size_t last = K.size() - 1;
  while (last > 0 && K[last] == 0) --last;
  K.resize(last + 1);
  return K;
}

// The call's threads: one per kThreadGrain of the fill's touches (of the
// training and the validation data, which are scored on the fit's threads),
// at most iThreads (all of them with bExactThreads). R's interrupt check runs
// on the pool, at most every tenth of a second, between its items and within
// the passes over the rows (also on a pool of one thread).
int poolThreads(const TrainSettings& s, const std::vector<int>& K, std::size_t entries) {
  const std::size_t validRows =
      s.validated ? static_cast<std::size_t>(tripletView(Rcpp::NumericMatrix(SEXP(s.validMatrix))).rows) : 0;
  const std::size_t rows = entries + validRows;
  return s.exactThreads ? s.threads : threadsForWork(rows * touchesPerTriplet(K), s.threads);
}

// Every check, in a fixed order, on the pool made here as soon as the data's
// entries are known: mX's rows, or the columns' tally. A negative factor
// count is refused before the data are looked at; in prediction it fails
// after the index is built (predictFM). The power-sum cache keeps its own
// guard for callers of the core.
template <typename L>
FitShape checkFit(const TrainSettings& s, const Poll& poll, std::optional<ThreadPool>& pool) {
  FitShape shape;
  shape.K = s.vK;
  if (shape.K.size() < kPaddedOrders) shape.K.resize(kPaddedOrders, 0);
  shape.data = tripletView(s.mX);
  if (hasNegativeEntry(shape.K)) throwNegativeFactorCount();
  if (s.columnar) {
    // mX has no rows
    checkTriplets(shape.data, std::numeric_limits<double>::infinity(), poll);
  } else {
    startCallPool(pool, poolThreads(s, shape.K, static_cast<std::size_t>(shape.data.rows)), s.exactThreads);
    checkTriplets(shape.data, std::numeric_limits<double>::infinity(), *pool);
  }
  const bool given = s.cases > 0;
  if (s.columnar) {
    // the readers have checked the columns' lengths against iCases
    shape.columns = &s.columns;
    // The tally on the threads the columns' rows are worth (a bound on their
    // entries), the rest on those the entries are worth.
    const int bound = poolThreads(s, shape.K, columnRows(s.columns));
    startCallPool(pool, bound, s.exactThreads);
    shape.tally = tallyColumns(s.columns, *pool);
    const int threads = poolThreads(s, shape.K, shape.tally.entries);
    if (threads != bound) startCallPool(pool, threads, s.exactThreads);
    shape.entries = shape.tally.entries;
    shape.n = s.columns.cases;
    shape.V = shape.tally.variables;
    shape.counted = given ? "iCases" : "the rows of the columns of lColumns";
  } else {
    const CaseVariableCounts counts = countCasesAndVariables(shape.data, *pool);
    shape.entries = static_cast<std::size_t>(shape.data.rows);
    shape.n = given ? givenCases(s.cases, counts.cases) : counts.cases;
    shape.V = counts.variables;
    shape.counted = given ? "iCases" : kCounted;
  }
  checkTargets(s.vY, shape.n, shape.counted);
  checkLambda(s.vLambda, shape.K);
  checkWeightPositions(shape.K, shape.V);
  shape.validData = s.validated ? tripletView(Rcpp::NumericMatrix(SEXP(s.validMatrix))) : TripletMatrix{nullptr, 0, 3};
  if (s.validated) checkValidation(s, shape.validData, shape.V, given);
  if (s.warmStart) checkStartWeights(s.startWeights, shape.K, shape.V);
  if (L::kBinaryTargets) {
    checkBinaryTargets(s.vY, static_cast<std::size_t>(shape.n), "vY");
    if (s.validated) checkBinaryTargets(s.validTargets, s.validTargets.size(), "vValidY");
  }
  if (s.weighted) checkCaseWeights(s.caseWeights, shape.n, "vCaseWeights", "data", shape.counted);
  if (s.validWeighted) {
    checkCaseWeights(s.validCaseWeights, static_cast<int>(s.validTargets.size()), "vValidCaseWeights",
                     "validation data", given ? "the entries of vValidY" : kCounted);
  }
  shape.range = targetBounds(s.vY);
  return shape;
}

// The working data of a fit. e holds, per case, prediction minus target or
// the linear predictor (L::kResiduals).
struct FitState {
  VariableIndex index;
  WeightVector weights;
  PowerSumCache cache;
  std::vector<double> e;
  std::vector<double> derivatives;  // one variable's, for orders 2 and 3
  SweepSchedule schedule;
  SweepScratch scratch;
  int setupThreads = 1;  // the threads the set-up ran on
};

// The initial weights: the starting weights when given (R's stream is left
// untouched), else one draw each from R's generator. The power sums are
// rebuilt from starting weights, with rounding of their own, so k sweeps
// continued by m more come close to k + m sweeps but not bit for bit.
void initialWeights(WeightVector& weights, const TrainSettings& s) {
  if (s.warmStart) {
    std::copy(s.startWeights.begin(), s.startWeights.end(), weights.begin());
  } else {
    RUniform uniform;
    drawWeights(weights, s.dStdev, std::ref(uniform));
  }
}

// The index, the weights, the power sums and the running vector e. On one
// thread, by variable: the index, the draws, the fill and the first
// evaluation one after another, polling for interrupts between and within
// them. On three threads or more, the index and the data by case are built
// on all threads (from few rows: one worker each) while R's thread draws; the
// fill and first evaluation then go by cases, R's thread building the
// sweep's schedule alongside. Both give the same sums and values; the
// by-case way costs a second copy of the data, which one thread does not
// need and two do not win back (measured: a two-thread set-up by case took
// 1.2 to 1.5 times one thread's on MovieLens), so two set up as one does and
// sweep on both (bExactThreads: by case on two as well). The derivative
// buffer is sized to the longest variable, not to all rows, so that set-up
// touches less fresh memory (order 1's derivative is the value itself).
template <typename L>
void setUp(FitState& state, const TrainSettings& s, const FitShape& shape, ThreadPool& pool, const Poll& poll) {
  const std::vector<int>& K = shape.K;
  const std::size_t V = static_cast<std::size_t>(shape.V);
  const int n = shape.n;
  // checkWeightPositions has bounded the count below 2^31.
  state.weights.assign(static_cast<std::size_t>(weightCount(K, shape.V)), 0.0);
  state.e.resize(static_cast<std::size_t>(n));
  const bool derivatives = K[1] > 0 || K[2] > 0;
  const int sweepK[kFittedOrders] = {K[0], K[1], K[2]};
  const bool byCases = pool.threads() >= 3 || (pool.threads() == 2 && s.exactThreads);
  if (!byCases) {
    state.index = shape.columns ? buildColumnIndex(*shape.columns, V, pool) : buildVariableIndex(shape.data, V, pool);
    state.derivatives.assign(derivatives ? state.index.longest() : 0, 0.0);
    auto rest = [&] {
      initialWeights(state.weights, s);
      checkInterrupt();
      fillPowerSumCache(state.cache, K, V, n, state.index, state.weights.data(), poll);
      checkInterrupt();
      evaluatePredictions(state.cache, K, state.weights[0], n, state.e.data(), poll);
      if (L::kResiduals) {
        for (int c = 0; c < n; ++c) state.e[c] = state.e[c] - s.vY[c];
      }
      checkInterrupt();
    };
    // On two threads the second builds the sweep's schedule meanwhile.
    auto plan = [&](std::size_t, int) {
      state.schedule = buildSweepSchedule(state.index, n, pool.threads(), defaultScheduleLimits());
    };
    if (pool.threads() == 1 || s.iIter <= 0) {
      rest();
    } else {
      pool.parallelForWhile(1, plan, rest);
    }
    if (pool.threads() == 1) return;
    pool.setCheckpoint(interruptCheckpoint());
    state.scratch = makeSweepScratch(state.schedule, pool.threads(), derivatives,
                                     !L::kResiduals && s.bIntercept ? static_cast<std::size_t>(n) : 0);
    if (!s.exactThreads) chooseSweepThreads(state.scratch, state.schedule, state.index, n, sweepK, s.iIter);
    return;
  }
  state.setupThreads = pool.threads();
  CaseView byCase;
  auto draw = [&] { initialWeights(state.weights, s); };
  const Poll cancel = pool.cancelPoll();
  // Rows (or columns' entries) too few for four blocks are sorted by one
  // thread each: the index and the view by case side by side (measured on
  // the 10^6 set at order 1 on three threads: 19.7 ms so, 28.3 ms one after
  // another).
  const bool spread = pool.exact() || threadsForWork(shape.entries, pool.threads()) >= 4;
  if (!spread) {
    // The caller draws, then waits for the two items, letting an interrupt
    // through; the items then stop at their next poll.
    auto build = [&](std::size_t item, int) {
      if (item == 0) {
        state.index = shape.columns ? buildColumnIndex(*shape.columns, V, cancel)
                                    : buildVariableIndex(shape.data, V, cancel);
        if (s.iIter > 0) {
          state.schedule = buildSweepSchedule(state.index, n, pool.threads(), defaultScheduleLimits(), cancel);
        }
      }
      if (item == 1) {
        byCase = shape.columns ? sortColumnsByCase(*shape.columns, n, cancel) : sortRowsByCase(shape.data, n, cancel);
      }
    };
    pool.parallelForWhile(2, build, draw);
    finishCaseView(byCase, std::vector<int>(V, -1), pool);
  } else {
    // The passes over the rows on all threads, the caller drawing alongside
    // the index's placing of the triplets.
    if (shape.columns) {
      state.index = buildColumnIndex(*shape.columns, V, pool, draw);
      byCase = sortColumnsByCase(*shape.columns, n, pool);
      finishCaseView(byCase, std::vector<int>(V, -1), pool);
    } else {
      state.index = buildVariableIndex(shape.data, V, pool, draw);
      byCase = caseViewOf(shape.data, n, std::vector<int>(V, -1), pool);
    }
  }
  // The caller builds the sweep's schedule (when not done with the index)
  // alongside the fill.
  Work plan;
  if (s.iIter > 0 && spread) {
    plan = [&] { state.schedule = buildSweepSchedule(state.index, n, pool.threads(), defaultScheduleLimits(), poll); };
  }
  // The linear predictor is the prediction less 0.0, which is itself.
  const std::vector<double> zeros(L::kResiduals ? 0 : static_cast<std::size_t>(n), 0.0);
  fillAndEvaluateByCase(state.cache, K, V, byCase, state.weights.data(), L::kResiduals ? s.vY.data() : zeros.data(),
                        state.e.data(), pool, plan);
  byCase = CaseView();
  state.derivatives.assign(derivatives ? state.index.longest() : 0, 0.0);
  // The per-update bound's intercept keeps each case's gradient; the
  // surrogate's intercept is a squared one.
  const bool caseTerms = !L::kResiduals && s.bIntercept && s.majoriser == Majoriser::kUpdate;
  state.scratch =
      makeSweepScratch(state.schedule, pool.threads(), derivatives, caseTerms ? static_cast<std::size_t>(n) : 0);
  if (!s.exactThreads) chooseSweepThreads(state.scratch, state.schedule, state.index, n, sweepK, s.iIter);
}

// The sweeps, with the optional monitoring, early stopping and callback, and
// the record. Early stopping keeps the weights after the best sweep so far:
// the first sweep, then every sweep whose validation score is lower (or a
// number where the best was NaN); the fit statistics of an early-stopped fit
// are those of its best sweep.
template <typename L>
Rcpp::List runFit(FitState& state, const TrainSettings& s, const FitShape& shape, ThreadPool& pool, const Poll& poll) {
  SweepSettings sweep{{shape.K[0], shape.K[1], shape.K[2]}, s.vLambda, s.bIntercept};
  sweep.loss = L::kLoss;
  // One thread's sweep lets an interrupt through between its variables; the
  // threaded sweep does between its steps.
  sweep.poll = poll;
  if (!L::kResiduals) sweep.targets = s.vY.data();
  if (s.weighted) sweep.caseWeights = s.caseWeights.data();
  // sPenalty "sqrt" or "weight": lambda x c_j once per update.
  const std::vector<double> penalties =
      penaltyCounts(state.index, s.penalty, s.weighted ? s.caseWeights.data() : nullptr);
  if (s.penalty != Penalty::kEntry) sweep.penaltyCounts = penalties.data();
  sweep.majoriser = s.majoriser;
  SweepState sweepState{state.weights, state.cache, state.e, state.index, state.derivatives};
  // The sweep-level surrogate: its squared settings and the anchors of its cases.
  std::optional<Surrogate> surrogate;
  if (sweep.majoriser == Majoriser::kSweep) surrogate.emplace(makeSurrogate(sweep, static_cast<std::size_t>(shape.n)));
  const std::vector<double>* caseWeights = s.weighted ? &s.caseWeights : nullptr;
  std::optional<ValidationScore<L>> validation;
  if (s.validated) {
    validation.emplace(shape.validData, shape.V, s.validTargets, shape.range,
                       s.validWeighted ? &s.validCaseWeights : nullptr, pool);
  }
  const bool hasCallback = s.callback != R_NilValue;
  const bool monitored = s.validated || hasCallback;
  Trace trace;
  int bestSweep = 0;
  double bestScore = 0.0;
  WeightVector bestWeights;
  std::vector<double> bestE;
  // vKeepSweeps: copies of the weights after the sweeps asked for.
  std::vector<int> keptSweeps;
  std::vector<WeightVector> keptWeights;
  std::size_t nextKept = 0;
  for (int it = 0; it < s.iIter; ++it) {
    if (surrogate && pool.threads() > 1) {
      runSurrogateSweepThreaded(sweepState, *surrogate, state.schedule, state.scratch, pool);
    } else if (surrogate) {
      runSurrogateSweep(sweepState, *surrogate);
    } else if (pool.threads() > 1) {
      runSweepThreaded(sweepState, sweep, state.schedule, state.scratch, pool);
    } else {
      runSweep(sweepState, sweep);
    }
    // A long fit can be stopped between sweeps; the call frame then releases
    // everything and writes R's seed back.
    checkInterrupt();
    if (nextKept < s.keepSweeps.size() && s.keepSweeps[nextKept] == it + 1) {
      keptSweeps.push_back(it + 1);
      keptWeights.push_back(state.weights);
      ++nextKept;
    }
    if (!monitored) continue;
    const int done = it + 1;
    const double trainScore = L::trainScore(state.e, s.vY, caseWeights);
    const double validScore = validation ? (*validation)(shape.K, state.weights, pool) : NA_REAL;
    if (validation) trace.skipped = std::max(trace.skipped, validation->skipped());
    trace.sweeps.push_back(done);
    trace.train.push_back(trainScore);
    trace.valid.push_back(validScore);
    if (L::kRanked) trace.auc.push_back(validation ? validation->auc() : NA_REAL);
    if (s.patience > 0 &&
        (bestSweep == 0 || validScore < bestScore || (std::isnan(bestScore) && !std::isnan(validScore)))) {
      bestSweep = done;
      bestScore = validScore;
      bestWeights = state.weights;
      if (s.fitStats) bestE = state.e;
    }
    if (hasCallback && callbackStops(s.callback, done, trainScore, validScore)) break;
    if (s.patience > 0 && done - bestSweep >= s.patience) break;
  }
  // The sums and the index are done with: released before the statistics
  // and the record are made, so that these do not add to the fit's peak.
  state.cache = PowerSumCache();
  state.index = VariableIndex();
  state.derivatives = std::vector<double>();
  if (bestSweep > 0) {
    state.weights = bestWeights;
    if (s.fitStats) state.e = bestE;
  }
  std::optional<FitStats> stats;
  if (s.fitStats) stats = L::fitStats(state.e, s.vY, shape.range, caseWeights, &pool);
  const int threads = pool.threads();
  const ThreadsUsed used{state.setupThreads,
                         threads > 1 && s.iIter > 0 ? sweepThreadsUsed(state.scratch, sweep.K, threads) : 1};
  return buildRecord(FitRecord{state.weights, trimmed(shape.K), shape.V, shape.n, shape.range,
                               monitored ? &trace : nullptr, L::kScore, L::kRanked, s.patience > 0 ? bestSweep : -1,
                               stats ? &*stats : nullptr, s.threadsGiven ? &used : nullptr,
                               s.keeping ? &keptSweeps : nullptr, s.keeping ? &keptWeights : nullptr});
}

template <typename L>
Rcpp::List train(const TrainSettings& s) {
  const Poll poll = interruptPoll();
  std::optional<ThreadPool> threads;
  const FitShape shape = checkFit<L>(s, poll, threads);
  ThreadPool& pool = *threads;
  FitState state;
  setUp<L>(state, s, shape, pool, poll);
  return runFit<L>(state, s, shape, pool, poll);
}

}  // namespace

Rcpp::List trainFM(Rcpp::List settings) {
  const TrainSettings s = readTrainSettings(settings);
  return withLoss(s.loss, [&](auto loss) { return train<decltype(loss)>(s); });
}

}  // namespace veltrano
