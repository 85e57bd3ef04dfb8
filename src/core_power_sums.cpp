// The power-sum cache: per (order, factor, case), the sums of (w x)^s that give
// the order-2 and order-3 terms by Newton's identities, and the evaluation of
// every case from them.
#include "veltrano.h"

#include <algorithm>
#include <new>

namespace veltrano {

namespace {

std::size_t checkedProduct(std::size_t a, std::size_t b) {
  std::size_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
  return out;
}

// The value powers x^2 and x^3 of the fill, stored only for the variables that
// have a value other than exactly 1.0. A one-hot variable's powers are its
// values (pow(1.0, s) is 1.0), so it reads those instead and costs neither a
// call nor memory.
struct ValuePowers {
  static constexpr std::size_t kOnes = static_cast<std::size_t>(-1);
  std::vector<std::size_t> start;  // per variable: its first stored power, or kOnes
  std::vector<double> squares;
  std::vector<double> cubes;
};

ValuePowers valuePowers(const VariableIndex& index, std::size_t V, bool squares, bool cubes, const Poll& poll) {
  ValuePowers out;
  if (!squares && !cubes) return out;
  out.start.assign(V, ValuePowers::kOnes);
  std::size_t stored = 0;
  for (std::size_t j = 0; j < V; ++j) {
    for (std::size_t k = index.begin(j); k < index.end(j); ++k) {
      if (index.values[k] != 1.0) {
        out.start[j] = stored;
        stored += index.end(j) - index.begin(j);
        break;
      }
    }
  }
  if (squares) out.squares.resize(stored);
  if (cubes) out.cubes.resize(stored);
  std::size_t since = 0;
  for (std::size_t j = 0; j < V; ++j) {
    if (out.start[j] == ValuePowers::kOnes) continue;
    for (std::size_t k = index.begin(j), at = out.start[j]; k < index.end(j); ++k, ++at) {
      const double x = index.values[k];
      if (squares) out.squares[at] = x == 1.0 ? 1.0 : libPow(x, 2.0);
      if (cubes) out.cubes[at] = x == 1.0 ? 1.0 : libPow(x, 3.0);
    }
    since += index.end(j) - index.begin(j);
    if (poll && since >= kPollRows) {
      since = 0;
      poll();
    }
  }
  return out;
}

// What the fill of one (order, factor) reads and writes.
struct FactorTerms {
  IndexView index;
  const ValuePowers* powers;
  double* block;          // P_1 of case 0
  const double* weights;  // the weight of variable 0
};

// Adds every triplet's terms to the sums of one factor of slot D, by ascending
// variable and in row order, asking ahead for the sums of the cases to come.
// Polls about every kPollRows triplets, between variables.
template <int D>
void addFactorTerms(const FactorTerms& t, std::size_t V, const Poll& poll) {
  constexpr std::size_t stride = D + 1;
  const int* cases = t.index.cases;
  const double* x1 = t.index.values;
  std::size_t since = 0;
  for (std::size_t j = 0; j < V; ++j) {
    const std::size_t first = t.index.offsets[j];
    const std::size_t end = t.index.offsets[j + 1];
    if (first == end) continue;
    since += end - first;
    if (poll && since >= kPollRows) {
      since = 0;
      poll();
    }
    // A weight's powers are the same for every triplet of its variable;
    // pow(u, 1.0) is u, as for the values.
    const double u1 = t.weights[j];
    const double u2 = D >= 1 ? libPow(u1, 2.0) : 0.0;
    const double u3 = D >= 2 ? libPow(u1, 3.0) : 0.0;
    // The variable's value powers, entry k - first for triplet k.
    const double* x2 = x1 + first;
    const double* x3 = x2;
    if (D >= 1 && t.powers->start[j] != ValuePowers::kOnes) {
      x2 = t.powers->squares.data() + t.powers->start[j];
      if (D >= 2) x3 = t.powers->cubes.data() + t.powers->start[j];
    }
    for (std::size_t k = first; k < end; ++k) {
      if (k + kPrefetchDistance < t.index.triplets) {
        __builtin_prefetch(t.block + static_cast<std::size_t>(cases[k + kPrefetchDistance]) * stride, 1);
      }
      double* P = t.block + static_cast<std::size_t>(cases[k]) * stride;
      P[0] = u1 * x1[k] + P[0];
      if (D >= 1) P[1] = u2 * x2[k - first] + P[1];
      if (D >= 2) P[2] = u3 * x3[k - first] + P[2];
    }
  }
}

// Adds the term of one factor of slot D to every case, from the factor's sums.
template <int D>
void addFactorPredictions(const double* P, std::size_t cases, double* y) {
  const double sixth = 0.16666666666666666;
  for (std::size_t i = 0; i < cases; ++i) {
    if (D == 0) {
      y[i] = y[i] + P[i];
    } else if (D == 1) {
      const double P1 = P[2 * i], P2 = P[2 * i + 1];
      y[i] = (P1 * P1 - P2) * 0.5 + y[i];
    } else {
      const double P1 = P[3 * i], P2 = P[3 * i + 1], P3 = P[3 * i + 2];
      y[i] = ((libPow(P1, 3.0) + (-3.0 * P2) * P1) + (P3 + P3)) * sixth + y[i];
    }
  }
}

int fittedOrders(const std::vector<int>& K) {
  return static_cast<int>(K.size() < kFittedOrders ? K.size() : kFittedOrders);
}

// The number of order slots the sums are shaped for. A factor count below zero
// anywhere in the list cannot size a slot: the cache's own guard, which the
// drivers' earlier checks make unreachable from R.
int shapedOrders(const std::vector<int>& K) {
  if (hasNegativeEntry(K)) throwNegativeFactorCount();
  return fittedOrders(K);
}

// The value powers that the orders with factors need: squares for orders 2 and
// 3, cubes for order 3. pow(x, 1.0) is x for every number (a NaN only comes
// back quieted, which the product with the weight's power does anyway), so
// s = 1 uses x itself.
ValuePowers valuePowersFor(const std::vector<int>& K, const VariableIndex& index, std::size_t V,
                           const Poll& poll = Poll()) {
  const int orders = fittedOrders(K);
  const bool cubes = orders > 2 && K[2] > 0;
  const bool squares = cubes || (orders > 1 && K[1] > 0);
  return valuePowers(index, V, squares, cubes, poll);
}

// The order slot d as a template argument.
void addTerms(int d, const FactorTerms& terms, std::size_t V, const Poll& poll = Poll()) {
  if (d == 0) addFactorTerms<0>(terms, V, poll);
  if (d == 1) addFactorTerms<1>(terms, V, poll);
  if (d == 2) addFactorTerms<2>(terms, V, poll);
}

void addPredictions(int d, const double* P, std::size_t cases, double* y) {
  if (d == 0) addFactorPredictions<0>(P, cases, y);
  if (d == 1) addFactorPredictions<1>(P, cases, y);
  if (d == 2) addFactorPredictions<2>(P, cases, y);
}

// Shapes the cache: one block per fitted (order, factor), all zero. The
// zeros are written kPollRows at a time, polling between, since a cache of
// gigabytes takes a while to touch.
// The sums start at 0.0, or unwritten (written) when the caller writes
// every one of them.
void shapeCache(PowerSumCache& cache, const std::vector<int>& K, int n, const Poll& poll, bool written = false) {
  const int orders = shapedOrders(K);
  std::size_t total = 0;
  for (int d = 0; d < orders; ++d) {
    cache.orderStart[d] = total;
    std::size_t block = checkedProduct(checkedProduct(static_cast<std::size_t>(n), static_cast<std::size_t>(K[d])),
                                       static_cast<std::size_t>(d + 1));
    if (__builtin_add_overflow(total, block, &total)) throw std::bad_alloc();
  }
  for (int d = orders; d < kFittedOrders; ++d) cache.orderStart[d] = total;
  cache.cases = n;
  cache.sums.clear();
  if (written) {
    cache.sums.resize(total);
    return;
  }
  cache.sums.reserve(total);
  while (cache.sums.size() < total) {
    const std::size_t part = std::min(kPollRows, total - cache.sums.size());
    cache.sums.insert(cache.sums.end(), part, 0.0);
    if (poll) poll();
  }
}

// The by-case walk: for each variable with triplets, one row of its weight
// powers, side by side for every (order, factor); order slot d's part holds
// the K[d] first powers, then the K[d] squares, then the cubes.
struct CaseLayout {
  int orders = 0;
  int K[kFittedOrders] = {0, 0, 0};
  std::size_t start[kFittedOrders] = {0, 0, 0};
  std::size_t width = 0;
  bool squares = false;
  bool cubes = false;
};

CaseLayout caseLayout(const std::vector<int>& K) {
  CaseLayout layout;
  layout.orders = shapedOrders(K);
  for (int d = 0; d < layout.orders; ++d) {
    layout.K[d] = K[d];
    layout.start[d] = layout.width;
    layout.width += static_cast<std::size_t>(K[d]) * static_cast<std::size_t>(d + 1);
  }
  layout.cubes = layout.K[2] > 0;
  layout.squares = layout.cubes || layout.K[1] > 0;
  return layout;
}

constexpr std::size_t kVariableBlock = 1024;
constexpr std::size_t kCaseBlock = 2048;

// The weight powers, each computed once per variable and factor, for the
// variables that occur.
Buffer<double> weightPowers(const CaseLayout& layout, std::size_t V, const CaseView& byCase,
                                 const double* weights, ThreadPool& pool) {
  const std::size_t rows = byCase.variables.size();
  Buffer<double> table(checkedProduct(rows, layout.width));
  auto fill = [&](std::size_t b, int) {
    const std::size_t to = std::min(rows, (b + 1) * kVariableBlock);
    for (std::size_t r = b * kVariableBlock; r < to; ++r) {
      const std::size_t j = static_cast<std::size_t>(byCase.variables[r]);
      double* row = table.data() + r * layout.width;
      std::size_t p = 1;
      for (int d = 0; d < layout.orders; ++d) {
        const std::size_t Kd = static_cast<std::size_t>(layout.K[d]);
        double* part = row + layout.start[d];
        for (std::size_t f = 0; f < Kd; ++f, p += V) {
          const double u1 = weights[p + j];
          part[f] = u1;
          if (d >= 1) part[Kd + f] = libPow(u1, 2.0);
          if (d >= 2) part[2 * Kd + f] = libPow(u1, 3.0);
        }
      }
    }
  };
  pool.parallelFor((rows + kVariableBlock - 1) / kVariableBlock, fill);
  return table;
}

// The sums of case i, in acc, by the layout of a row: each sum takes its
// terms by ascending variable and in row order, as the fill does. A value's
// powers are computed once per triplet (1.0 has the powers 1.0).
// The entries of a view: its own arrays, or mX's rows read in place.
struct OwnEntries {
  const int* rows;
  const double* values;
  std::size_t row(std::size_t t) const { return static_cast<std::size_t>(rows[t]); }
  double value(std::size_t t) const { return values[t]; }
};
// mX's rows read in place: the rows of a block's entries looked up first,
// from first on, into rows (lookups that do not wait on each other), then
// read as a view's own.
struct InPlaceEntries {
  const int* rows;
  std::size_t first;
  const double* values;
  std::size_t row(std::size_t t) const { return static_cast<std::size_t>(rows[t - first]); }
  double value(std::size_t t) const { return values[t]; }
};

template <typename Entries>
inline void caseSums(const CaseLayout& layout, const CaseView& byCase, const Entries& entries, const double* table,
                     std::size_t i, double* acc) {
  for (std::size_t r = 0; r < layout.width; ++r) acc[r] = 0.0;
  for (std::size_t t = byCase.offsets[i]; t < byCase.offsets[i + 1]; ++t) {
    const double* row = table + entries.row(t) * layout.width;
    const double x1 = entries.value(t);
    const double x2 = layout.squares ? (x1 == 1.0 ? 1.0 : libPow(x1, 2.0)) : 0.0;
    const double x3 = layout.cubes ? (x1 == 1.0 ? 1.0 : libPow(x1, 3.0)) : 0.0;
    const std::size_t K0 = static_cast<std::size_t>(layout.K[0]);
    if (x1 == 1.0) {
      // A one-hot triplet: u * 1.0 is u, and its value powers are 1.0.
      for (std::size_t r = 0; r < layout.width; ++r) acc[r] = row[r] + acc[r];
      continue;
    }
    for (std::size_t f = 0; f < K0; ++f) acc[f] = row[f] * x1 + acc[f];
    if (layout.orders > 1) {
      const std::size_t K1 = static_cast<std::size_t>(layout.K[1]);
      const double* u = row + layout.start[1];
      double* a = acc + layout.start[1];
      for (std::size_t f = 0; f < K1; ++f) a[f] = u[f] * x1 + a[f];
      for (std::size_t f = K1; f < 2 * K1; ++f) a[f] = u[f] * x2 + a[f];
    }
    if (layout.orders > 2) {
      const std::size_t K2 = static_cast<std::size_t>(layout.K[2]);
      const double* u = row + layout.start[2];
      double* a = acc + layout.start[2];
      for (std::size_t f = 0; f < K2; ++f) a[f] = u[f] * x1 + a[f];
      for (std::size_t f = K2; f < 2 * K2; ++f) a[f] = u[f] * x2 + a[f];
      for (std::size_t f = 2 * K2; f < 3 * K2; ++f) a[f] = u[f] * x3 + a[f];
    }
  }
}

// The values of four cases from their sums: for each, w0, then the terms in
// (order, factor) order, as addFactorPredictions forms them. The four chains
// of additions are interleaved so that none waits on another; every chain
// keeps its own order.
inline void fourCaseValues(const CaseLayout& layout, const double* const* acc, double w0, double* out) {
  const double sixth = 0.16666666666666666;
  const double *a = acc[0], *b = acc[1], *c = acc[2], *d = acc[3];
  double ya = w0, yb = w0, yc = w0, yd = w0;
  const std::size_t K0 = static_cast<std::size_t>(layout.K[0]);
  for (std::size_t f = 0; f < K0; ++f) {
    ya = ya + a[f];
    yb = yb + b[f];
    yc = yc + c[f];
    yd = yd + d[f];
  }
  if (layout.orders > 1) {
    const std::size_t K1 = static_cast<std::size_t>(layout.K[1]);
    const std::size_t s1 = layout.start[1];
    for (std::size_t f = s1; f < s1 + K1; ++f) {
      ya = (a[f] * a[f] - a[K1 + f]) * 0.5 + ya;
      yb = (b[f] * b[f] - b[K1 + f]) * 0.5 + yb;
      yc = (c[f] * c[f] - c[K1 + f]) * 0.5 + yc;
      yd = (d[f] * d[f] - d[K1 + f]) * 0.5 + yd;
    }
  }
  if (layout.orders > 2) {
    const std::size_t K2 = static_cast<std::size_t>(layout.K[2]);
    const std::size_t s2 = layout.start[2];
    auto term = [&](const double* x, std::size_t f) {
      return ((libPow(x[f], 3.0) + (-3.0 * x[K2 + f]) * x[f]) + (x[2 * K2 + f] + x[2 * K2 + f])) * sixth;
    };
    for (std::size_t f = s2; f < s2 + K2; ++f) {
      ya = term(a, f) + ya;
      yb = term(b, f) + yb;
      yc = term(c, f) + yc;
      yd = term(d, f) + yd;
    }
  }
  out[0] = ya;
  out[1] = yb;
  out[2] = yc;
  out[3] = yd;
}

// Cases go through the walk in groups of kCaseGroup, whose values are formed
// side by side; the table rows of the cases kRowsAhead further on are asked
// for meanwhile, since their variables' rows arrive in no useful order (on
// MovieLens at 32 factors, one thread's prediction took 0.63 of a sweep
// against 0.77 case by case, medians of 11 interleaved runs).
constexpr std::size_t kCaseGroup = 4;
constexpr std::size_t kRowsAhead = 8;

// The values of count cases (kCaseGroup or fewer) from their sums, into out.
inline void groupValues(const CaseLayout& layout, const double* const* acc, std::size_t count, double w0,
                        double* out) {
  if (count == kCaseGroup) {
    fourCaseValues(layout, acc, w0, out);
    return;
  }
  // A short group repeats its last case in the free places; only its own
  // values are kept.
  const double* padded[kCaseGroup];
  double values[kCaseGroup];
  for (std::size_t q = 0; q < kCaseGroup; ++q) padded[q] = acc[std::min(q, count - 1)];
  fourCaseValues(layout, padded, w0, values);
  for (std::size_t q = 0; q < count; ++q) out[q] = values[q];
}

// Every case of the view, by blocks of cases on the pool, the caller first
// doing alongside() when there is one; done(i, acc, count) receives the sums
// of cases i to i + count - 1 (acc[q] those of case i + q), kCaseGroup cases
// at a time and fewer at the end of a block.
template <typename Done>
void walkCases(const CaseLayout& layout, const CaseView& byCase, const double* table, ThreadPool& pool, Done& done,
               const Work& alongside = Work()) {
  const std::size_t cases = byCase.cases();
  // Each thread's sums on cache lines of their own (64 bytes, 8 doubles):
  // threads that wrote to one line would take it from each other at every
  // triplet.
  const std::size_t stride = (layout.width + 7) / 8 * 8 + 8;
  const std::size_t perThread = stride * kCaseGroup;
  std::vector<double> scratch(checkedProduct(perThread, static_cast<std::size_t>(pool.threads())) + 8);
  const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 64) % 64 / sizeof(double);
  const std::size_t rowBytes = layout.width * sizeof(double);
  std::vector<std::vector<int>> rows(byCase.inPlace ? static_cast<std::size_t>(pool.threads()) : 0);
  auto block = [&](std::size_t b, int thread) {
    double* base = scratch.data() + skip + static_cast<std::size_t>(thread) * perThread;
    double* acc[kCaseGroup];
    for (std::size_t q = 0; q < kCaseGroup; ++q) acc[q] = base + q * stride;
    const std::size_t from = b * kCaseBlock;
    const std::size_t to = std::min(cases, (b + 1) * kCaseBlock);
    auto walk = [&](const auto& entries) {
      for (std::size_t i = from; i < to; i += kCaseGroup) {
        const std::size_t count = std::min(kCaseGroup, to - i);
        // the look-ahead stays within the block, whose rows entries holds
        const std::size_t ahead = std::min(to, i + kRowsAhead + count);
        for (std::size_t t = byCase.offsets[std::min(to, i + kRowsAhead)]; t < byCase.offsets[ahead]; ++t) {
          const char* row = reinterpret_cast<const char*>(table + entries.row(t) * layout.width);
          for (std::size_t at = 0; at < rowBytes; at += 64) __builtin_prefetch(row + at);
        }
        for (std::size_t q = 0; q < count; ++q) caseSums(layout, byCase, entries, table, i + q, acc[q]);
        done(i, static_cast<const double* const*>(acc), count);
      }
    };
    if (!byCase.inPlace) {
      walk(OwnEntries{byCase.rows.data(), byCase.values.data()});
      return;
    }
    const std::size_t first = byCase.offsets[from], last = byCase.offsets[to];
    std::vector<int>& mine = rows[static_cast<std::size_t>(thread)];
    mine.resize(last - first);
    for (std::size_t t = first; t < last; ++t) {
      mine[t - first] = byCase.rowOf[static_cast<std::size_t>(static_cast<int>(byCase.variableColumn[t]))];
    }
    walk(InPlaceEntries{mine.data(), first, byCase.valueColumn});
  };
  const std::size_t blocks = (cases + kCaseBlock - 1) / kCaseBlock;
  if (alongside) {
    Work caller = alongside;
    pool.parallelForWhile(blocks, block, caller);
  } else {
    pool.parallelFor(blocks, block);
  }
}

}  // namespace

