// The scores of a fit: RMSE, log-loss and AUC, each case counted with its
// weight when case weights are given, every sum in case order; the training
// score after each sweep, the validation score and the fit statistics of
// each loss. Free of R, so that the core tests reach them.
#include "veltrano.h"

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

// The chance that a case of target 1 scores above one of target 0, ties
// counting one half, each pair weighted by the product of its case weights.
// NaN when a class has no weight or a score is NaN. The cases are taken by
// ascending score; within a tie, the weight of the class-1 cases meets all
// class-0 weight below plus half of the tie's.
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

// The training score is that of the running vector as the sweep leaves it:
// residuals (fitted values unclamped) or linear predictors.
double SquaredLoss::trainScore(const std::vector<double>& e, const std::vector<double>&, const std::vector<double>* a) {
  return rootMeanSquare(e, a);
}

double LogisticLoss::trainScore(const std::vector<double>& e, const std::vector<double>& y,
                                const std::vector<double>* a) {
  return meanLogLoss(e, y, a);
}

double SquaredLoss::validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                               const std::vector<double>* a, double&) {
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    double p = predictions[i];
    if (p > range.max) p = range.max;
    if (range.min > p) p = range.min;
    predictions[i] = p - y[i];
  }
  return rootMeanSquare(predictions, a);
}

double LogisticLoss::validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange,
                                const std::vector<double>* a, double& auc) {
  auc = areaUnderCurve(predictions, y, a);
  return meanLogLoss(predictions, y, a);
}

// A residual is fitted value minus target, so the unclamped error of case c
// is e[c] itself; a fitted value (e[c] + target) beyond a bound is replaced
// by that bound, whose error is bound - target. The fitted values come from
// the residuals the fit keeps, so they may differ from a prediction of the
// same cases in the last bits.
FitStats SquaredLoss::fitStats(const std::vector<double>& e, const std::vector<double>& y, TargetRange range,
                               const std::vector<double>* a) {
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
                                const std::vector<double>* a) {
  return {{{"logloss", meanLogLoss(e, y, a)}, {"auc", areaUnderCurve(e, y, a)}}, "linear.predictors", e};
}

template <typename L>
ValidationScore<L>::ValidationScore(const TripletMatrix& data, int V, const std::vector<double>& targets,
                                    TargetRange range, const std::vector<double>* caseWeights)
    : index_(buildVariableIndex(data, static_cast<std::size_t>(V))),
      targets_(targets),
      predictions_(targets.size()),
      range_(range),
      caseWeights_(caseWeights),
      auc_(std::numeric_limits<double>::quiet_NaN()) {}

// The predictions of the validation cases for the weights as they stand,
// scored by the loss.
template <typename L>
double ValidationScore<L>::operator()(const std::vector<int>& K, const WeightVector& weights) {
  const int n = static_cast<int>(targets_.size());
  predictByFactor(K, index_.variables(), n, index_, weights.data(), predictions_.data());
  return L::validScore(predictions_, targets_, range_, caseWeights_, auc_);
}

template class ValidationScore<SquaredLoss>;
template class ValidationScore<LogisticLoss>;

}  // namespace veltrano
