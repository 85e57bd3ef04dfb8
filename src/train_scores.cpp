// The scores of a fit: RMSE, log-loss and AUC, each case counted with its
// weight when case weights are given, every sum in case order; the training
// score after each sweep, the validation score and the fit statistics of
// each loss. Free of R, so that the core tests reach them.
#include "veltrano.h"

#include <algorithm>

namespace veltrano {

double rootMeanSquare(const std::vector<double>& r, const std::vector<double>* a) {
  double sum = 0.0;
  if (a == nullptr) {
    for (const double x : r) sum = sum + x * x;
    return std::sqrt(sum / static_cast<double>(r.size()));
  }
  double total = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    sum = sum + (*a)[i] * (r[i] * r[i]);
    total = total + (*a)[i];
  }
  return std::sqrt(sum / total);
}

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

namespace {

// The cases of `order` by ascending score, ties in their order: the stable
// sort, in blocks on the pool and merged pairwise (a stable merge of stably
// sorted runs is the stable sort of their whole), or on the caller alone
// without a pool.
constexpr std::size_t kSortBlock = std::size_t{1} << 16;

void sortByScore(std::vector<std::size_t>& order, const std::vector<double>& score, ThreadPool* pool) {
  auto below = [&](std::size_t i, std::size_t j) { return score[i] < score[j]; };
  const std::size_t n = order.size();
  if (pool == nullptr || n <= kSortBlock) {
    std::stable_sort(order.begin(), order.end(), below);
    return;
  }
  auto at = [&](std::vector<std::size_t>& v, std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
  auto sortBlock = [&](std::size_t b, int) {
    std::stable_sort(at(order, b * kSortBlock), at(order, std::min(n, (b + 1) * kSortBlock)), below);
  };
  pool->parallelFor((n + kSortBlock - 1) / kSortBlock, sortBlock);
  std::vector<std::size_t> merged(n);
  for (std::size_t width = kSortBlock; width < n; width *= 2) {
    auto mergePair = [&](std::size_t p, int) {
      const std::size_t from = p * 2 * width;
      const std::size_t middle = std::min(n, from + width);
      const std::size_t to = std::min(n, from + 2 * width);
      std::merge(at(order, from), at(order, middle), at(order, middle), at(order, to), at(merged, from), below);
    };
    pool->parallelFor((n + 2 * width - 1) / (2 * width), mergePair);
    order.swap(merged);
  }
}

// The chance that a case of target 1 scores above one of target 0, ties
// counting one half, each pair weighted by the product of its case weights,
// over the cases of `order` (by ascending score, ties in case order). NaN
// when a class has no weight. Within a tie, the weight of the class-1 cases
// meets all class-0 weight below plus half of the tie's.
double areaOfOrder(const std::vector<std::size_t>& order, const std::vector<double>& score, const std::vector<double>& y,
                   const std::vector<double>* a) {
  const std::size_t n = order.size();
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

}  // namespace

// Every case, NaN when a score is NaN.
double areaUnderCurve(const std::vector<double>& score, const std::vector<double>& y, const std::vector<double>* a,
                      ThreadPool* pool) {
  const std::size_t n = score.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(score[i])) return std::numeric_limits<double>::quiet_NaN();
    order[i] = i;
  }
  sortByScore(order, score, pool);
  return areaOfOrder(order, score, y, a);
}

namespace {

// A validation score from each case's term (NaN: the case has no score and
// is left out): the terms in blocks of cases, on the pool when there is one,
// then their (weighted) mean summed in case order on the caller; for a
// ranking loss also the AUC of the cases that have a term.
constexpr std::size_t kScoreBlock = 8192;

template <typename L>
double scoreCases(const std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                  const std::vector<double>* a, ValidationScratch& scratch, ThreadPool* pool) {
  const std::size_t n = predictions.size();
  std::vector<double>& terms = scratch.terms;
  terms.resize(n);
  auto block = [&](std::size_t b, int) {
    const std::size_t to = std::min(n, (b + 1) * kScoreBlock);
    for (std::size_t i = b * kScoreBlock; i < to; ++i) terms[i] = L::validTerm(predictions[i], y[i], range);
  };
  const std::size_t blocks = (n + kScoreBlock - 1) / kScoreBlock;
  if (pool != nullptr) {
    pool->parallelFor(blocks, block);
  } else {
    for (std::size_t b = 0; b < blocks; ++b) block(b, 0);
  }
  scratch.skipped = 0;
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(terms[i])) {
      ++scratch.skipped;
    } else if (a == nullptr) {
      sum = sum + terms[i];
    } else {
      sum = sum + (*a)[i] * terms[i];
      total = total + (*a)[i];
    }
  }
  if (a == nullptr) total = static_cast<double>(n - scratch.skipped);
  scratch.auc = std::numeric_limits<double>::quiet_NaN();
  if (L::kRanked) {
    scratch.order.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isnan(terms[i])) scratch.order.push_back(i);
    }
    sortByScore(scratch.order, predictions, pool);
    scratch.auc = areaOfOrder(scratch.order, predictions, y, a);
  }
  return L::validMean(sum / total);
}

}  // namespace