void fillAndEvaluateByCase(PowerSumCache& cache, const std::vector<int>& K, std::size_t V, const CaseView& byCase, const double* weights, const double* targets, double* residuals,
                           ThreadPool& pool, const Work& alongside) {
  const CaseLayout layout = caseLayout(K);
  // Every case's sums are written below, by the threads that own the case.
  shapeCache(cache, K, static_cast<int>(byCase.cases()), [&pool] { pool.checkpoint(); }, true);
  const Buffer<double> table = weightPowers(layout, V, byCase, weights, pool);
  double* sums = cache.sums.data();
  const double w0 = weights[0];
  auto done = [&](std::size_t first, const double* const* acc, std::size_t count) {
    for (std::size_t q = 0; q < count; ++q) {
      const int ci = static_cast<int>(first + q);
      for (int d = 0; d < layout.orders; ++d) {
        const std::size_t Kd = static_cast<std::size_t>(layout.K[d]);
        const double* a = acc[q] + layout.start[d];
        for (std::size_t f = 0; f < Kd; ++f) {
          double* P = sums + cache.at(d, static_cast<int>(f), ci);
          for (int s = 0; s <= d; ++s) P[s] = a[static_cast<std::size_t>(s) * Kd + f];
        }
      }
    }
    double values[kCaseGroup];
    groupValues(layout, acc, count, w0, values);
    for (std::size_t q = 0; q < count; ++q) residuals[first + q] = values[q] - targets[first + q];
  };
  walkCases(layout, byCase, table.data(), pool, done, alongside);
}

