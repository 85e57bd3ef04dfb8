// One coordinate-descent sweep: the intercept, then every weight of orders 1 to
// 3 in weight order, each set to its loss's step (SquaredLoss, LogisticLoss),
// with the residuals and power sums brought up to date after every change, on
// one thread or by the schedule's runs. Nothing is allocated. The loss and the
// case weights are template arguments of the loops, fixed once per fit.
#include "veltrano.h"

#include <chrono>

namespace veltrano {

namespace {

// The derivative h of the prediction of case c with respect to the weight w
// of a variable that has the value x there, in the factor of slot D whose
// sums P views.
template <int D>
inline double tripletDerivative(const double* P, std::size_t c, double x, double w) {
  if (D == 0) return x;
  if (D == 1) {
    const double P1 = P[c * 2];
    return (P1 - x * w) * x;
  }
  const double P1 = P[c * 3], P2 = P[c * 3 + 1];
  const double z = x * w;
  const double a = (P1 * P1) * 0.5;
  const double b = (P2 * -0.5) - (z * P1);
  const double g = b + (z * z);
  return (a + g) * x;
}

// The change of one triplet's residual and power sums when its weight moves
// by step (squareStep being new * new - w * w).
template <int D>
inline void applyTriplet(double* e, double* P, std::size_t c, double x, double hk, double step, double squareStep) {
  constexpr std::size_t stride = D + 1;
  e[c] = step * hk + e[c];
  if (D >= 1) P[c * stride] = step * x + P[c * stride];
  if (D == 2) P[c * 3 + 1] = squareStep * (x * x) + P[c * 3 + 1];
}

// The loss's terms (SquaredLoss, LogisticLoss) with case weights: a case of
// weight a counts as a copies of itself, both terms times a.
template <typename T>
struct WeightedTerms {
  static double num(const FactorView& v, std::size_t c, double w, double hk) { return v.a[c] * T::num(v, c, w, hk); }
  static double den(const FactorView& v, std::size_t c, double hk) { return v.a[c] * T::den(v, c, hk); }
  static double dataNum(const FactorView& v, std::size_t c, double w, double hk) {
    return v.a[c] * T::dataNum(v, c, w, hk);
  }
  static double dataDen(const FactorView& v, std::size_t c, double hk) { return v.a[c] * T::dataDen(v, c, hk); }
  static void penalise(double& num, double& den, double p, double w) { T::penalise(num, den, p, w); }
  static double next(double num, double den, double w) { return T::next(num, den, w); }
};

// The penalty forms over a loss's terms T: what an update sums per triplet
// (num, den) and what it adds once for variable j (finish).
// Per entry: lambda in every triplet's term, nothing added.
template <typename T>
struct EntryPenalty {
  static double num(const FactorView& v, std::size_t c, double w, double hk) { return T::num(v, c, w, hk); }
  static double den(const FactorView& v, std::size_t c, double hk) { return T::den(v, c, hk); }
  static void finish(const FactorView&, std::size_t, double, double&, double&) {}
  static double next(double num, double den, double w) { return T::next(num, den, w); }
};
// Per variable: the data's terms, then lambda x c_j once. A variable without
// entries has c_j = 0, so its sums stay 0.0 and its weight becomes +0.0.
template <typename T>
struct VariablePenalty {
  static double num(const FactorView& v, std::size_t c, double w, double hk) { return T::dataNum(v, c, w, hk); }
  static double den(const FactorView& v, std::size_t c, double hk) { return T::dataDen(v, c, hk); }
  static void finish(const FactorView& v, std::size_t j, double w, double& num, double& den) {
    T::penalise(num, den, v.lambda * v.c[j], w);
  }
  static double next(double num, double den, double w) { return T::next(num, den, w); }
};

template <typename T, typename F>
void withPenalty(const SweepSettings& settings, F&& body) {
  if (settings.penaltyCounts != nullptr) {
    body(VariablePenalty<T>());
  } else {
    body(EntryPenalty<T>());
  }
}

// Calls body with the terms of the fit's loss, weighting and penalty form (a
// value whose type is all that matters).
template <typename F>
void withTerms(const SweepSettings& settings, F&& body) {
  const bool weighted = settings.caseWeights != nullptr;
  if (settings.loss == Loss::kLogistic) {
    if (weighted) {
      withPenalty<WeightedTerms<LogisticLoss>>(settings, body);
    } else {
      withPenalty<LogisticLoss>(settings, body);
    }
  } else if (weighted) {
    withPenalty<WeightedTerms<SquaredLoss>>(settings, body);
  } else {
    withPenalty<SquaredLoss>(settings, body);
  }
}

// The derivatives of the triplets from to to - 1 of a variable whose first
// triplet is first, for weight w of the factor of slot D that v views: each
// kept in v.h when Keep (order 1's derivative is the value itself, read from
// the index instead) and its terms of num and den handed to add(k - first,
// num term, den term) in triplet order.
template <int D, typename L, bool Keep = true, typename Add>
inline void tripletTerms(const FactorView& v, std::size_t first, std::size_t from, std::size_t to, double w,
                         Add&& add) {
  constexpr std::size_t stride = D + 1;
  const int* cases = v.index.cases;
  const double* values = v.index.values;
  for (std::size_t k = from; k < to; ++k) {
    if (k + kPrefetchDistance < v.index.triplets) {
      const std::size_t ahead = static_cast<std::size_t>(cases[k + kPrefetchDistance]);
      __builtin_prefetch(v.e + ahead, 1);
      if (D > 0) __builtin_prefetch(v.P + ahead * stride, 1);
    }
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    const double hk = tripletDerivative<D>(v.P, c, x, w);
    if (D > 0 && Keep) v.h[k - first] = hk;
    add(k - first, L::num(v, c, w, hk), L::den(v, c, hk));
  }
}

// The residuals and power sums of the triplets from to to - 1 after their
// weight moved by step (squareStep being new * new - w * w, the same for every
// triplet), with the derivatives tripletTerms kept.
template <int D>
inline void applyTriplets(const FactorView& v, std::size_t first, std::size_t from, std::size_t to, double step,
                          double squareStep) {
  const int* cases = v.index.cases;
  const double* values = v.index.values;
  for (std::size_t k = from; k < to; ++k) {
    const double x = values[k];
    const double hk = D == 0 ? x : v.h[k - first];
    applyTriplet<D>(v.e, v.P, static_cast<std::size_t>(cases[k]), x, hk, step, squareStep);
  }
}

// Updates the weight w of variable j in the factor of slot D that v views.
// D and the loss's terms L are template arguments so that each order and loss
// gets its own loop without tests inside it.
template <int D, typename L>
inline void updateFactorWeight(const FactorView& v, std::size_t j, double& weight) {
  const std::size_t first = v.index.offsets[j];
  const std::size_t end = v.index.offsets[j + 1];
  const double w = weight;
  double num = 0.0;
  double den = 0.0;
  tripletTerms<D, L>(v, first, first, end, w, [&](std::size_t, double numTerm, double denTerm) {
    num = num + numTerm;
    den = den + denTerm;
  });
  L::finish(v, j, w, num, den);
  const double updated = L::next(num, den, w);
  applyTriplets<D>(v, first, first, end, updated - w, updated * updated - w * w);
  weight = updated;
}

// The weights of factor f of slot D, one variable after another; weights
// points at the factor's weight of variable 0.
template <int D, typename L>
void sweepFactor(SweepState& state, const SweepSettings& settings, double lambda, int f, double* weights) {
  const VariableIndex& index = state.index;
  double* P = D > 0 ? state.cache.sums.data() + state.cache.at(D, f, 0) : nullptr;
  const FactorView view{IndexView(index), state.residuals.data(), state.derivatives.data(), P,
                        lambda,           settings.targets,       settings.caseWeights, settings.penaltyCounts};
  const std::size_t V = index.variables();
  if (!settings.poll) {
    for (std::size_t j = 0; j < V; ++j) updateFactorWeight<D, L>(view, j, weights[j]);
    return;
  }
  std::size_t since = 0;
  for (std::size_t j = 0; j < V; ++j) {
    updateFactorWeight<D, L>(view, j, weights[j]);
    since += index.end(j) - index.begin(j) + 1;
    if (since >= kPollRows) {
      since = 0;
      settings.poll();
    }
  }
  settings.poll();
}

// Items 0 to count - 1 of form(item) on the pool's threads, claimed in order,
// while the caller hands each item to take(item) in order as soon as it is
// released, and forms the next unclaimed item itself whenever the one it
// needs is not ready, so that it waits only on items already being formed,
// never on a thread that has not started.
template <typename Form, typename Take>
void formInOrder(SplitBlocks& hand, std::size_t count, ThreadPool& pool, Form& form, Take& take) {
  std::atomic<std::uint32_t>* done = hand.done.get();
  if (++hand.update == 0) {
    for (std::size_t b = 0; b < hand.count; ++b) done[b].store(0, std::memory_order_relaxed);
    hand.update = 1;
  }
  const std::uint32_t update = hand.update;
  hand.next.store(0, std::memory_order_relaxed);
  auto release = [&](std::size_t b) {
    form(b);
    done[b].store(update, std::memory_order_release);
  };
  auto claimed = [&](std::size_t, int) {
    for (std::size_t b = hand.next.fetch_add(1); b < count; b = hand.next.fetch_add(1)) release(b);
  };
  auto caller = [&] {
    bool left = true;  // items may still be unclaimed
    for (std::size_t b = 0; b < count; ++b) {
      for (int round = 0; done[b].load(std::memory_order_acquire) != update;) {
        const std::size_t mine = left ? hand.next.fetch_add(1) : count;
        if (mine < count) {
          release(mine);
        } else {
          left = false;
          relax(round++);
        }
      }
      take(b);
    }
  };
  const std::size_t workers = static_cast<std::size_t>(pool.threads() - 1);
  pool.parallelForWhile(std::min(workers, count), claimed, caller);
}

// Adds the terms from to to - 1 to num and den in their order, in local sums
// so that they stay in registers (num and den could alias the terms).
inline void addTerms(const double* numTerms, const double* denTerms, std::size_t from, std::size_t to, double& num,
                     double& den) {
  double blockNum = num;
  double blockDen = den;
  for (std::size_t k = from; k < to; ++k) {
    blockNum = blockNum + numTerms[k];
    blockDen = blockDen + denTerms[k];
  }
  num = blockNum;
  den = blockDen;
}

// The update of one long variable in blocks of its triplets, whose cases are
// distinct: the threads form the blocks' terms of num and den while the
// caller adds them up in triplet order block by block (formInOrder); then the
// residuals and power sums side by side. Every operation is
// updateFactorWeight's.
template <int D, typename L>
void updateSplitWeight(const FactorView& v, std::size_t j, double& weight, std::size_t blocks, std::size_t blockLength,
                       SweepScratch& scratch, ThreadPool& pool) {
  const std::size_t first = v.index.offsets[j];
  const std::size_t end = v.index.offsets[j + 1];
  double* numTerms = scratch.numTerms.data();
  double* denTerms = scratch.denTerms.data();
  const double w = weight;
  auto terms = [&](std::size_t b) {
    const std::size_t from = first + b * blockLength;
    tripletTerms<D, L>(v, first, from, std::min(end, from + blockLength), w,
                       [&](std::size_t k, double numTerm, double denTerm) {
                         numTerms[k] = numTerm;
                         denTerms[k] = denTerm;
                       });
  };
  double num = 0.0;
  double den = 0.0;
  auto sum = [&](std::size_t b) {
    const std::size_t from = b * blockLength;
    addTerms(numTerms, denTerms, from, std::min(end - first, from + blockLength), num, den);
  };
  formInOrder(*scratch.blocks, blocks, pool, terms, sum);
  L::finish(v, j, w, num, den);
  const double updated = L::next(num, den, w);
  const double step = updated - w;
  const double squareStep = updated * updated - w * w;
  auto apply = [&](std::size_t b, int) {
    const std::size_t from = first + b * blockLength;
    applyTriplets<D>(v, first, from, std::min(end, from + blockLength), step, squareStep);
  };
  pool.parallelFor(blocks, apply);
  weight = updated;
}

// The residuals and power sums of the triplets from to to - 1 of a variable
// that repeats no case, after their weight moved from w by step, each
// derivative formed again from the same sums (no triplet of the variable has
// changed them yet) instead of being kept and read back.
template <int D>
inline void applyDerivedTriplets(const FactorView& v, std::size_t from, std::size_t to, double w, double step,
                                 double squareStep) {
  const int* cases = v.index.cases;
  const double* values = v.index.values;
  for (std::size_t k = from; k < to; ++k) {
    const std::size_t c = static_cast<std::size_t>(cases[k]);
    const double x = values[k];
    applyTriplet<D>(v.e, v.P, c, x, tripletDerivative<D>(v.P, c, x, w), step, squareStep);
  }
}

// The long variables of a group by ranges of cases, unit after unit: a pass
// forms the terms of the first unit's triplets; then each pass applies the
// changes of one unit to the residuals and power sums of its cases, each
// derivative formed again (nothing has touched those cases since its terms),
// and in the same range forms the next unit's terms from the sums it has just
// written, so that every case sees its updates in weight order, and a last
// pass applies the last unit. Each variable's sums are in its triplet order:
// a unit of one variable is added up by the caller range by range while the
// pass runs (formInOrder), a wider unit's a variable per item after it.
// Every operation is updateFactorWeight's.
template <int D, typename L>
void updateGroup(const FactorView& v, const SweepSchedule& schedule, const SplitGroup& group, double* weights,
                 SweepScratch& scratch, ThreadPool& pool) {
  const int* order = schedule.order.data() + group.first;
  const std::size_t stride = group.ranges + 1;
  const std::size_t* bounds = group.bounds.data();
  const std::size_t* starts = group.starts.data();
  const std::size_t* units = group.units.data();
  const std::size_t unitCount = group.units.size() - 1;
  double* numTerms = scratch.numTerms.data();
  double* denTerms = scratch.denTerms.data();
  double* steps = scratch.groupSteps.data();
  for (std::size_t u = 0; u < group.count; ++u) steps[4 * u] = weights[order[u]];
  auto finish = [&](std::size_t u, double num, double den) {
    const std::size_t j = static_cast<std::size_t>(order[u]);
    const double w = steps[4 * u];
    L::finish(v, j, w, num, den);
    const double updated = L::next(num, den, w);
    steps[4 * u + 1] = updated - w;
    steps[4 * u + 2] = updated * updated - w * w;
    steps[4 * u + 3] = updated;
  };
  auto sums = [&](std::size_t u, int) {
    const std::size_t j = static_cast<std::size_t>(order[u]);
    double num = 0.0;
    double den = 0.0;
    addTerms(numTerms + starts[u], denTerms + starts[u], 0, v.index.offsets[j + 1] - v.index.offsets[j], num, den);
    finish(u, num, den);
  };
  for (std::size_t pass = 0; pass <= unitCount; ++pass) {
    const std::size_t applied = pass - 1;  // the unit applied (none on the first pass)
    auto range = [&](std::size_t r) {
      if (pass > 0) {
        for (std::size_t u = units[applied]; u < units[applied + 1]; ++u) {
          applyDerivedTriplets<D>(v, bounds[u * stride + r], bounds[u * stride + r + 1], steps[4 * u],
                                  steps[4 * u + 1], steps[4 * u + 2]);
        }
      }
      if (pass == unitCount) return;
      for (std::size_t u = units[pass]; u < units[pass + 1]; ++u) {
        const std::size_t first = v.index.offsets[order[u]];
        double* num = numTerms + starts[u];
        double* den = denTerms + starts[u];
        tripletTerms<D, L, false>(v, first, bounds[u * stride + r], bounds[u * stride + r + 1], steps[4 * u],
                                  [&](std::size_t k, double numTerm, double denTerm) {
                                    num[k] = numTerm;
                                    den[k] = denTerm;
                                  });
      }
    };
    if (pass < unitCount && units[pass + 1] - units[pass] == 1) {
      const std::size_t u = units[pass];
      const std::size_t first = v.index.offsets[order[u]];
      double num = 0.0;
      double den = 0.0;
      auto take = [&](std::size_t r) {
        addTerms(numTerms + starts[u], denTerms + starts[u], bounds[u * stride + r] - first,
                 bounds[u * stride + r + 1] - first, num, den);
      };
      formInOrder(*scratch.blocks, group.ranges, pool, range, take);
      finish(u, num, den);
    } else {
      auto item = [&](std::size_t r, int) { range(r); };
      pool.parallelFor(group.ranges, item);
      if (pass < unitCount) {
        auto unitSums = [&](std::size_t i, int thread) { sums(units[pass] + i, thread); };
        pool.parallelFor(units[pass + 1] - units[pass], unitSums);
      }
    }
  }
  for (std::size_t u = 0; u < group.count; ++u) weights[order[u]] = steps[4 * u + 3];
}

// One factor's sweep by the schedule; views holds a view per thread, each
// with its own derivative buffer.
template <int D, typename L>
void sweepFactorThreaded(std::vector<FactorView>& views, const SweepSchedule& schedule, double* weights,
                         SweepScratch& scratch, ThreadPool& pool) {
  const int* order = schedule.order.data();
  for (const SweepStep& step : schedule.steps) {
    if (step.kind == SweepStep::kSequential) {
      // A long step of short runs lets an interrupt through now and then.
      std::size_t since = 0;
      for (std::size_t p = step.begin; p < step.end; ++p) {
        const std::size_t j = static_cast<std::size_t>(order[p]);
        updateFactorWeight<D, L>(views[0], j, weights[j]);
        since += views[0].index.offsets[j + 1] - views[0].index.offsets[j] + 1;
        if (since >= kPollRows) {
          since = 0;
          pool.checkpoint();
        }
      }
    } else if (step.kind == SweepStep::kParallel) {
      auto chunk = [&](std::size_t c, int thread) {
        const std::pair<std::size_t, std::size_t> range = schedule.chunks[step.begin + c];
        for (std::size_t p = range.first; p < range.second; ++p) {
          const std::size_t j = static_cast<std::size_t>(order[p]);
          updateFactorWeight<D, L>(views[static_cast<std::size_t>(thread)], j, weights[j]);
        }
      };
      pool.parallelFor(step.end - step.begin, chunk);
    } else if (step.kind == SweepStep::kGroup) {
      updateGroup<D, L>(views[0], schedule, schedule.groups[step.begin], weights, scratch, pool);
    } else {
      const std::size_t j = static_cast<std::size_t>(order[step.begin]);
      updateSplitWeight<D, L>(views[0], j, weights[j], step.end, schedule.blockLength, scratch, pool);
    }
    pool.checkpoint();
  }
}

// The new intercept from the residuals e of the n cases (terms holds what the
// logistic step adds per case, when the caller has formed it): squared, w0
// minus the (weighted) mean residual; logistic, the majorise-minimise step
// w0 - s / q with s the (weighted) sum of the gradients and q that of the
// curvature bound 1/4. A NaN intercept becomes 0.0; an infinite one stays.
double interceptStep(const double* e, std::size_t n, double w0, const SweepSettings& settings, const double* terms) {
  const double* a = settings.caseWeights;
  double t;
  if (settings.loss == Loss::kLogistic) {
    const double* y = settings.targets;
    double s = 0.0;
    double q = 0.0;
    if (terms != nullptr) {
      for (std::size_t i = 0; i < n; ++i) s = s + terms[i];
    } else if (a != nullptr) {
      for (std::size_t i = 0; i < n; ++i) s = s + a[i] * (logistic(e[i]) - y[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) s = s + (logistic(e[i]) - y[i]);
    }
    if (a != nullptr) {
      for (std::size_t i = 0; i < n; ++i) q = q + a[i] * 0.25;
    } else {
      for (std::size_t i = 0; i < n; ++i) q = q + 0.25;
    }
    t = w0 - s / q;
  } else if (a != nullptr) {
    double s = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * (e[i] - w0);
    for (std::size_t i = 0; i < n; ++i) total = total + a[i];
    t = s / (-total);
  } else {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + (e[i] - w0);
    t = s / (-static_cast<double>(n));
  }
  if (std::isnan(t)) t = 0.0;
  return t;
}

// The intercept's sums in case order on the caller (the logistic terms, one
// exp each, formed by case blocks first); the shift of the residuals by case
// blocks.
void updateInterceptThreaded(SweepState& state, const SweepSettings& settings, std::size_t blockLength,
                             SweepScratch& scratch, ThreadPool& pool) {
  double* e = state.residuals.data();
  const std::size_t n = state.residuals.size();
  const double w0 = state.weights[0];
  const std::size_t blocks = (n + blockLength - 1) / blockLength;
  const double* terms = nullptr;
  if (settings.loss == Loss::kLogistic) {
    double* g = scratch.caseTerms.data();
    const double* y = settings.targets;
    const double* a = settings.caseWeights;
    auto gradients = [&](std::size_t b, int) {
      const std::size_t from = b * blockLength;
      const std::size_t to = std::min(n, from + blockLength);
      if (a != nullptr) {
        for (std::size_t i = from; i < to; ++i) g[i] = a[i] * (logistic(e[i]) - y[i]);
      } else {
        for (std::size_t i = from; i < to; ++i) g[i] = logistic(e[i]) - y[i];
      }
    };
    pool.parallelFor(blocks, gradients);
    terms = g;
  }
  const double t = interceptStep(e, n, w0, settings, terms);
  auto shift = [&](std::size_t b, int) {
    const std::size_t from = b * blockLength;
    const std::size_t to = std::min(n, from + blockLength);
    for (std::size_t i = from; i < to; ++i) e[i] = (t - w0) + e[i];
  };
  pool.parallelFor(blocks, shift);
  state.weights[0] = t;
}

// The lambda of order slot d (only read by variables that have triplets).
double orderLambda(const SweepSettings& settings, int d) {
  const std::size_t slot = static_cast<std::size_t>(d);
  return slot < settings.lambda.size() ? settings.lambda[slot] : 0.0;
}

}  // namespace

std::vector<double> penaltyCounts(const VariableIndex& index, Penalty form, const double* caseWeights) {
  if (form == Penalty::kEntry) return {};
  const std::size_t V = index.variables();
  std::vector<double> m(V, 0.0);
  for (std::size_t j = 0; j < V; ++j) {
    if (caseWeights == nullptr) {
      m[j] = static_cast<double>(index.end(j) - index.begin(j));
    } else {
      double sum = 0.0;
      for (std::size_t k = index.begin(j); k < index.end(j); ++k) sum = sum + caseWeights[index.cases[k]];
      m[j] = sum;
    }
  }
  double total = 0.0;
  double counted = 0.0;
  for (std::size_t j = 0; j < V; ++j) {
    if (m[j] > 0.0) {
      total = total + m[j];
      counted = counted + 1.0;
    }
  }
  const double mean = total / counted;
  std::vector<double> c(V, 0.0);
  for (std::size_t j = 0; j < V; ++j) {
    if (m[j] > 0.0) c[j] = form == Penalty::kWeight ? mean : std::sqrt(m[j] * mean);
  }
  return c;
}

void updateIntercept(SweepState& state, const SweepSettings& settings) {
  double* e = state.residuals.data();
  const std::size_t n = state.residuals.size();
  const double w0 = state.weights[0];
  const double t = interceptStep(e, n, w0, settings, nullptr);
  for (std::size_t i = 0; i < n; ++i) e[i] = (t - w0) + e[i];
  state.weights[0] = t;
}

// Positions advance by V per factor from 1, in weight order.
void runSweep(SweepState& state, const SweepSettings& settings) {
  if (settings.intercept) updateIntercept(state, settings);
  withTerms(settings, [&](auto terms) {
    using L = decltype(terms);
    const std::size_t V = state.index.variables();
    double* weights = state.weights.data() + 1;
    for (int d = 0; d < kFittedOrders; ++d) {
      const double lambda = orderLambda(settings, d);
      for (int f = 0; f < settings.K[d]; ++f, weights += V) {
        if (d == 0) sweepFactor<0, L>(state, settings, lambda, f, weights);
        if (d == 1) sweepFactor<1, L>(state, settings, lambda, f, weights);
        if (d == 2) sweepFactor<2, L>(state, settings, lambda, f, weights);
      }
    }
  });
}

void updateOneWeight(SweepState& state, const SweepSettings& settings, int d, int f, std::size_t j) {
  const std::size_t V = state.index.variables();
  std::size_t before = 0;
  for (int e = 0; e < d; ++e) before += static_cast<std::size_t>(settings.K[e]);
  double& weight = state.weights[1 + V * (before + static_cast<std::size_t>(f)) + j];
  double* P = d > 0 ? state.cache.sums.data() + state.cache.at(d, f, 0) : nullptr;
  const FactorView view{IndexView(state.index),   state.residuals.data(), state.derivatives.data(), P,
                        orderLambda(settings, d), settings.targets,       settings.caseWeights,
                        settings.penaltyCounts};
  withTerms(settings, [&](auto terms) {
    using L = decltype(terms);
    if (d == 0) updateFactorWeight<0, L>(view, j, weight);
    if (d == 1) updateFactorWeight<1, L>(view, j, weight);
    if (d == 2) updateFactorWeight<2, L>(view, j, weight);
  });
}

SweepScratch makeSweepScratch(const SweepSchedule& schedule, int threads, bool derivatives, std::size_t cases) {
  SweepScratch scratch;
  const std::size_t workers = threads > 1 ? static_cast<std::size_t>(threads - 1) : 0;
  // 16 doubles more than used, so that no two threads write to one cache line.
  scratch.derivatives.assign(workers, std::vector<double>(derivatives ? schedule.chunkLongest + 16 : 0, 0.0));
  const std::size_t terms = std::max(schedule.splitLongest, schedule.groupLongest);
  scratch.numTerms.assign(terms, 0.0);
  scratch.denTerms.assign(terms, 0.0);
  scratch.groupSteps.assign(4 * schedule.groupWidest, 0.0);
  scratch.blocks.reset(new SplitBlocks);
  const std::size_t blockLength = schedule.blockLength < 1 ? 1 : schedule.blockLength;
  scratch.blocks->count = std::max((schedule.splitLongest + blockLength - 1) / blockLength, schedule.groupRanges);
  scratch.blocks->done.reset(new std::atomic<std::uint32_t>[scratch.blocks->count]);
  for (std::size_t b = 0; b < scratch.blocks->count; ++b) scratch.blocks->done[b].store(0);
  scratch.views.assign(workers + 1, FactorView{IndexView(), nullptr, nullptr, nullptr, 0.0});
  scratch.caseTerms.assign(cases, 0.0);
  return scratch;
}

namespace {
constexpr std::size_t kOrderOneCases = std::size_t{1} << 20;
// An order whose factor sweeps hand out this many triplets goes out without
// probing: on the 10^7 set (10^7 handed out per factor) every model swept
// faster on 2 threads and up than on one, and a fit of one sweep would spend
// half its probed factors on the slower way.
constexpr std::size_t kSureTriplets = std::size_t{1} << 22;
}  // namespace

void chooseSweepThreads(SweepScratch& scratch, const SweepSchedule& schedule, const VariableIndex& index, int n,
                        const int K[kFittedOrders], int sweeps) {
  const std::size_t triplets = index.triplets();
  for (int d = 0; d < kFittedOrders; ++d) {
    const std::int64_t budget = static_cast<std::int64_t>(K[d]) * std::max(sweeps, 0);
    scratch.probeBudget[d] = static_cast<int>(std::min<std::int64_t>(budget, kMaxCount));
    const std::size_t out = schedule.parallelTriplets + schedule.splitTriplets;
    scratch.orders[d] = OrderThreads();
    scratch.orders[d].mode = out > 0 && out >= triplets / 4 ? OrderThreads::kProbe : OrderThreads::kSingle;
    if (out >= kSureTriplets) scratch.orders[d].mode = OrderThreads::kThreaded;
    // An order-1 update is a few operations per triplet: on fewer cases than
    // kOrderOneCases, whose residuals stay in the caches of one core, the
    // threads lose more to moving them between cores than they gain
    // (measured on 10^5 to 2 x 10^5 cases; it pays on 2 x 10^6).
    if (d == 0 && static_cast<std::size_t>(n) < kOrderOneCases) scratch.orders[d].mode = OrderThreads::kSingle;
  }
  // The intercept goes out with the orders: workers that have nothing else
  // to do in a sweep then sleep through it instead of waiting for work.
  bool outward = false;
  for (int d = 0; d < kFittedOrders; ++d) outward = outward || (K[d] > 0 && scratch.orders[d].mode != OrderThreads::kSingle);
  scratch.threadedIntercept = outward && static_cast<std::size_t>(n) >= 4 * schedule.blockLength;
}

int sweepThreadsUsed(const SweepScratch& scratch, const int K[kFittedOrders], int threads) {
  for (int d = 0; d < kFittedOrders; ++d) {
    const OrderThreads& order = scratch.orders[d];
    if (K[d] > 0 && (order.mode == OrderThreads::kThreaded || (order.mode == OrderThreads::kProbe && order.probes > 0))) {
      return threads;
    }
  }
  return 1;
}

namespace {

// A probed order alternates: its even factor sweeps go out to the threads,
// its odd ones stay on the caller; after two of each (fewer when the order
// has fewer in the fit, or when the first two differ by a quarter) the
// faster way is kept. A tie keeps one thread.
constexpr int kProbes = 4;

bool probeThreaded(const OrderThreads& order) { return order.probes % 2 == 0; }

void recordProbe(OrderThreads& order, double ns, int available) {
  double& best = probeThreaded(order) ? order.threadedNs : order.singleNs;
  best = order.probes < 2 ? ns : std::min(best, ns);
  ++order.probes;
  // A clear difference after one of each settles it at once.
  const bool clear = order.probes == 2 &&
                     (order.threadedNs > 1.25 * order.singleNs || order.threadedNs < 0.8 * order.singleNs);
  if (clear || order.probes >= std::min(kProbes, available)) {
    order.mode = order.threadedNs < order.singleNs ? OrderThreads::kThreaded : OrderThreads::kSingle;
  }
}

}  // namespace

void runSweepThreaded(SweepState& state, const SweepSettings& settings, const SweepSchedule& schedule,
                      SweepScratch& scratch, ThreadPool& pool) {
  if (settings.intercept && scratch.threadedIntercept) {
    updateInterceptThreaded(state, settings, schedule.blockLength, scratch, pool);
  } else if (settings.intercept) {
    updateIntercept(state, settings);
  }
  const VariableIndex& index = state.index;
  const std::size_t V = index.variables();
  const std::size_t threads = static_cast<std::size_t>(pool.threads());
  std::vector<FactorView>& views = scratch.views;
  withTerms(settings, [&](auto terms) {
    using L = decltype(terms);
    double* weights = state.weights.data() + 1;
    for (int d = 0; d < kFittedOrders; ++d) {
      const double lambda = orderLambda(settings, d);
      for (int f = 0; f < settings.K[d]; ++f, weights += V) {
        double* P = d > 0 ? state.cache.sums.data() + state.cache.at(d, f, 0) : nullptr;
        for (std::size_t t = 0; t < threads; ++t) {
          double* h = t == 0 ? state.derivatives.data() : scratch.derivatives[t - 1].data();
          views[t] = FactorView{IndexView(index), state.residuals.data(), h, P, lambda,
                                settings.targets, settings.caseWeights, settings.penaltyCounts};
        }
        OrderThreads& order = scratch.orders[d];
        const bool probing = order.mode == OrderThreads::kProbe;
        const bool threaded = order.mode == OrderThreads::kThreaded || (probing && probeThreaded(order));
        const auto start = std::chrono::steady_clock::now();
        if (threaded) {
          if (d == 0) sweepFactorThreaded<0, L>(views, schedule, weights, scratch, pool);
          if (d == 1) sweepFactorThreaded<1, L>(views, schedule, weights, scratch, pool);
          if (d == 2) sweepFactorThreaded<2, L>(views, schedule, weights, scratch, pool);
        } else {
          if (d == 0) sweepFactor<0, L>(state, settings, lambda, f, weights);
          if (d == 1) sweepFactor<1, L>(state, settings, lambda, f, weights);
          if (d == 2) sweepFactor<2, L>(state, settings, lambda, f, weights);
          pool.checkpoint();
        }
        if (probing) {
          const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
          recordProbe(order, ns, scratch.probeBudget[d]);
        }
      }
    }
  });
}

}  // namespace veltrano

namespace veltrano {

namespace {

// The curvature bound of the log-loss in the linear predictor.
constexpr double kCurvatureBound = 0.25;

// Cases from to to - 1: the residual of the surrogate around the linear
// predictor eta in e, r = g / bound, and its anchor z = eta - r, so that the
// squared sweep starts at eta = z + r.
void enterSurrogate(double* e, double* z, const double* y, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const double eta = e[i];
    const double r = (logistic(eta) - y[i]) / kCurvatureBound;
    z[i] = eta - r;
    e[i] = r;
  }
}

// Back from the residuals of the surrogate to linear predictors.
void leaveSurrogate(double* e, const double* z, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) e[i] = z[i] + e[i];
}

}  // namespace