// The training score is that of the running vector as the sweep leaves it:
// residuals (fitted values unclamped) or linear predictors.
double SquaredLoss::trainScore(const std::vector<double>& e, const std::vector<double>&, const std::vector<double>* a) {
  return rootMeanSquare(e, a);
}

double LogisticLoss::trainScore(const std::vector<double>& e, const std::vector<double>& y,
                                const std::vector<double>* a) {
  return meanLogLoss(e, y, a);
}

// The squared error of the prediction clamped to the training range; NaN
// for a prediction that is not a number.
double SquaredLoss::validTerm(double prediction, double y, TargetRange range) {
  double p = prediction;
  if (p > range.max) p = range.max;
  if (range.min > p) p = range.min;
  const double e = p - y;
  return e * e;
}

// The log-loss of a finite linear predictor; none for another.
double LogisticLoss::validTerm(double prediction, double y, TargetRange) {
  return std::isfinite(prediction) ? logLoss(prediction, y) : std::numeric_limits<double>::quiet_NaN();
}

double SquaredLoss::validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                               const std::vector<double>* a, double&) {
  ValidationScratch scratch;
  return scoreCases<SquaredLoss>(predictions, y, range, a, scratch, nullptr);
}

double LogisticLoss::validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                                const std::vector<double>* a, double& auc) {
  ValidationScratch scratch;
  const double score = scoreCases<LogisticLoss>(predictions, y, range, a, scratch, nullptr);
  auc = scratch.auc;
  return score;
}

// A residual is fitted value minus target, so the unclamped error of case c
// is e[c] itself; a fitted value (e[c] + target) beyond a bound is replaced
// by that bound, whose error is bound - target. The fitted values come from
// the residuals the fit keeps, so they may differ from a prediction of the
// same cases in the last bits.
FitStats SquaredLoss::fitStats(const std::vector<double>& e, const std::vector<double>& y, TargetRange range,
                               const std::vector<double>* a, ThreadPool*) {
  const std::size_t n = e.size();
  double clamped = 0.0;
  double unclamped = 0.0;
  double total = 0.0;
  std::vector<double> values(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double r = e[c];
    if (a == nullptr) {
      unclamped = unclamped + r * r;
    } else {
      unclamped = unclamped + (*a)[c] * (r * r);
      total = total + (*a)[c];
    }
    double fitted = r + y[c];
    double d = r;
    if (fitted > range.max) {
      fitted = range.max;
      d = range.max - y[c];
    } else if (range.min > fitted) {
      fitted = range.min;
      d = range.min - y[c];
    }
    values[c] = fitted;
    if (a == nullptr) {
      clamped = clamped + d * d;
    } else {
      clamped = clamped + (*a)[c] * (d * d);
    }
  }
  const double cases = a == nullptr ? static_cast<double>(n) : total;
  return {{{"rmse", std::sqrt(clamped / cases)}, {"rmse_unclamped", std::sqrt(unclamped / cases)}},
          "fitted.values",
          std::move(values)};
}

FitStats LogisticLoss::fitStats(const std::vector<double>& e, const std::vector<double>& y, TargetRange,
                                const std::vector<double>* a, ThreadPool* pool) {
  return {{{"logloss", meanLogLoss(e, y, a)}, {"auc", areaUnderCurve(e, y, a, pool)}}, "linear.predictors", e};
}

template <typename L>
ValidationScore<L>::ValidationScore(const TripletMatrix& data, int V, const std::vector<double>& targets,
                                    TargetRange range, const std::vector<double>* caseWeights, ThreadPool& pool)
    : V_(static_cast<std::size_t>(V)),
      byCase_(caseViewOf(data, static_cast<int>(targets.size()), std::vector<int>(V_, -1), pool)),
      targets_(targets),
      predictions_(targets.size()),
      range_(range),
      caseWeights_(caseWeights) {}

// The predictions of the validation cases for the weights as they stand,
// by blocks of cases on the pool, scored by the loss.
template <typename L>
double ValidationScore<L>::operator()(const std::vector<int>& K, const WeightVector& weights, ThreadPool& pool) {
  predictByCase(K, V_, byCase_, weights.data(), predictions_.data(), pool);
  return scoreCases<L>(predictions_, targets_, range_, caseWeights_, scratch_, &pool);
}

template class ValidationScore<SquaredLoss>;
template class ValidationScore<LogisticLoss>;

}  // namespace veltrano