void predictByCase(const std::vector<int>& K, std::size_t V, const CaseView& byCase, const double* weights, double* y, ThreadPool& pool) {
  const CaseLayout layout = caseLayout(K);
  const Buffer<double> table = weightPowers(layout, V, byCase, weights, pool);
  const double w0 = weights[0];
  auto done = [&](std::size_t first, const double* const* acc, std::size_t count) {
    groupValues(layout, acc, count, w0, y + first);
  };
  walkCases(layout, byCase, table.data(), pool, done);
}

// Shapes the cache and fills it
// by ascending variable and, within a variable, in row order: that order fixes
// the rounding of each sum.
void fillPowerSumCache(PowerSumCache& cache, const std::vector<int>& K, std::size_t V, int n,
                       const VariableIndex& index, const double* weights, const Poll& poll) {
  const int orders = shapedOrders(K);
  shapeCache(cache, K, n, poll);

  const ValuePowers powers = valuePowersFor(K, index, V, poll);
  double* sums = cache.sums.data();

  std::size_t p = 1;
  for (int d = 0; d < orders; ++d) {
    for (int f = 0; f < K[d]; ++f, p += V) {
      const FactorTerms terms{IndexView(index), &powers, sums + cache.at(d, f, 0), weights + p};
      addTerms(d, terms, V, poll);
      if (poll) poll();
    }
  }
}