Surrogate makeSurrogate(const SweepSettings& logistic, std::size_t cases) {
  Surrogate surrogate;
  surrogate.squared = logistic;
  surrogate.squared.loss = Loss::kSquared;
  surrogate.squared.targets = nullptr;
  surrogate.squared.majoriser = Majoriser::kUpdate;
  for (double& lambda : surrogate.squared.lambda) lambda = lambda / kCurvatureBound;
  surrogate.y = logistic.targets;
  surrogate.anchors.assign(cases, 0.0);
  return surrogate;
}

void runSurrogateSweep(SweepState& state, Surrogate& surrogate) {
  double* e = state.residuals.data();
  double* z = surrogate.anchors.data();
  const std::size_t n = state.residuals.size();
  enterSurrogate(e, z, surrogate.y, 0, n);
  runSweep(state, surrogate.squared);
  leaveSurrogate(e, z, 0, n);
}

// The per-case passes by blocks of cases; the squared sweep as threaded.
void runSurrogateSweepThreaded(SweepState& state, Surrogate& surrogate, const SweepSchedule& schedule,
                               SweepScratch& scratch, ThreadPool& pool) {
  double* e = state.residuals.data();
  double* z = surrogate.anchors.data();
  const double* y = surrogate.y;
  const std::size_t n = state.residuals.size();
  const std::size_t blockLength = schedule.blockLength;
  const std::size_t blocks = (n + blockLength - 1) / blockLength;
  auto enter = [&](std::size_t b, int) { enterSurrogate(e, z, y, b * blockLength, std::min(n, (b + 1) * blockLength)); };
  pool.parallelFor(blocks, enter);
  runSweepThreaded(state, surrogate.squared, schedule, scratch, pool);
  auto leave = [&](std::size_t b, int) { leaveSurrogate(e, z, b * blockLength, std::min(n, (b + 1) * blockLength)); };
  pool.parallelFor(blocks, leave);
}

}  // namespace veltrano