// y[i] starts at w0 and takes the terms of orders 1, 2 and 3 in (order, factor)
// order; orders above the third add nothing.
void evaluatePredictions(const PowerSumCache& cache, const std::vector<int>& K, double w0, int n, double* y,
                         const Poll& poll) {
  const std::size_t cases = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < cases; ++i) y[i] = w0;
  for (int d = 0; d < fittedOrders(K); ++d) {
    for (int f = 0; f < K[d]; ++f) {
      addPredictions(d, cache.sums.data() + cache.at(d, f, 0), cases, y);
      if (poll) poll();
    }
  }
}

// The same sums and the same values as fillPowerSumCache and
// evaluatePredictions, one factor at a time: prediction reads each factor's
// sums only for that factor's term, so one block of n * 3 doubles serves every
// factor in turn instead of a cache of all of them.
void predictByFactor(const std::vector<int>& K, std::size_t V, int n, const VariableIndex& index, const double* weights,
                     double* y) {
  const int orders = shapedOrders(K);
  const std::size_t cases = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < cases; ++i) y[i] = weights[0];
  int widest = 0;
  for (int d = 0; d < orders; ++d) {
    if (K[d] > 0) widest = d + 1;
  }
  if (widest == 0) return;
  std::vector<double> block(checkedProduct(cases, static_cast<std::size_t>(widest)));
  const ValuePowers powers = valuePowersFor(K, index, V);

  std::size_t p = 1;
  for (int d = 0; d < orders; ++d) {
    const std::size_t used = cases * static_cast<std::size_t>(d + 1);
    for (int f = 0; f < K[d]; ++f, p += V) {
      std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(used), 0.0);
      const FactorTerms terms{IndexView(index), &powers, block.data(), weights + p};
      addTerms(d, terms, V);
      addPredictions(d, block.data(), cases, y);
    }
  }
}

}  // namespace veltrano
