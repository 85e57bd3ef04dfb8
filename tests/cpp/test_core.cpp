// Tests of the R-free core that R cannot reach directly: sweeps from preset
// weights, normal draws from a given uniform stream, the thread pool and the
// scores. Prints
// "N passed, M failed" and exits non-zero on any failure.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrano.h"

namespace {

int passed = 0;
int failed = 0;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

void expectSame(const char* what, double got, double want) {
  if (bits(got) == bits(want)) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s: got %a, want %a\n", what, got, want);
  }
}

void expectTrue(const char* what, bool ok) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s\n", what);
  }
}

// A training state built from triplets and preset weights, the way the
// training driver builds it after its draws.
struct Fixture {
  std::vector<double> matrix;
  veltrano::VariableIndex index;
  veltrano::WeightVector weights;
  veltrano::PowerSumCache cache;
  std::vector<double> residuals;
  std::vector<double> derivatives;
  std::vector<int> K;

  Fixture(const std::vector<std::vector<double>>& rows, std::vector<double> w, std::vector<int> k,
          const std::vector<double>& y, int casesIfEmpty = 1)
      : weights(std::move(w)), K(std::move(k)) {
    const int n = static_cast<int>(rows.size());
    matrix.resize(3 * rows.size());
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < 3; ++c) matrix[c * n + r] = rows[r][c];
    }
    veltrano::TripletMatrix mX{matrix.data(), n, 3};
    veltrano::CaseVariableCounts counts = veltrano::countCasesAndVariables(mX);
    int cases = n == 0 ? casesIfEmpty : counts.cases;
    K.resize(10, 0);
    index = veltrano::buildVariableIndex(mX, static_cast<std::size_t>(counts.variables));
    veltrano::fillPowerSumCache(cache, K, index.variables(), cases, index, weights.data());
    residuals.resize(cases);
    veltrano::evaluatePredictions(cache, K, weights[0], cases, residuals.data());
    for (int c = 0; c < cases; ++c) residuals[c] = residuals[c] - y[c];
    // Sized as the training driver sizes it: the longest variable, and
    // nothing when only order 1 has factors.
    derivatives.assign(K[1] > 0 || K[2] > 0 ? index.longest() : 0, 0.0);
  }

  void sweep(std::vector<double> lambda, bool intercept) {
    veltrano::SweepState state{weights, cache, residuals, index, derivatives};
    veltrano::SweepSettings settings{{K[0], K[1], K[2]}, std::move(lambda), intercept};
    veltrano::runSweep(state, settings);
  }
  double P(int d, int f, int i, int s) const { return cache.sums[cache.at(d, f, i) + s - 1]; }
};

void interceptOnly() {
  Fixture fx({}, {0.7}, {}, {1.0, 2.0, 4.0}, 3);
  fx.sweep({}, true);
  expectSame("intercept becomes 7/3", fx.weights[0], 7.0 / 3.0);
  for (int i = 0; i < 3; ++i)
    expectSame("residual is the mean minus the target", fx.residuals[i],
               (0.7 - (i == 2 ? 4.0 : i + 1.0)) + (7.0 / 3.0 - 0.7));
  fx.sweep({}, true);
  expectSame("second sweep keeps the intercept", fx.weights[0], 7.0 / 3.0);
}

void orderOne() {
  Fixture fx({{0, 0, 2.0}}, {0.25, 0.5}, {1}, {3.0});
  expectSame("order 1: initial residual", fx.residuals[0], -1.75);
  fx.sweep({1.0}, true);
  expectSame("order 1: intercept", fx.weights[0], 2.0);
  expectSame("order 1: weight", fx.weights[1], 0.4);
  expectSame("order 1: residual", fx.residuals[0], (0.4 - 0.5) * 2.0);
  expectTrue("order 1: residual just above -0.2", fx.residuals[0] > -0.2);
}

void orderTwo() {
  Fixture fx({{0, 0, 1.0}, {0, 1, 1.0}}, {0.0, 1.0, 2.0}, {0, 1}, {5.0});
  expectSame("order 2: initial residual", fx.residuals[0], -3.0);
  fx.sweep({0.0, 0.0}, false);
  expectSame("order 2: first weight", fx.weights[1], 2.5);
  expectSame("order 2: second weight", fx.weights[2], 2.0);
  expectSame("order 2: residual", fx.residuals[0], 0.0);
  expectSame("order 2: P1", fx.P(1, 0, 0, 1), 4.5);
  expectSame("order 2: intercept untouched", fx.weights[0], 0.0);
}

void orderThree() {
  Fixture fx({{0, 0, 1.0}, {0, 1, 1.0}, {0, 2, 1.0}}, {0.0, 1.0, 2.0, 3.0}, {0, 0, 1}, {12.0});
  expectSame("order 3: initial residual", fx.residuals[0], -6.0);
  fx.sweep({0.0, 0.0, 0.0}, false);
  const double want[] = {0.0, 2.0, 2.0, 3.0};
  for (int p = 0; p < 4; ++p) expectSame("order 3: weights", fx.weights[p], want[p]);
  expectSame("order 3: residual", fx.residuals[0], 0.0);
  expectSame("order 3: P1", fx.P(2, 0, 0, 1), 7.0);
  expectSame("order 3: P2", fx.P(2, 0, 0, 2), 17.0);
}

// Power sums where a one-hot variable (all values 1.0) meets one with other
// values (2.0, and a 1.0 among them): order slots 1 and 2 see the same terms
// 0.5 x 1 and 3 x 2 in case 0, 0.5 x 1 and 3 x 1 in case 1.
void powerSumsOfMixedValues() {
  Fixture fx({{0, 0, 1.0}, {0, 1, 2.0}, {1, 0, 1.0}, {1, 1, 1.0}}, {0.0, 0.5, 3.0, 0.5, 3.0}, {0, 1, 1}, {0.0, 0.0});
  const double want[2][3] = {{6.5, 36.25, 216.125}, {3.5, 9.25, 27.125}};
  for (int i = 0; i < 2; ++i) {
    for (int s = 1; s <= 3; ++s) {
      if (s <= 2) expectSame("order 2 power sum", fx.P(1, 0, i, s), want[i][s - 1]);
      expectSame("order 3 power sum", fx.P(2, 0, i, s), want[i][s - 1]);
    }
  }
  expectSame("case 0: the pair's product, no triple", fx.residuals[0], 3.0);
  expectSame("case 1: the pair's product, no triple", fx.residuals[1], 1.5);
}

// Two rows of one (case, variable) are two triplets: both enter the update and
// both shift the residual and P1. Variable 0's derivatives fill the whole
// buffer, variable 1's start again at its first entry.
void repeatedTriplets() {
  Fixture fx({{0, 0, 1.0}, {0, 0, 1.0}, {0, 1, 1.0}}, {0.0, 1.0, 2.0}, {0, 1}, {8.0});
  expectTrue("buffer holds the longest variable", fx.derivatives.size() == 2);
  expectSame("repeated: initial residual", fx.residuals[0], -3.0);
  fx.sweep({0.0, 0.0}, false);
  expectSame("repeated: first weight (h = 3 twice)", fx.weights[1], 2.0);
  expectSame("repeated: second weight (h = 4)", fx.weights[2], 1.25);
  expectSame("repeated: residual", fx.residuals[0], 0.0);
  expectSame("repeated: P1", fx.P(1, 0, 0, 1), 5.25);
}

// Non-finite updates become +0.0; a weight without triplets too; orders above
// the third are never touched.
void degenerateUpdates() {
  Fixture empty({{0, 1, 1.0}}, {0.0, -0.5, 0.25, 7.0, 8.0}, {1, 0, 0, 1}, {1.0});
  empty.sweep({0.0}, false);
  expectSame("a variable without triplets gets +0.0", empty.weights[1], +0.0);
  expectSame("order 4 keeps its draw", empty.weights[3], 7.0);
  expectSame("order 4 keeps its draw", empty.weights[4], 8.0);

  Fixture zero({{0, 0, 0.0}}, {0.0, 3.0}, {1}, {1.0});
  zero.sweep({0.0}, false);
  expectSame("0 / 0 gives +0.0", zero.weights[1], +0.0);

  Fixture huge({{0, 0, 1e-300}}, {0.0, 0.0}, {1}, {1e300});
  huge.sweep({0.0}, false);
  expectSame("an overflowing quotient gives +0.0", huge.weights[1], +0.0);
}

struct Stream {
  std::vector<double> values;
  std::size_t used = 0;
  double operator()() { return values.at(used++); }
};

void normalDraws() {
  const double half = 1.7156 * 0.5;
  struct Case {
    const char* what;
    std::vector<double> stream;
    double want;
    std::size_t used;
  } cases[] = {
      {"quick reject then quick accept", {0.9, 0.9, 0.5, 0.75}, half, 4},
      {"a first uniform of 0 is skipped alone", {0.0, 0.5, 0.75}, half, 3},
      {"rejected by the logarithm", {0.14, 0.27, 0.5, 0.75}, half, 4},
      {"accepted by the logarithm", {0.05, 0.4}, (1.7156 * (0.4 - 0.5)) / 0.05, 2},
  };
  for (const Case& c : cases) {
    Stream s{c.stream};
    expectSame(c.what, veltrano::drawNormal(0.0, 1.0, std::ref(s)), c.want);
    expectTrue(c.what, s.used == c.used);
  }
  Stream scaled{{0.5, 0.75}};
  expectSame("sd scales the deviate and the mean is added last", veltrano::drawNormal(1.0, 2.0, std::ref(scaled)),
             (half * 2.0) + 1.0);
  Stream zeroSd{{0.5, 0.75, 0.5, 0.25}};
  veltrano::WeightVector w(2, 1.0);
  veltrano::drawWeights(w, 0.0, std::ref(zeroSd));
  expectSame("sd 0 gives +0.0", w[0], +0.0);
  expectSame("sd 0 gives +0.0 for a negative deviate", w[1], +0.0);
}

// The passes over the rows poll once per block of kPollRows rows, and a poll
// that throws ends the pass there.
void pollsOfTheRowPasses() {
  const std::size_t rows = 2 * veltrano::kPollRows + 5;
  std::vector<double> data(3 * rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) data[rows + r] = static_cast<double>(r % 7);
  const veltrano::TripletMatrix mX{data.data(), static_cast<int>(rows), 3};
  int polls = 0;
  const veltrano::Poll count = [&polls] { ++polls; };
  veltrano::checkTriplets(mX, 7.0, count);
  expectTrue("the check polls three times over two blocks and a part", polls == 3);
  polls = 0;
  veltrano::countCasesAndVariables(mX, count);
  veltrano::countCases(mX, count);
  expectTrue("each count polls once per block", polls == 6);
  polls = 0;
  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, 7, count);
  expectTrue("the index build polls once per block of each of its two passes", polls == 6);
  expectTrue("polling leaves the index whole", index.triplets() == rows && index.end(6) == rows);
  struct Stop {};
  bool stopped = false;
  try {
    veltrano::buildVariableIndex(mX, 7, [] { throw Stop(); });
  } catch (Stop&) {
    stopped = true;
  }
  expectTrue("a poll that throws ends the index build", stopped);

  // The by-case view, the schedule, the power sums and a sweep poll too.
  polls = 0;
  veltrano::sortRowsByCase(mX, 1, count);
  expectTrue("the by-case sort of rows in case order polls once per block of its order check and its copy",
             polls == 6);
  polls = 0;
  veltrano::buildSweepSchedule(index, 1, 2, veltrano::defaultScheduleLimits(), count);
  expectTrue("the schedule polls between variables", polls >= 1);
  const std::vector<int> K = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  veltrano::WeightVector weights(1 + 7 * 3, 0.25);
  veltrano::PowerSumCache cache;
  polls = 0;
  veltrano::fillPowerSumCache(cache, K, 7, 1, index, weights.data(), count);
  expectTrue("the fill polls within and after each factor", polls > 3);
  std::vector<double> residuals(1, 0.0);
  std::vector<double> derivatives(index.longest(), 0.0);
  veltrano::SweepState state{weights, cache, residuals, index, derivatives};
  veltrano::SweepSettings settings{{1, 1, 1}, {0.1, 0.1, 0.1}, true};
  settings.poll = count;
  polls = 0;
  veltrano::runSweep(state, settings);
  expectTrue("a sweep polls within and after each factor", polls > 3);
  settings.poll = [] { throw Stop(); };
  stopped = false;
  try {
    veltrano::runSweep(state, settings);
  } catch (Stop&) {
    stopped = true;
  }
  expectTrue("a poll that throws ends the sweep", stopped);
}

// The threaded schedule against the sequential sweep, bit for bit, with
// limits small enough that a fixture of a few dozen triplets has runs that
// go out in chunks, runs of one, long variables split into blocks of two
// triplets and one that repeats a case (which is never split).
struct ThreadedFixture {
  std::vector<double> matrix;
  int rows = 0;
  int n = 0;
  std::size_t V = 0;
  std::vector<double> y;
  std::vector<int> K;
  ThreadedFixture(std::vector<int> k, bool byCase) : K(std::move(k)) {
    K.resize(10, 0);
    std::vector<std::vector<double>> triplets;
    n = 12;
    // a one-hot field of 3 levels, cases 0..11
    for (int i = 0; i < n; ++i) triplets.push_back({double(i), double(i % 3), 1.0});
    // neighbours 3..6 that share one case each, one of them with a repeated triplet
    triplets.push_back({0, 3, 0.5});
    triplets.push_back({1, 3, -1.5});
    triplets.push_back({1, 4, 2.0});
    triplets.push_back({2, 4, 0.25});
    triplets.push_back({2, 4, 0.25});
    triplets.push_back({2, 5, 3.0});
    triplets.push_back({5, 6, 1.0});
    // variable 7 has no triplets; 8 touches every case (split), 9 too and
    // repeats case 4 (not split)
    for (int i = 0; i < n; ++i) triplets.push_back({double(i), 8, 0.1 * (i + 1)});
    for (int i = 0; i < n; ++i) triplets.push_back({double(i), 9, 1.0 - 0.2 * i});
    triplets.push_back({4, 9, 2.0});
    // rows in an order that is neither by case nor by variable, or in the
    // order above, where the cases of every variable but 9 ascend
    rows = static_cast<int>(triplets.size());
    matrix.resize(3 * triplets.size());
    for (int r = 0; r < rows; ++r) {
      const int from = byCase ? r : (r * 7) % rows;
      for (int c = 0; c < 3; ++c) matrix[c * rows + r] = triplets[from][c];
    }
    V = 10;
    for (int i = 0; i < n; ++i) y.push_back(0.3 * i - 1.0);
  }
  veltrano::TripletMatrix view() const { return {matrix.data(), rows, 3}; }
  veltrano::WeightVector weights() const {
    veltrano::WeightVector w(veltrano::weightCount(K, static_cast<std::int64_t>(V)));
    for (std::size_t p = 0; p < w.size(); ++p) w[p] = 0.05 * static_cast<double>((p * 37) % 11) - 0.2;
    return w;
  }
};

// The loss and weighting of each threaded comparison: the plain squared loss,
// then with case weights, the logistic loss, and both.
struct LossVariant {
  const char* what;
  veltrano::Loss loss;
  bool weighted;
  veltrano::Majoriser majoriser;
};
const LossVariant kLossVariants[] = {
    {"squared", veltrano::Loss::kSquared, false, veltrano::Majoriser::kUpdate},
    {"weighted squared", veltrano::Loss::kSquared, true, veltrano::Majoriser::kUpdate},
    {"logistic", veltrano::Loss::kLogistic, false, veltrano::Majoriser::kUpdate},
    {"weighted logistic", veltrano::Loss::kLogistic, true, veltrano::Majoriser::kUpdate},
    {"logistic by sweep", veltrano::Loss::kLogistic, false, veltrano::Majoriser::kSweep},
    {"weighted logistic by sweep", veltrano::Loss::kLogistic, true, veltrano::Majoriser::kSweep}};

void threadedMatchesSequential() {
  const std::vector<std::vector<int>> models = {{2}, {0, 2}, {0, 0, 2}, {1, 2, 2}};
  for (const veltrano::Penalty form : {veltrano::Penalty::kEntry, veltrano::Penalty::kSqrt, veltrano::Penalty::kWeight}) {
  for (const LossVariant& variant : kLossVariants) {
  for (const std::vector<int>& k : models) {
  for (const bool ascending : {false, true}) {
    ThreadedFixture fx(k, ascending);
    const bool logistic = variant.loss == veltrano::Loss::kLogistic;
    // 0/1 targets for the logistic loss, which keeps the prediction itself
    // (prediction - 0.0); case weights with a 0 among them.
    std::vector<double> binary(fx.n), zeros(fx.n, 0.0), caseWeights(fx.n);
    for (int i = 0; i < fx.n; ++i) {
      binary[i] = i % 3 == 1 ? 1.0 : 0.0;
      caseWeights[i] = i == 5 ? 0.0 : 0.5 * (i % 4) + 0.25;
    }
    const std::vector<double>& subtracted = logistic ? zeros : fx.y;
    const veltrano::TripletMatrix mX = fx.view();
    const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, fx.V);
    // the sequential reference
    veltrano::WeightVector w1 = fx.weights();
    veltrano::PowerSumCache c1;
    veltrano::fillPowerSumCache(c1, fx.K, fx.V, fx.n, index, w1.data());
    std::vector<double> e1(fx.n);
    veltrano::evaluatePredictions(c1, fx.K, w1[0], fx.n, e1.data());
    std::vector<double> p1(fx.n);
    veltrano::predictByFactor(fx.K, fx.V, fx.n, index, w1.data(), p1.data());
    for (int i = 0; i < fx.n; ++i) e1[i] = e1[i] - subtracted[i];
    std::vector<double> h1(index.longest());
    veltrano::SweepState s1{w1, c1, e1, index, h1};
    veltrano::SweepSettings settings{{fx.K[0], fx.K[1], fx.K[2]}, {0.5, 0.25, 0.125}, true};
    settings.loss = variant.loss;
    if (logistic) settings.targets = binary.data();
    if (variant.weighted) settings.caseWeights = caseWeights.data();
    const std::vector<double> counts =
        veltrano::penaltyCounts(index, form, variant.weighted ? caseWeights.data() : nullptr);
    if (form != veltrano::Penalty::kEntry) settings.penaltyCounts = counts.data();
    settings.majoriser = variant.majoriser;
    const bool bySweep = variant.majoriser == veltrano::Majoriser::kSweep;
    veltrano::Surrogate surrogate1 = veltrano::makeSurrogate(settings, fx.n);
    for (int it = 0; it < 3; ++it) {
      if (bySweep) {
        veltrano::runSurrogateSweep(s1, surrogate1);
      } else {
        veltrano::runSweep(s1, settings);
      }
    }

    for (int threads : {1, 2, 3, 7}) {
      veltrano::ThreadPool pool(threads);
      veltrano::CaseView byCase = veltrano::sortRowsByCase(mX, fx.n);
      veltrano::finishCaseView(byCase, std::vector<int>(fx.V, -1), pool);
      veltrano::WeightVector w = fx.weights();
      std::vector<double> p(fx.n);
      veltrano::predictByCase(fx.K, fx.V, byCase, w.data(), p.data(), pool);
      bool same = true;
      for (int i = 0; i < fx.n; ++i) same = same && bits(p[i]) == bits(p1[i]);
      expectTrue("prediction by case equals prediction by factor", same);
      veltrano::PowerSumCache c;
      std::vector<double> e(fx.n);
      veltrano::fillAndEvaluateByCase(c, fx.K, fx.V, byCase, w.data(), subtracted.data(), e.data(), pool);
      veltrano::PowerSumCache cRef;
      veltrano::WeightVector w0 = fx.weights();
      veltrano::fillPowerSumCache(cRef, fx.K, fx.V, fx.n, index, w0.data());
      same = c.sums.size() == cRef.sums.size();
      for (std::size_t q = 0; same && q < c.sums.size(); ++q) same = bits(c.sums[q]) == bits(cRef.sums[q]);
      expectTrue("power sums by case equal the fill by variable", same);
      // Split variables of 12 triplets in 6, 3 and 2 blocks (fewer than the
      // threads at 7), and in one block.
      for (int shape = 0; shape < 4; ++shape) {
        const std::size_t blockLength = shape == 0 ? 2 : shape == 1 ? 5 : 11;
        const veltrano::ScheduleLimits limits{4, blockLength, 1};
        const bool oneBlock = shape == 3;
        veltrano::SweepSchedule schedule = veltrano::buildSweepSchedule(index, fx.n, threads, limits);
        if (oneBlock && schedule.splitLongest > 0) {
          // a split variable in a single block, which the caller and a thread race to claim
          schedule.blockLength = schedule.splitLongest;
          for (veltrano::SweepStep& step : schedule.steps) {
            if (step.kind == veltrano::SweepStep::kSplit) step.end = 1;
          }
        }
        if (threads > 1) {
          bool split = false, chunked = false;
          for (const veltrano::SweepStep& step : schedule.steps) {
            split = split || step.kind == veltrano::SweepStep::kSplit;
            chunked = chunked || step.kind == veltrano::SweepStep::kParallel;
          }
          expectTrue("the fixture has split and chunked steps", split && chunked);
          // the one-hot field's three levels of four ascending cases go together in blocks of two
          expectTrue("ascending long variables of one run are grouped",
                     (ascending && blockLength == 2) == (schedule.groups.size() == 1 && schedule.groupWidest == 3));
          expectTrue("the variable repeating a case is not split", schedule.splitLongest == 12);
        }
        std::vector<double> h(index.longest());
        veltrano::SweepScratch scratch =
            veltrano::makeSweepScratch(schedule, threads, true, logistic ? static_cast<std::size_t>(fx.n) : 0);
        veltrano::WeightVector wThreaded = w;
        veltrano::PowerSumCache cThreaded = c;
        std::vector<double> eThreaded = e;
        veltrano::WeightVector wChosen = w;
        veltrano::PowerSumCache cChosen = c;
        std::vector<double> eChosen = e;
        // Three threaded sweeps from the start state; whether they give the
        // sequential sweeps' weights, residuals and sums bit for bit.
        auto sweepThrice = [&](veltrano::SweepState& state, veltrano::SweepScratch& threadedScratch) {
          veltrano::Surrogate surrogate = veltrano::makeSurrogate(settings, fx.n);
          for (int it = 0; it < 3; ++it) {
            if (bySweep) {
              veltrano::runSurrogateSweepThreaded(state, surrogate, schedule, threadedScratch, pool);
            } else {
              veltrano::runSweepThreaded(state, settings, schedule, threadedScratch, pool);
            }
          }
        };
        auto sameAsSequential = [&](const veltrano::WeightVector& wt, const std::vector<double>& et,
                                    const veltrano::PowerSumCache& ct) {
          bool equal = wt.size() == w1.size();
          for (std::size_t q = 0; equal && q < w.size(); ++q) equal = bits(wt[q]) == bits(w1[q]);
          for (int i = 0; equal && i < fx.n; ++i) equal = bits(et[i]) == bits(e1[i]);
          for (std::size_t q = 0; equal && q < c.sums.size(); ++q) equal = bits(ct.sums[q]) == bits(c1.sums[q]);
          return equal;
        };
        veltrano::SweepState s{wThreaded, cThreaded, eThreaded, index, h};
        sweepThrice(s, scratch);
        same = sameAsSequential(wThreaded, eThreaded, cThreaded);
        std::string what = std::string("threaded sweeps equal sequential ones: ") + variant.what + ", penalty form " +
                           std::to_string(static_cast<int>(form)) + ", blocks of " +
                           std::to_string(schedule.blockLength);
        expectTrue(what.c_str(), same);
        // The same when each order's factors alternate between the threads
        // and the caller while they are timed, then keep the faster way.
        veltrano::SweepScratch chosen =
            veltrano::makeSweepScratch(schedule, threads, true, logistic ? static_cast<std::size_t>(fx.n) : 0);
        veltrano::chooseSweepThreads(chosen, schedule, index, fx.n, settings.K, 3);
        veltrano::SweepState sChosen{wChosen, cChosen, eChosen, index, h};
        sweepThrice(sChosen, chosen);
        same = sameAsSequential(wChosen, eChosen, cChosen);
        what = std::string("sweeps that choose their threads equal sequential ones: ") + variant.what;
        expectTrue(what.c_str(), same);
      }
    }
  }
  }
  }
  }
}

// Long variables of consecutive runs, whose cases ascend, go in one group of
// units: a field of three levels, two columns on every case (units of one,
// summed while their pass runs) and a field of two levels; then a variable
// that repeats a case ends the group, and a column after it goes alone. In
// ranges of 2 and 3 cases, at several thread counts, the threaded sweeps
// equal the one-thread sweep bit for bit.
void chainedLongVariables() {
  const int n = 12;
  std::vector<std::vector<double>> triplets;
  for (int i = 0; i < n; ++i) {
    triplets.push_back({double(i), double(i % 3), 1.0});
    triplets.push_back({double(i), 3, 0.1 * (i + 1)});
    triplets.push_back({double(i), 4, 1.0 - 0.15 * i});
    triplets.push_back({double(i), 5.0 + (i % 2), i % 4 == 0 ? 0.5 : 1.0});
    triplets.push_back({double(i), 8, 0.2 * (i % 5) - 0.3});
  }
  triplets.push_back({3, 7, 1.5});
  triplets.push_back({3, 7, -0.5});
  const int rows = static_cast<int>(triplets.size());
  std::vector<double> matrix(3 * triplets.size());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 3; ++c) matrix[c * rows + r] = triplets[r][c];
  }
  const veltrano::TripletMatrix mX{matrix.data(), rows, 3};
  const std::size_t V = 9;
  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, V);
  std::vector<double> y(n), binary(n);
  for (int i = 0; i < n; ++i) {
    y[i] = 0.4 * i - 2.0;
    binary[i] = i % 3 == 0 ? 1.0 : 0.0;
  }
  for (const std::vector<int>& K : std::vector<std::vector<int>>{{2, 0, 0}, {0, 2, 0}, {1, 2, 2}}) {
    for (const bool logistic : {false, true}) {
      veltrano::SweepSettings settings{{K[0], K[1], K[2]}, {0.5, 0.25, 0.125}, true};
      if (logistic) {
        settings.loss = veltrano::Loss::kLogistic;
        settings.targets = binary.data();
      }
      auto start = [&](veltrano::WeightVector& w, veltrano::PowerSumCache& c, std::vector<double>& e) {
        w.assign(veltrano::weightCount(K, static_cast<std::int64_t>(V)), 0.0);
        for (std::size_t p = 0; p < w.size(); ++p) w[p] = 0.05 * static_cast<double>((p * 29) % 13) - 0.3;
        veltrano::fillPowerSumCache(c, K, V, n, index, w.data());
        e.assign(n, 0.0);
        veltrano::evaluatePredictions(c, K, w[0], n, e.data());
        if (!logistic) {
          for (int i = 0; i < n; ++i) e[i] = e[i] - y[i];
        }
      };
      veltrano::WeightVector w1;
      veltrano::PowerSumCache c1;
      std::vector<double> e1, h1(index.longest());
      start(w1, c1, e1);
      veltrano::SweepState s1{w1, c1, e1, index, h1};
      for (int it = 0; it < 3; ++it) veltrano::runSweep(s1, settings);
      for (const std::size_t blockLength : {std::size_t{2}, std::size_t{3}}) {
        for (const int threads : {2, 3, 7}) {
          const veltrano::SweepSchedule schedule =
              veltrano::buildSweepSchedule(index, n, threads, veltrano::ScheduleLimits{4, blockLength, 1});
          std::vector<veltrano::SweepStep::Kind> kinds;
          for (const veltrano::SweepStep& step : schedule.steps) kinds.push_back(step.kind);
          const std::vector<veltrano::SweepStep::Kind> want = {veltrano::SweepStep::kGroup,
                                                               veltrano::SweepStep::kSequential,
                                                               veltrano::SweepStep::kSplit};
          const bool shaped = kinds == want && schedule.groups[0].units == std::vector<std::size_t>{0, 3, 4, 5, 7} &&
                              schedule.groups[0].ranges == static_cast<std::size_t>(n) / blockLength;
          expectTrue("four runs of long variables make one group of four units", shaped);
          veltrano::ThreadPool pool(threads);
          veltrano::SweepScratch scratch = veltrano::makeSweepScratch(schedule, threads, true, logistic ? n : 0);
          veltrano::WeightVector w;
          veltrano::PowerSumCache c;
          std::vector<double> e, h(index.longest());
          start(w, c, e);
          veltrano::SweepState s{w, c, e, index, h};
          for (int it = 0; it < 3; ++it) veltrano::runSweepThreaded(s, settings, schedule, scratch, pool);
          bool same = w.size() == w1.size();
          for (std::size_t q = 0; same && q < w.size(); ++q) same = bits(w[q]) == bits(w1[q]);
          for (int i = 0; same && i < n; ++i) same = bits(e[i]) == bits(e1[i]);
          for (std::size_t q = 0; same && q < c.sums.size(); ++q) same = bits(c.sums[q]) == bits(c1.sums[q]);
          const std::string what = std::string("a group of units sweeps as one thread does: ") +
                                   (logistic ? "logistic" : "squared") + ", order " +
                                   std::to_string(K[0]) + std::to_string(K[1]) + std::to_string(K[2]) +
                                   ", ranges of " + std::to_string(blockLength) + ", threads " +
                                   std::to_string(threads);
          expectTrue(what.c_str(), same);
        }
      }
    }
  }
}

// The logistic update is a majorise-minimise step: where every variable
// occurs at most once per case, the penalised log-loss (each weight's
// lambda / 2 x w^2 once per triplet, times the case's weight) never rises from
// one update to the next. Random data for each order and a mixed model,
// without and with case weights; the objective is evaluated afresh from the
// weights after every update, and the updates one by one equal runSweep.
double penalisedLogLoss(const veltrano::VariableIndex& index, const std::vector<int>& K, int n,
                        const veltrano::WeightVector& w, const std::vector<double>& y, const std::vector<double>* a,
                        const std::vector<double>& lambda) {
  const std::size_t V = index.variables();
  std::vector<double> eta(n);
  veltrano::predictByFactor(K, V, n, index, w.data(), eta.data());
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += (a ? (*a)[i] : 1.0) * veltrano::logLoss(eta[i], y[i]);
  std::size_t p = 1;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < K[d]; ++f) {
      for (std::size_t j = 0; j < V; ++j, ++p) {
        double counted = 0.0;
        for (std::size_t k = index.begin(j); k < index.end(j); ++k) counted += a ? (*a)[index.cases[k]] : 1.0;
        total += 0.5 * lambda[d] * w[p] * w[p] * counted;
      }
    }
  }
  return total;
}

// Random 0/1 data for the monotonicity tests: n cases of perCase distinct
// variables of V each (so that no (case, variable) pair repeats), values of
// 1.0 or spread around 0, targets 1 in about 40% of the cases, case weights
// from 0 to 2 with a fifth of them 0, and starting weights in (-1, 1).
struct RandomLogistic {
  static constexpr int n = 40, V = 12, perCase = 4, rows = n * perCase;
  std::vector<int> K;
  std::vector<double> matrix;
  veltrano::VariableIndex index;
  std::vector<double> y, a;
  veltrano::WeightVector start;
  RandomLogistic(const std::vector<int>& k, std::uint64_t& state) : K(k), matrix(3 * rows), y(n), a(n) {
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    K.resize(10, 0);
    for (int i = 0; i < n; ++i) {
      int chosen[perCase];
      for (int m = 0; m < perCase; ++m) {
        int j;
        bool fresh;
        do {
          j = static_cast<int>(uniform() * V);
          fresh = true;
          for (int q = 0; q < m; ++q) fresh = fresh && chosen[q] != j;
        } while (!fresh);
        chosen[m] = j;
        const int r = i * perCase + m;
        matrix[r] = i;
        matrix[rows + r] = j;
        matrix[2 * rows + r] = uniform() < 0.5 ? 1.0 : 3.0 * uniform() - 1.5;
      }
    }
    for (int i = 0; i < n; ++i) {
      y[i] = uniform() < 0.4 ? 1.0 : 0.0;
      a[i] = uniform() < 0.2 ? 0.0 : 2.0 * uniform();
    }
    const veltrano::TripletMatrix mX{matrix.data(), rows, 3};
    index = veltrano::buildVariableIndex(mX, V);
    start.resize(veltrano::weightCount(K, V));
    for (double& x : start) x = 2.0 * uniform() - 1.0;
  }
};

// A fit's state from the starting weights: power sums and linear predictors.
struct LogisticState {
  veltrano::WeightVector w;
  veltrano::PowerSumCache cache;
  std::vector<double> eta;
  std::vector<double> h;
  LogisticState(const RandomLogistic& data) : w(data.start), eta(data.n), h(data.index.longest()) {
    veltrano::fillPowerSumCache(cache, data.K, data.V, data.n, data.index, w.data());
    veltrano::evaluatePredictions(cache, data.K, w[0], data.n, eta.data());
  }
  veltrano::SweepState state(const RandomLogistic& data) { return {w, cache, eta, data.index, h}; }
};

void logisticObjectiveNeverRises() {
  std::uint64_t seed = 12345;
  const std::vector<std::vector<int>> models = {{2}, {0, 2}, {0, 0, 2}, {1, 2, 1}};
  for (int weighted = 0; weighted < 2; ++weighted) {
    for (const std::vector<int>& k : models) {
      const RandomLogistic data(k, seed);
      const std::vector<int>& K = data.K;
      const int n = data.n, V = data.V;
      const veltrano::VariableIndex& index = data.index;
      const std::vector<double>& y = data.y;
      const std::vector<double>& a = data.a;
      const std::vector<double>* weights = weighted ? &a : nullptr;
      const veltrano::WeightVector& start = data.start;
      veltrano::WeightVector w = start;
      const std::vector<double> lambda = {0.3, 0.1, 0.05};
      veltrano::PowerSumCache cache;
      veltrano::fillPowerSumCache(cache, K, V, n, index, w.data());
      std::vector<double> eta(n);
      veltrano::evaluatePredictions(cache, K, w[0], n, eta.data());
      std::vector<double> h(index.longest());
      veltrano::SweepState sweepState{w, cache, eta, index, h};
      veltrano::SweepSettings settings{{K[0], K[1], K[2]}, lambda, true};
      settings.loss = veltrano::Loss::kLogistic;
      settings.targets = y.data();
      if (weighted) settings.caseWeights = a.data();
      double before = penalisedLogLoss(index, K, n, w, y, weights, lambda);
      bool never = true;
      for (int sweep = 0; sweep < 4; ++sweep) {
        auto check = [&] {
          const double after = penalisedLogLoss(index, K, n, w, y, weights, lambda);
          never = never && after <= before + 1e-12 * std::fabs(before);
          before = after;
        };
        veltrano::updateIntercept(sweepState, settings);
        check();
        for (int d = 0; d < 3; ++d) {
          for (int f = 0; f < K[d]; ++f) {
            for (int j = 0; j < V; ++j) {
              veltrano::updateOneWeight(sweepState, settings, d, f, static_cast<std::size_t>(j));
              check();
            }
          }
        }
      }
      const double first = penalisedLogLoss(index, K, n, start, y, weights, lambda);
      expectTrue("the penalised log-loss never rises from one update to the next", never && before < first);

      veltrano::WeightVector w2 = start;
      veltrano::PowerSumCache cache2;
      veltrano::fillPowerSumCache(cache2, K, V, n, index, w2.data());
      std::vector<double> eta2(n);
      veltrano::evaluatePredictions(cache2, K, w2[0], n, eta2.data());
      veltrano::SweepState state2{w2, cache2, eta2, index, h};
      for (int sweep = 0; sweep < 4; ++sweep) veltrano::runSweep(state2, settings);
      bool same = true;
      for (std::size_t q = 0; q < w.size(); ++q) same = same && bits(w[q]) == bits(w2[q]);
      for (int i = 0; i < n; ++i) same = same && bits(eta[i]) == bits(eta2[i]);
      expectTrue("runSweep is the updates one by one", same);
    }
  }
}

// The sweep-level surrogate is a majorise-minimise step of the whole sweep:
// on the same random data the penalised log-loss never rises from one sweep
// to the next, for every order and with case weights. Order 1 alone is
// convex, and there both majorisers reach the same optimum.
void surrogateObjectiveNeverRises() {
  std::uint64_t seed = 777;
  const std::vector<std::vector<int>> models = {{2}, {0, 2}, {0, 0, 2}, {1, 2, 1}};
  const std::vector<double> lambda = {0.3, 0.1, 0.05};
  for (int weighted = 0; weighted < 2; ++weighted) {
    for (const std::vector<int>& k : models) {
      const RandomLogistic data(k, seed);
      const std::vector<double>* weights = weighted ? &data.a : nullptr;
      veltrano::SweepSettings settings{{data.K[0], data.K[1], data.K[2]}, lambda, true};
      settings.loss = veltrano::Loss::kLogistic;
      settings.targets = data.y.data();
      if (weighted) settings.caseWeights = data.a.data();
      settings.majoriser = veltrano::Majoriser::kSweep;
      LogisticState fit(data);
      veltrano::SweepState state = fit.state(data);
      veltrano::Surrogate surrogate = veltrano::makeSurrogate(settings, data.n);
      const double first = penalisedLogLoss(data.index, data.K, data.n, fit.w, data.y, weights, lambda);
      double before = first;
      bool never = true;
      for (int sweep = 0; sweep < 12; ++sweep) {
        veltrano::runSurrogateSweep(state, surrogate);
        const double after = penalisedLogLoss(data.index, data.K, data.n, fit.w, data.y, weights, lambda);
        never = never && after <= before + 1e-12 * std::fabs(before);
        before = after;
      }
      const char* model = k.size() == 1 ? "order 1" : k.size() == 2 ? "order 2" : k[0] == 0 ? "order 3" : "mixed";
      std::string what = std::string("the penalised log-loss never rises from one surrogate sweep to the next: ") +
                         model + (weighted ? ", weighted" : "");
      expectTrue(what.c_str(), never && before < first);
      if (k.size() > 1) continue;
      LogisticState other(data);
      veltrano::SweepState otherState = other.state(data);
      veltrano::SweepSettings perUpdate = settings;
      perUpdate.majoriser = veltrano::Majoriser::kUpdate;
      for (int sweep = 0; sweep < 400; ++sweep) {
        veltrano::runSurrogateSweep(state, surrogate);
        veltrano::runSweep(otherState, perUpdate);
      }
      const double bySweep = penalisedLogLoss(data.index, data.K, data.n, fit.w, data.y, weights, lambda);
      const double byUpdate = penalisedLogLoss(data.index, data.K, data.n, other.w, data.y, weights, lambda);
      expectTrue("order 1: both majorisers reach the same optimum", std::fabs(bySweep - byUpdate) <= 1e-12 * byUpdate);
    }
  }
}

// One surrogate sweep by hand. Two cases of one order-1 variable (values 2
// and 1, targets 1 and 0), w0 = 0, w1 = 0.5, lambda 1: eta = (1, 0.5); the
// residuals r = (sigmoid(eta) - y) / (1/4) and anchors z = eta - r; the
// squared intercept step t = (r0 + r1) / -2 shifts both residuals; the
// order-1 step with lambda 4, new = -num / den, num = sum of (r - w x) x and
// den = sum of (x^2 + 4); then eta = z + r. With case weights (3, 0.5) the
// intercept's sum and total and each term of num and den take the weights.
void surrogateSweepByHand() {
  const double eta[2] = {1.0, 0.5}, x[2] = {2.0, 1.0}, y[2] = {1.0, 0.0}, a[2] = {3.0, 0.5};
  for (int weighted = 0; weighted < 2; ++weighted) {
    Fixture fx({{0, 0, 2.0}, {1, 0, 1.0}}, {0.0, 0.5}, {1}, {0.0, 0.0});
    std::vector<double> targets(y, y + 2), caseWeights(a, a + 2);
    veltrano::SweepState state{fx.weights, fx.cache, fx.residuals, fx.index, fx.derivatives};
    veltrano::SweepSettings settings{{1, 0, 0}, {1.0}, true};
    settings.loss = veltrano::Loss::kLogistic;
    settings.targets = targets.data();
    if (weighted) settings.caseWeights = caseWeights.data();
    settings.majoriser = veltrano::Majoriser::kSweep;
    veltrano::Surrogate surrogate = veltrano::makeSurrogate(settings, 2);
    veltrano::runSurrogateSweep(state, surrogate);
    double r[2], z[2];
    for (int i = 0; i < 2; ++i) {
      r[i] = (1.0 / (1.0 + veltrano::libExp(-eta[i])) - y[i]) / 0.25;
      z[i] = eta[i] - r[i];
    }
    const double t = weighted ? (3.0 * (r[0] - 0.0) + 0.5 * (r[1] - 0.0)) / (-(3.0 + 0.5))
                              : ((r[0] - 0.0) + (r[1] - 0.0)) / (-2.0);
    for (int i = 0; i < 2; ++i) r[i] = (t - 0.0) + r[i];
    double num = 0.0, den = 0.0;
    for (int i = 0; i < 2; ++i) {
      const double w = weighted ? a[i] : 1.0;
      num = num + (weighted ? w * ((r[i] - 0.5 * x[i]) * x[i]) : (r[i] - 0.5 * x[i]) * x[i]);
      den = den + (weighted ? w * (x[i] * x[i] + 4.0) : x[i] * x[i] + 4.0);
    }
    const double updated = (-num) / den;
    const char* tag = weighted ? " (weighted)" : "";
    expectSame((std::string("surrogate sweep: intercept") + tag).c_str(), fx.weights[0], t);
    expectSame((std::string("surrogate sweep: order-1 weight") + tag).c_str(), fx.weights[1], updated);
    for (int i = 0; i < 2; ++i) {
      expectSame((std::string("surrogate sweep: eta = z + r") + tag).c_str(), fx.residuals[i],
                 z[i] + ((updated - 0.5) * x[i] + r[i]));
    }
  }
  // The unweighted values, worked with these operations.
  Fixture fx({{0, 0, 2.0}, {1, 0, 1.0}}, {0.0, 0.5}, {1}, {0.0, 0.0});
  std::vector<double> targets(y, y + 2);
  veltrano::SweepState state{fx.weights, fx.cache, fx.residuals, fx.index, fx.derivatives};
  veltrano::SweepSettings settings{{1, 0, 0}, {1.0}, true};
  settings.loss = veltrano::Loss::kLogistic;
  settings.targets = targets.data();
  veltrano::Surrogate surrogate = veltrano::makeSurrogate(settings, 2);
  veltrano::runSurrogateSweep(state, surrogate);
  // t = -0.70704, new = 0.32945 (num = -4.2828, den = 13), eta = (-0.04814, -0.37759).
  expectSame("surrogate sweep: intercept in hex", fx.weights[0], -0x1.6a0099551cc9cp-1);
  expectSame("surrogate sweep: weight in hex", fx.weights[1], 0x1.515a5ce756c9p-2);
  expectSame("surrogate sweep: eta 0 in hex", fx.residuals[0], -0x1.8a63c6dc600cp-5);
  expectSame("surrogate sweep: eta 1 in hex", fx.residuals[1], -0x1.82a6d5c2e2ca8p-2);
}

// Hand-worked logistic updates. One case, one order-1 variable of value 2.0,
// target 1, weight 0.5, no intercept, lambda 1: eta = 1, g = sigmoid(1) - 1,
// num = g x 2 + 0.5, den = 4 x 0.25 + 1 = 2, new = 0.5 - num / 2. With case
// weight 3 the terms are tripled. Intercept: targets (1, 1, 0) at w0 = 0
// give s = -0.5, q = 0.75, t = 0 - (-0.5 / 0.75).
void logisticUpdates() {
  const double g = 1.0 / (1.0 + veltrano::libExp(-1.0)) - 1.0;
  for (int weighted = 0; weighted < 2; ++weighted) {
    Fixture fx({{0, 0, 2.0}}, {0.0, 0.5}, {1}, {0.0});
    std::vector<double> y = {1.0}, a = {3.0};
    veltrano::SweepState state{fx.weights, fx.cache, fx.residuals, fx.index, fx.derivatives};
    veltrano::SweepSettings settings{{1, 0, 0}, {1.0}, false};
    settings.loss = veltrano::Loss::kLogistic;
    settings.targets = y.data();
    if (weighted) settings.caseWeights = a.data();
    veltrano::runSweep(state, settings);
    const double num = weighted ? 3.0 * (g * 2.0 + 1.0 * 0.5) : g * 2.0 + 1.0 * 0.5;
    const double den = weighted ? 3.0 * ((2.0 * 2.0) * 0.25 + 1.0) : (2.0 * 2.0) * 0.25 + 1.0;
    const double want = 0.5 - num / den;
    expectSame("logistic order 1 step", fx.weights[1], want);
    expectSame("logistic: eta moves as a residual", fx.residuals[0], (want - 0.5) * 2.0 + 1.0);
  }
  Fixture three({}, {0.0}, {}, {0.0, 0.0, 0.0}, 3);
  std::vector<double> y = {1.0, 1.0, 0.0};
  veltrano::SweepState state{three.weights, three.cache, three.residuals, three.index, three.derivatives};
  veltrano::SweepSettings settings{{0, 0, 0}, {}, true};
  settings.loss = veltrano::Loss::kLogistic;
  settings.targets = y.data();
  veltrano::runSweep(state, settings);
  expectSame("logistic intercept step", three.weights[0], 0.0 - (-0.5 / 0.75));
  expectSame("logistic intercept step is 2/3", three.weights[0], 0x1.5555555555555p-1);
  // A variable whose cases all weigh 0: 0 / 0 gives +0.0.
  Fixture none({{0, 0, 2.0}}, {0.0, -0.5}, {1}, {0.0});
  std::vector<double> one = {1.0}, nothing = {0.0};
  veltrano::SweepState s0{none.weights, none.cache, none.residuals, none.index, none.derivatives};
  veltrano::SweepSettings z{{1, 0, 0}, {1.0}, false};
  z.loss = veltrano::Loss::kLogistic;
  z.targets = one.data();
  z.caseWeights = nothing.data();
  veltrano::runSweep(s0, z);
  expectSame("weight 0 everywhere gives +0.0", none.weights[1], +0.0);
}

// The per-variable penalty forms, worked by hand. Two cases; variable 0 has
// values 2 (case 0) and 1 (case 1), variable 1 the value 1 in case 0,
// variable 2 no entry, variable 3 the value 3 in case 1: counts m = (2, 1, 0,
// 1), mean m = 4 / 3. With case weights (0.5, 2): m = (2.5, 0.5, 0, 2), mean
// m = 5 / 3. Order 1, no intercept, weights (0.5, 0.25, 0.75, -0.5), targets
// (3, 1): predictions 1.25 and -1, residuals -1.75 and -2. The update of
// variable 0 (w = 0.5, h = x) sums num = (-1.75 - 1) x 2 + (-2 - 0.5) x 1 =
// -8 and den = 4 + 1, then adds lambda x c_0 to den; the logistic update
// (targets 1 and 0) sums g h and h^2 / 4 and adds lambda x c_0 x w to num and
// lambda x c_0 to den. Variable 2 gets +0.0 from its 0.75.
void penaltyForms() {
  using veltrano::Penalty;
  const std::vector<std::vector<double>> rows = {{0, 0, 2.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 3, 3.0}};
  const std::vector<double> a = {0.5, 2.0};
  Fixture counted(rows, {0.0, 0.5, 0.25, 0.75, -0.5}, {1}, {3.0, 1.0});
  const double mean = 4.0 / 3.0, weightedMean = (2.5 + 0.5 + 2.0) / 3.0;
  const std::vector<double> sqrtCounts = veltrano::penaltyCounts(counted.index, Penalty::kSqrt, nullptr);
  const std::vector<double> weightCounts = veltrano::penaltyCounts(counted.index, Penalty::kWeight, nullptr);
  const std::vector<double> weightedSqrt = veltrano::penaltyCounts(counted.index, Penalty::kSqrt, a.data());
  const double wantSqrt[] = {std::sqrt(2.0 * mean), std::sqrt(1.0 * mean), 0.0, std::sqrt(1.0 * mean)};
  const double wantWeighted[] = {std::sqrt(2.5 * weightedMean), std::sqrt(0.5 * weightedMean), 0.0,
                                 std::sqrt(2.0 * weightedMean)};
  for (int j = 0; j < 4; ++j) {
    expectSame("sqrt counts", sqrtCounts[j], wantSqrt[j]);
    expectSame("weight counts", weightCounts[j], j == 2 ? 0.0 : mean);
    expectSame("weighted sqrt counts", weightedSqrt[j], wantWeighted[j]);
  }
  expectTrue("entry: no counts", veltrano::penaltyCounts(counted.index, Penalty::kEntry, nullptr).empty());
  expectSame("4/3 as a literal", mean, 0x1.5555555555555p+0);

  const double lambda = 0.3;
  const double g0 = 1.0 / (1.0 + veltrano::libExp(-1.25)) - 1.0;
  const double g1 = 1.0 / (1.0 + veltrano::libExp(1.0)) - 0.0;
  struct Case {
    const char* what;
    Penalty form;
    bool logistic;
    bool weighted;
    double want;
  };
  const double c0 = std::sqrt(2.0 * mean), cw0 = std::sqrt(2.5 * weightedMean);
  const Case cases[] = {
      {"squared, sqrt", Penalty::kSqrt, false, false, (-(-8.0)) / (5.0 + lambda * c0)},
      {"squared, weight", Penalty::kWeight, false, false, (-(-8.0)) / (5.0 + lambda * mean)},
      {"weighted squared, sqrt", Penalty::kSqrt, false, true,
       (-(0.5 * ((-1.75 - 0.5 * 2.0) * 2.0) + 2.0 * ((-2.0 - 0.5 * 1.0) * 1.0))) /
           ((0.5 * (2.0 * 2.0) + 2.0 * (1.0 * 1.0)) + lambda * cw0)},
      {"logistic, weight", Penalty::kWeight, true, false,
       0.5 - ((g0 * 2.0 + g1 * 1.0) + (lambda * mean) * 0.5) /
                 (((2.0 * 2.0) * 0.25 + (1.0 * 1.0) * 0.25) + lambda * mean)},
      {"weighted logistic, sqrt", Penalty::kSqrt, true, true,
       0.5 - ((0.5 * (g0 * 2.0) + 2.0 * (g1 * 1.0)) + (lambda * cw0) * 0.5) /
                 ((0.5 * ((2.0 * 2.0) * 0.25) + 2.0 * ((1.0 * 1.0) * 0.25)) + lambda * cw0)},
  };
  const std::vector<double> logisticTargets = {1.0, 0.0};
  for (const Case& c : cases) {
    // The logistic loss keeps the prediction itself: targets 0 in the fixture.
    Fixture fx(rows, {0.0, 0.5, 0.25, 0.75, -0.5}, {1}, c.logistic ? std::vector<double>{0.0, 0.0} : std::vector<double>{3.0, 1.0});
    const std::vector<double> counts = veltrano::penaltyCounts(fx.index, c.form, c.weighted ? a.data() : nullptr);
    veltrano::SweepState state{fx.weights, fx.cache, fx.residuals, fx.index, fx.derivatives};
    veltrano::SweepSettings settings{{1, 0, 0}, {lambda}, false};
    if (c.logistic) {
      settings.loss = veltrano::Loss::kLogistic;
      settings.targets = logisticTargets.data();
    }
    if (c.weighted) settings.caseWeights = a.data();
    settings.penaltyCounts = counts.data();
    veltrano::updateOneWeight(state, settings, 0, 0, 0);
    expectSame(c.what, fx.weights[1], c.want);
    veltrano::updateOneWeight(state, settings, 0, 0, 2);
    expectTrue("a variable without entries gets +0.0", bits(fx.weights[3]) == bits(+0.0));
  }
}

// The runs: neighbours that share a case start a new run; a variable's own
// repeated case does not.
void runCuts() {
  std::vector<double> m = {0, 1, 1, 2, 3,   // cases
                           0, 0, 1, 1, 2,   // variables: 0 has case 0 twice
                           1, 1, 1, 1, 1};  // values
  const veltrano::TripletMatrix mX{m.data(), 5, 3};
  const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, 3);
  const veltrano::SweepSchedule schedule = veltrano::buildSweepSchedule(index, 4, 1, veltrano::defaultScheduleLimits());
  // 0 {0, 1}, 1 {1, 2} share case 1; 2 {3} joins 1's run
  expectTrue("two runs", schedule.runs == 2);
}

// A worker's exception, and one from the caller's checkpoint, reach the caller
// after every item in flight has ended; the pool serves the next call.
void poolFailures() {
  veltrano::ThreadPool pool(4);
  std::vector<int> done(64, 0);
  auto body = [&](std::size_t i, int) {
    if (i == 17) throw std::runtime_error("item 17");
    done[i] = 1;
  };
  std::string message;
  try {
    pool.parallelFor(64, body);
  } catch (std::runtime_error& e) {
    message = e.what();
  }
  expectTrue("a worker's exception reaches the caller", message == "item 17");
  // Workers hold their first items until the caller has reached its third
  // checkpoint, so that it does, however the threads are scheduled.
  std::atomic<int> calls{0};
  pool.setCheckpoint([&calls] {
    if (++calls == 3) throw std::runtime_error("interrupted");
  });
  message.clear();
  auto quiet = [&](std::size_t i, int thread) {
    while (thread != 0 && calls.load() < 3) std::this_thread::yield();
    done[i] = 2;
  };
  try {
    pool.parallelFor(64, quiet);
  } catch (std::runtime_error& e) {
    message = e.what();
  }
  expectTrue("the checkpoint's exception reaches the caller", message == "interrupted");
  pool.setCheckpoint(nullptr);
  std::fill(done.begin(), done.end(), 0);
  auto all = [&](std::size_t i, int) { done[i] = 3; };
  pool.parallelFor(64, all);
  expectTrue("the pool serves the next call", std::count(done.begin(), done.end(), 3) == 64);

  // While long items run on workers, the caller's checkpoint runs on; once it
  // throws, the items see cancelled() and stop. The caller's own items wait
  // until a worker has started one.
  std::atomic<bool> started{false};
  std::atomic<int> stoppedEarly{0};
  calls.store(0);
  pool.setCheckpoint([&calls] {
    if (++calls == 3) throw std::runtime_error("interrupted");
  });
  const veltrano::Poll cancel = pool.cancelPoll();
  auto longItems = [&](std::size_t, int thread) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (thread == 0) {
      while (!started.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return;
    }
    started.store(true);
    while (std::chrono::steady_clock::now() < until) {
      try {
        cancel();
      } catch (std::runtime_error&) {
        ++stoppedEarly;
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  message.clear();
  try {
    pool.parallelFor(8, longItems);
  } catch (std::runtime_error& e) {
    message = e.what();
  }
  expectTrue("the caller's interrupt wins over the items' cancellation", message == "interrupted");
  expectTrue("the workers' items stopped when cancelled", stoppedEarly.load() >= 1);
}

// The scores on hand-worked cases: every sum below is exact in doubles, so
// the wanted values are the same roundings of the same quotients.
void scores() {
  using veltrano::areaUnderCurve;
  using veltrano::meanLogLoss;
  using veltrano::rootMeanSquare;
  const std::vector<double> r{3.0, 4.0};
  const std::vector<double> a{1.0, 3.0};
  expectSame("RMSE", rootMeanSquare(r), std::sqrt(12.5));
  expectSame("weighted RMSE", rootMeanSquare(r, &a), std::sqrt(57.0 / 4.0));
  const std::vector<double> eta{0.0, 0.0};
  const std::vector<double> y01{0.0, 1.0};
  expectSame("log-loss at 0", meanLogLoss(eta, y01), std::log(2.0));
  const std::vector<double> onlySecond{0.0, 2.0};
  expectSame("weighted log-loss", meanLogLoss(eta, y01, &onlySecond), std::log(2.0));
  // No overflow: log(1 + exp(800)) is 800 + log(1 + exp(-800)) = 800.
  expectSame("log-loss of a large linear predictor", meanLogLoss({800.0}, {0.0}), 800.0);
  expectSame("log-loss of a large negative one", meanLogLoss({-800.0}, {1.0}), 800.0);
  expectSame("AUC", areaUnderCurve({0.1, 0.4, 0.35, 0.8}, {0.0, 0.0, 1.0, 1.0}), 0.75);
  expectSame("AUC with a tie", areaUnderCurve({1.0, 1.0, 2.0}, {1.0, 0.0, 1.0}), 0.75);
  const std::vector<double> w{1.0, 2.0, 3.0};
  expectSame("weighted AUC", areaUnderCurve({1.0, 2.0, 3.0}, {0.0, 1.0, 0.0}, &w), 0.25);
  const std::vector<double> dropped{1.0, 1.0, 0.0};
  expectSame("a case of weight 0 counts for nothing", areaUnderCurve({1.0, 2.0, 3.0}, {0.0, 1.0, 0.0}, &dropped),
             1.0);
  expectTrue("AUC of one class is NaN", std::isnan(areaUnderCurve({1.0, 2.0}, {1.0, 1.0})));
  expectTrue("AUC with a NaN score is NaN", std::isnan(areaUnderCurve({1.0, NAN}, {0.0, 1.0})));

  // Squared statistics: fitted values e + y clamped to [1, 3], and the RMSE
  // of the clamped (0.5, -1, 0) and the unclamped (0.5, -3, 2) errors.
  const veltrano::TargetRange range{1.0, 3.0};
  const veltrano::FitStats squared = veltrano::SquaredLoss::fitStats({0.5, -3.0, 2.0}, {1.0, 2.0, 3.0}, range, nullptr);
  expectTrue("squared statistics' names", squared.scores.size() == 2 &&
                                              std::string(squared.scores[0].name) == "rmse" &&
                                              std::string(squared.scores[1].name) == "rmse_unclamped" &&
                                              std::string(squared.fittedName) == "fitted.values");
  expectSame("clamped RMSE", squared.scores[0].value, std::sqrt(1.25 / 3.0));
  expectSame("unclamped RMSE", squared.scores[1].value, std::sqrt(13.25 / 3.0));
  expectTrue("clamped fitted values", squared.fitted == std::vector<double>({1.5, 1.0, 3.0}));
  const veltrano::FitStats logistic = veltrano::LogisticLoss::fitStats({0.0, 0.0}, y01, range, nullptr);
  expectTrue("logistic statistics' names", logistic.scores.size() == 2 &&
                                               std::string(logistic.scores[0].name) == "logloss" &&
                                               std::string(logistic.scores[1].name) == "auc" &&
                                               std::string(logistic.fittedName) == "linear.predictors");
  expectSame("training log-loss", logistic.scores[0].value, std::log(2.0));
  expectSame("training AUC of a tie", logistic.scores[1].value, 0.5);
  // The validation RMSE is that of the predictions clamped to the range.
  std::vector<double> predictions{0.0, 5.0};
  double auc = 0.0;
  expectSame("validation RMSE, clamped",
             veltrano::SquaredLoss::validScore(predictions, {1.0, 2.0}, veltrano::TargetRange{1.0, 4.0}, nullptr, auc),
             std::sqrt(2.0));
  predictions = {2.0, 1.0};
  const double validLogLoss = veltrano::LogisticLoss::validScore(predictions, y01, range, nullptr, auc);
  expectSame("validation log-loss", validLogLoss, meanLogLoss({2.0, 1.0}, y01));
  expectSame("validation AUC", auc, 0.0);
}

}  // namespace

// The columns' index by variable and view by case are those of the triplets
// they stand for (codes outside the levels, 0 and NaN values give none), and
// their passes poll as the passes over triplets do.
void columnsStandForTheirTriplets() {
  using veltrano::DataColumn;
  const int n = 6;
  const int codes[n] = {2, 0, 1, std::numeric_limits<int>::min(), 3, 2};  // 0 and NA: none; 3 > levels
  const double values[n] = {0.5, 0.0, -1.0, std::nan(""), 4.0, 1.5};
  const int integers[n] = {1, 0, 2, std::numeric_limits<int>::min(), 0, 3};
  const int pointers[3] = {0, 2, 4};
  const int rows[4] = {1, 5, 0, 3};
  const double stored[4] = {2.0, 0.0, 6.0, 8.0};
  const double divisors[2] = {1.0, 4.0};
  veltrano::ColumnData data;
  data.cases = n;
  DataColumn a;  // codes of 2 levels, variables 3 and 4
  a.kind = DataColumn::kCodes, a.first = 3, a.width = 2, a.length = n, a.codes = codes;
  DataColumn b;  // values centred and scaled, variable 0
  b.kind = DataColumn::kValues, b.first = 0, b.width = 1, b.length = n, b.values = values;
  b.scaled = true, b.center = 0.5, b.scale = 2.0;
  DataColumn c;  // integers, variable 5
  c.kind = DataColumn::kValues, c.first = 5, c.width = 1, c.length = n, c.integers = integers;
  DataColumn d;  // a sparse matrix of 2 columns, variables 1 and 2
  d.kind = DataColumn::kSparse, d.first = 1, d.width = 2, d.length = n, d.pointers = pointers, d.rowIndex = rows;
  d.stored = stored, d.divisors = divisors;
  data.columns = {a, b, c, d};
  // the same entries as triplets, column by column
  const std::vector<std::vector<double>> triplets = {
      {0, 4, 1}, {2, 3, 1}, {5, 4, 1},
      {1, 0, (0.0 - 0.5) / 2.0}, {2, 0, (-1.0 - 0.5) / 2.0}, {4, 0, (4.0 - 0.5) / 2.0}, {5, 0, (1.5 - 0.5) / 2.0},
      {0, 5, 1}, {2, 5, 2}, {5, 5, 3},
      {1, 1, 2}, {0, 2, 6.0 / 4.0}, {3, 2, 8.0 / 4.0}};
  std::vector<double> matrix(3 * triplets.size());
  for (std::size_t r = 0; r < triplets.size(); ++r) {
    for (std::size_t k = 0; k < 3; ++k) matrix[k * triplets.size() + r] = triplets[r][k];
  }
  const veltrano::TripletMatrix mX{matrix.data(), static_cast<int>(triplets.size()), 3};
  const veltrano::ColumnTally tally = veltrano::tallyColumns(data);
  expectTrue("columns: entries", tally.entries == triplets.size());
  expectTrue("columns: variables", tally.variables == veltrano::countCasesAndVariables(mX).variables);
  const veltrano::VariableIndex want = veltrano::buildVariableIndex(mX, 6);
  const veltrano::VariableIndex got = veltrano::buildColumnIndex(data, 6);
  expectTrue("columns: index", got.offsets == want.offsets && got.cases == want.cases);
  for (std::size_t t = 0; t < want.values.size(); ++t) expectSame("columns: index value", got.values[t], want.values[t]);
  veltrano::CaseView byCase = veltrano::sortColumnsByCase(data, n);
  veltrano::CaseView byRows = veltrano::sortRowsByCase(mX, n);
  veltrano::ThreadPool pool(2);
  veltrano::finishCaseView(byCase, std::vector<int>(6, -1), pool);
  veltrano::finishCaseView(byRows, std::vector<int>(6, -1), pool);
  expectTrue("columns: view by case", byCase.offsets == byRows.offsets && byCase.rows == byRows.rows &&
                                          byCase.variables == byRows.variables);
  for (std::size_t t = 0; t < byRows.values.size(); ++t) {
    expectSame("columns: view value", byCase.values[t], byRows.values[t]);
  }
  // a long column polls once per kPollRows cases
  std::vector<double> ones(veltrano::kPollRows * 2 + 3, 1.0);
  veltrano::ColumnData longData;
  longData.cases = static_cast<int>(ones.size());
  DataColumn e;
  e.kind = DataColumn::kValues, e.width = 1, e.length = ones.size(), e.values = ones.data();
  longData.columns = {e};
  int polls = 0;
  veltrano::tallyColumns(longData, [&] { ++polls; });
  expectTrue("columns: the tally polls after two pieces of kPollRows cases and a part", polls == 3);
}

// Cases are summed in groups of four: every count of cases from 1 to 9 (full
// groups and a short last one), one-hot and other values, repeated
// variables in a case, on 1 to 7 threads (views copied and read in place),
// gives the predictions and power sums of the walk by variable.
void caseGroups() {
  const std::vector<int> K = {1, 2, 2};
  const std::size_t V = 4;
  for (int n = 1; n <= 9; ++n) {
    std::vector<double> matrix;
    std::vector<std::array<double, 3>> rows;
    // by case and, within a case, by variable, so that four threads and more
    // read the rows in place
    for (int i = 0; i < n; ++i) {
      const int a = i % 4, b = (i + 1) % 4;
      if (b < a) rows.push_back({double(i), double(b), 0.25 * (i + 1) - 1.0});
      rows.push_back({double(i), double(a), 1.0});
      if (i % 3 == 0) rows.push_back({double(i), double(a), 1.5});
      if (b > a) rows.push_back({double(i), double(b), 0.25 * (i + 1) - 1.0});
    }
    for (int c = 0; c < 3; ++c) {
      for (const auto& r : rows) matrix.push_back(r[static_cast<std::size_t>(c)]);
    }
    const veltrano::TripletMatrix mX{matrix.data(), static_cast<int>(rows.size()), 3};
    const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, V);
    std::vector<double> w(static_cast<std::size_t>(veltrano::weightCount(K, V)));
    for (std::size_t p = 0; p < w.size(); ++p) w[p] = 0.3 - 0.07 * static_cast<double>(p % 11);
    std::vector<double> want(static_cast<std::size_t>(n)), zeros(static_cast<std::size_t>(n), 0.0);
    veltrano::predictByFactor(K, V, n, index, w.data(), want.data());
    veltrano::PowerSumCache wantSums;
    veltrano::fillPowerSumCache(wantSums, K, V, n, index, w.data());
    for (int threads : {1, 3, 4, 7}) {
      veltrano::ThreadPool pool(threads);
      const veltrano::CaseView byCase = veltrano::caseViewOf(mX, n, std::vector<int>(V, -1), pool);
      if (threads >= 4) expectTrue("cases in groups: the rows are read in place", byCase.inPlace);
      std::vector<double> got(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n));
      veltrano::predictByCase(K, V, byCase, w.data(), got.data(), pool);
      veltrano::PowerSumCache sums;
      veltrano::fillAndEvaluateByCase(sums, K, V, byCase, w.data(), zeros.data(), e.data(), pool);
      bool same = sums.sums.size() == wantSums.sums.size();
      for (int i = 0; i < n; ++i) same = same && bits(got[i]) == bits(want[i]) && bits(e[i]) == bits(want[i]);
      for (std::size_t q = 0; same && q < sums.sums.size(); ++q) same = bits(sums.sums[q]) == bits(wantSums.sums[q]);
      expectTrue("cases in groups give the walk by variable's values and sums", same);
    }
  }
}

// Triplets given row by row, stored column by column as mX stores them.
std::vector<double> columnMajor(const std::vector<std::vector<double>>& rows) {
  const std::size_t n = rows.size();
  std::vector<double> matrix(3 * n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 3; ++c) matrix[c * n + r] = rows[r][c];
  }
  return matrix;
}

bool sameBits(const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bits(a[i]) != bits(b[i])) return false;
  }
  return true;
}

bool sameIndex(const veltrano::VariableIndex& a, const veltrano::VariableIndex& b) {
  return a.offsets == b.offsets && a.cases == b.cases && a.values.size() == b.values.size() &&
         sameBits(a.values.data(), b.values.data(), a.values.size());
}

// A view's entries (variable, value bits) case by case, whichever way it
// holds them.
std::vector<std::vector<std::pair<int, std::uint64_t>>> viewEntries(const veltrano::CaseView& v) {
  std::vector<std::vector<std::pair<int, std::uint64_t>>> out(v.cases());
  for (std::size_t i = 0; i < v.cases(); ++i) {
    for (std::size_t t = v.offsets[i]; t < v.offsets[i + 1]; ++t) {
      const int row = v.inPlace ? v.rowOf[static_cast<std::size_t>(static_cast<int>(v.variableColumn[t]))] : v.rows[t];
      out[i].emplace_back(v.variables[static_cast<std::size_t>(row)], bits(v.inPlace ? v.valueColumn[t] : v.values[t]));
    }
  }
  return out;
}

std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// The passes over the rows on pools of every size (exact pools: a block per
// thread however few the rows) give what one thread gives: the same counts,
// index, views by case and predictions, and the error of the lowest bad row.
void rowPassesOnThreads() {
  // Rows out of case order, a case repeated within a variable, fractional
  // numbers, variables 1, 4 and 6 without triplets, case 9 without entries.
  std::vector<std::vector<double>> unordered;
  for (int r = 0; r < 61; ++r) {
    const double c = static_cast<double>((r * 7) % 11 == 9 ? 3 : (r * 7) % 11);
    const double v = static_cast<double>((r * 5) % 9 == 1 || (r * 5) % 9 == 4 || (r * 5) % 9 == 6 ? 8 : (r * 5) % 9);
    unordered.push_back({c + (r % 4 == 0 ? 0.5 : 0.0), v + (r % 3 == 0 ? 0.25 : 0.0), 0.5 + 0.125 * (r % 13)});
  }
  unordered.push_back({3, 2, 1.5});
  unordered.push_back({3, 2, 2.5});
  // The same triplets in case order, by variable within each case (read in
  // place), and in case order with one case's variables out of order.
  std::vector<std::vector<double>> ordered = unordered;
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::vector<double>& a, const std::vector<double>& b) {
    return static_cast<int>(a[0]) < static_cast<int>(b[0]) ||
           (static_cast<int>(a[0]) == static_cast<int>(b[0]) && static_cast<int>(a[1]) < static_cast<int>(b[1]));
  });
  std::vector<std::vector<double>> caseOrder = ordered;
  std::swap(caseOrder[21], caseOrder[22]);
  const std::vector<int> K = {1, 2, 1, 0, 0, 0, 0, 0, 0, 0};
  const int V = 9, n = 12;
  veltrano::WeightVector weights(static_cast<std::size_t>(veltrano::weightCount(K, V)));
  for (std::size_t p = 0; p < weights.size(); ++p) weights[p] = 0.03125 * static_cast<double>(p % 11) - 0.125;
  for (const auto* rows : {&unordered, &ordered, &caseOrder}) {
    const std::vector<double> matrix = columnMajor(*rows);
    const veltrano::TripletMatrix mX{matrix.data(), static_cast<int>(rows->size()), 3};
    const veltrano::CaseVariableCounts counts = veltrano::countCasesAndVariables(mX);
    const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, V);
    veltrano::CaseView reference = veltrano::sortRowsByCase(mX, n);
    veltrano::ThreadPool one(1);
    veltrano::finishCaseView(reference, std::vector<int>(V, -1), one);
    std::vector<double> want(n);
    veltrano::predictByFactor(K, V, n, index, weights.data(), want.data());
    for (int threads : {1, 2, 3, 4, 7, 16}) {
      veltrano::ThreadPool pool(threads);
      pool.setExact(true);
      const veltrano::CaseVariableCounts got = veltrano::countCasesAndVariables(mX, pool);
      expectTrue("counts on threads", got.cases == counts.cases && got.variables == counts.variables &&
                                          veltrano::countCases(mX, pool) == counts.cases);
      expectTrue("the index on threads", sameIndex(veltrano::buildVariableIndex(mX, V, pool), index));
      int drawn = 0;
      expectTrue("the index with work alongside",
                 sameIndex(veltrano::buildVariableIndex(mX, V, pool, [&] { ++drawn; }), index) && drawn == 1);
      veltrano::CaseView sorted = veltrano::sortRowsByCase(mX, n, pool);
      veltrano::CaseView plain = veltrano::sortRowsByCase(mX, n);
      expectTrue("the sort by case on threads", sorted.offsets == plain.offsets && sorted.rows == plain.rows &&
                                                    sameBits(sorted.values.data(), plain.values.data(), plain.values.size()));
      const veltrano::CaseView view = veltrano::caseViewOf(mX, n, std::vector<int>(V, -1), pool);
      expectTrue("the finished view on threads", view.offsets == reference.offsets &&
                                                     view.variables == reference.variables &&
                                                     viewEntries(view) == viewEntries(reference));
      expectTrue("rows by case and variable are read in place on 4 threads and more",
                 view.inPlace == (rows == &ordered && threads >= 4));
      std::vector<double> y(n);
      veltrano::predictByCase(K, V, view, weights.data(), y.data(), pool);
      expectTrue("prediction from the view on threads", sameBits(y.data(), want.data(), want.size()));
      veltrano::PowerSumCache byCase, byVariable;
      std::vector<double> e(n), targets(n, 0.0), eRef(n);
      veltrano::fillAndEvaluateByCase(byCase, K, V, view, weights.data(), targets.data(), e.data(), pool);
      veltrano::fillPowerSumCache(byVariable, K, V, n, index, weights.data());
      veltrano::evaluatePredictions(byVariable, K, weights[0], n, eRef.data());
      expectTrue("the fill from the view on threads",
                 byCase.sums.size() == byVariable.sums.size() &&
                     sameBits(byCase.sums.data(), byVariable.sums.data(), byVariable.sums.size()) &&
                     sameBits(e.data(), eRef.data(), n));
    }
  }

  // Bad rows: the lowest is reported with its first failing check, however
  // the rows fall into blocks.
  std::vector<std::vector<double>> bad(200, std::vector<double>{1, 2, 1});
  bad[150] = {-3, std::nan(""), 1};  // both numbers bad: the case is named
  bad[171] = {2, 7, 1};              // at the prediction limit
  bad[190] = {1, -4, 1};
  const std::vector<double> badMatrix = columnMajor(bad);
  const veltrano::TripletMatrix badX{badMatrix.data(), 200, 3};
  const std::string first = errorOf([&] { veltrano::checkTriplets(badX, 7.0); });
  expectTrue("the one-thread check names row 151's case", first.find("row 151: case number -3") != std::string::npos);
  bad[150] = {1, 2, 1};
  const std::vector<double> laterMatrix = columnMajor(bad);
  const veltrano::TripletMatrix laterX{laterMatrix.data(), 200, 3};
  const std::string limit = errorOf([&] { veltrano::checkTriplets(laterX, 7.0); });
  expectTrue("then row 172's variable at the limit", limit.find("row 172: variable number 7 is not below") != std::string::npos);
  for (int threads : {1, 2, 3, 7, 16, 64}) {
    veltrano::ThreadPool pool(threads);
    pool.setExact(true);
    expectTrue("the check on threads reports the lowest bad row",
               errorOf([&] { veltrano::checkTriplets(badX, 7.0, pool); }) == first &&
                   errorOf([&] { veltrano::checkTriplets(laterX, 7.0, pool); }) == limit);
    expectTrue("good rows pass on threads", errorOf([&] { veltrano::checkTriplets(laterX, 1e9, pool); }).find("row 191") != std::string::npos);
    veltrano::ThreadPool unexact(threads);
    expectTrue("short checks on an unexact pool",
               errorOf([&] { veltrano::checkTriplets(badX, 7.0, unexact); }) == first);
  }

  // No rows at all, and fewer rows than threads.
  for (int rows : {0, 1, 3}) {
    const std::vector<std::vector<double>> few(static_cast<std::size_t>(rows), std::vector<double>{2, 1, 0.5});
    const std::vector<double> m = columnMajor(few);
    const veltrano::TripletMatrix small{m.data(), rows, 3};
    veltrano::ThreadPool pool(16);
    pool.setExact(true);
    veltrano::checkTriplets(small, 2.0, pool);
    const veltrano::CaseVariableCounts c = veltrano::countCasesAndVariables(small, pool);
    expectTrue("few rows: counts", c.cases == (rows > 0 ? 3 : 1) && c.variables == (rows > 0 ? 2 : 1));
    expectTrue("few rows: index", sameIndex(veltrano::buildVariableIndex(small, 2, pool), veltrano::buildVariableIndex(small, 2)));
    const veltrano::CaseView view = veltrano::caseViewOf(small, 4, std::vector<int>(2, -1), pool);
    expectTrue("few rows: view", view.cases() == 4 && view.entries() == static_cast<std::size_t>(rows) &&
                                     view.variables.size() == (rows > 0 ? 1u : 0u));
  }
}

// The triplets that columns stand for, column by column, written out plainly.
std::vector<std::vector<double>> columnTriplets(const veltrano::ColumnData& data) {
  std::vector<std::vector<double>> out;
  auto add = [&](std::size_t i, int j, double x) {
    if (x != 0.0 && !std::isnan(x)) out.push_back({double(i), double(j), x});
  };
  for (const veltrano::DataColumn& c : data.columns) {
    if (c.kind == veltrano::DataColumn::kCodes) {
      for (std::size_t i = 0; i < c.length; ++i) {
        if (c.codes[i] >= 1 && c.codes[i] <= c.width) add(i, c.first + c.codes[i] - 1, 1.0);
      }
    } else if (c.kind == veltrano::DataColumn::kValues) {
      for (std::size_t i = 0; i < c.length; ++i) {
        double x = c.values != nullptr ? c.values[i]
                   : c.integers[i] == std::numeric_limits<int>::min() ? std::nan("") : double(c.integers[i]);
        if (c.scaled) x = (x - c.center) / c.scale;
        add(i, c.first, x);
      }
    } else {
      for (int col = 0; col < c.width; ++col) {
        for (int k = c.pointers[col]; k < c.pointers[col + 1]; ++k) {
          add(static_cast<std::size_t>(c.rowIndex[k]), c.first + col,
              c.divisors != nullptr ? c.stored[k] / c.divisors[col] : c.stored[k]);
        }
      }
    }
  }
  return out;
}

// The column passes by blocks on 1 to 16 threads against one thread and the
// triplet passes of the same triplets: the tally, the index, the raw and the
// finished view by case and the prediction, for columns of codes (NA, 0,
// negative and too large codes), doubles (NaN, zeros, scaled), integers (NA,
// zeros, scaled to zero), a sparse matrix (empty columns, stored zeros and
// NaN, divisors, rows out of order and repeated) and their mixtures.
void columnPassesOnThreads() {
  using veltrano::DataColumn;
  // 70001 cases: too many for a counting sort by case on every thread, so a
  // sparse column's view goes by blocks of cases there
  for (const int n : {40, 70001}) {
    const int NA = std::numeric_limits<int>::min();
    std::vector<int> codes(n), moreCodes(n), integers(n), naCodes(n, NA);
    std::vector<double> values(n);
    for (int i = 0; i < n; ++i) {
      const int pick = (i * 7) % 11;
      codes[static_cast<std::size_t>(i)] = pick == 4   ? NA
                                           : pick == 5 ? 0
                                           : pick == 6 ? -2
                                           : pick == 7 ? 4
                                                       : pick % 3 + 1;
      moreCodes[static_cast<std::size_t>(i)] = (i * 5) % 3;  // 0 gives none
      integers[static_cast<std::size_t>(i)] = i % 9 == 2 ? NA : (i * 3) % 5;
      values[static_cast<std::size_t>(i)] = i % 8 == 3 ? std::nan("") : i % 6 == 0 ? 0.0 : 0.125 * (i % 13) - 0.5;
    }
    // sparse columns 0, 2 and 4 empty; rows out of order, a row twice, zeros and NaN stored
    std::vector<int> rows = {5, 1, 39, 0, 17, 17, 22, 8, 30, 2, 3, 38, 11, 12, 13, 0};
    std::vector<double> stored = {1.5,  -2.0, 0.0, 3.0, 0.25, 0.5,  std::nan(""), 4.0,
                                  -1.0, 2.0,  6.0, 0.0, 1.0,  -3.0, 8.0,          0.75};
    for (int k = 0; n > 40 && k < 2 * n; ++k) {
      rows.push_back((k * 7919) % n);
      stored.push_back(0.25 * (k % 7) - 0.5);
    }
    const std::vector<int> pointers = {0, 0, 9, 9, static_cast<int>(rows.size()), static_cast<int>(rows.size())};
    const std::vector<double> divisors = {1.0, 1.0, 2.0, 4.0, 3.0};
    DataColumn a;  // codes of 3 levels, variables 7 to 9
    a.kind = DataColumn::kCodes, a.first = 7, a.width = 3, a.length = n, a.codes = codes.data();
    DataColumn b;  // doubles centred and scaled, variable 0
    b.kind = DataColumn::kValues, b.first = 0, b.width = 1, b.length = n, b.values = values.data();
    b.scaled = true, b.center = -0.25, b.scale = 0.5;
    DataColumn c;  // integers, variable 10
    c.kind = DataColumn::kValues, c.first = 10, c.width = 1, c.length = n, c.integers = integers.data();
    DataColumn d = c;  // the same integers scaled, 2 becoming 0, variable 11
    d.first = 11, d.scaled = true, d.center = 2.0, d.scale = 0.5;
    DataColumn e;  // codes of 2 levels, variables 12 and 13
    e.kind = DataColumn::kCodes, e.first = 12, e.width = 2, e.length = n, e.codes = moreCodes.data();
    DataColumn f;  // a sparse matrix of 5 columns, variables 1 to 5
    f.kind = DataColumn::kSparse, f.first = 1, f.width = 5, f.length = n, f.pointers = pointers.data();
    f.rowIndex = rows.data(), f.stored = stored.data(), f.divisors = divisors.data();
    DataColumn g = a;  // codes that are all NA
    g.codes = naCodes.data();
    const std::vector<int> K = {1, 2, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::vector<DataColumn>> sets = {{a, b, c, d, e}, {f}, {a, f, b, g}, {g}, {e, f, f}};
    for (const std::vector<DataColumn>& set : sets) {
      veltrano::ColumnData data;
      data.columns = set;
      data.cases = n;
      const std::vector<std::vector<double>> triplets = columnTriplets(data);
      const std::vector<double> matrix = columnMajor(triplets);
      const veltrano::TripletMatrix mX{matrix.data(), static_cast<int>(triplets.size()), 3};
      const int V = veltrano::countCasesAndVariables(mX).variables;
      const veltrano::VariableIndex index = veltrano::buildVariableIndex(mX, static_cast<std::size_t>(V));
      const veltrano::CaseView raw = veltrano::sortRowsByCase(mX, n);
      veltrano::CaseView reference = raw;
      veltrano::ThreadPool one(1);
      veltrano::finishCaseView(reference, std::vector<int>(static_cast<std::size_t>(V), -1), one);
      veltrano::WeightVector weights(static_cast<std::size_t>(veltrano::weightCount(K, V)));
      for (std::size_t p = 0; p < weights.size(); ++p) weights[p] = 0.03125 * static_cast<double>(p % 11) - 0.125;
      std::vector<double> want(n);
      veltrano::predictByFactor(K, static_cast<std::size_t>(V), n, index, weights.data(), want.data());
      const veltrano::ColumnTally plain = veltrano::tallyColumns(data);
      expectTrue("columns: the tally counts the triplets", plain.entries == triplets.size() && plain.variables == V);
      for (int threads : {1, 2, 3, 4, 7, 16}) {
        veltrano::ThreadPool pool(threads);
        pool.setExact(true);
        const veltrano::ColumnTally tally = veltrano::tallyColumns(data, pool);
        expectTrue("columns: the tally on threads", tally.entries == plain.entries && tally.variables == V);
        int drawn = 0;
        expectTrue(
            "columns: the index on threads, with work alongside",
            sameIndex(veltrano::buildColumnIndex(data, static_cast<std::size_t>(V), pool, [&] { ++drawn; }), index) &&
                drawn == 1);
        veltrano::CaseView view = veltrano::sortColumnsByCase(data, n, pool, [&] { ++drawn; });
        expectTrue("columns: the view by case on threads is the triplets' sort by case",
                   drawn == 2 && view.offsets == raw.offsets && view.rows == raw.rows &&
                       sameBits(view.values.data(), raw.values.data(), raw.values.size()));
        veltrano::finishCaseView(view, std::vector<int>(static_cast<std::size_t>(V), -1), pool);
        expectTrue("columns: the finished view on threads",
                   view.variables == reference.variables && viewEntries(view) == viewEntries(reference));
        std::vector<double> y(n);
        veltrano::predictByCase(K, static_cast<std::size_t>(V), view, weights.data(), y.data(), pool);
        expectTrue("columns: prediction on threads", sameBits(y.data(), want.data(), want.size()));
      }
    }
    // No cases, one case, and no columns, on 16 threads.
    for (int cases : {0, 1}) {
      if (n > 40) break;
      veltrano::ColumnData data;
      DataColumn one = a, sparse = f;
      one.length = static_cast<std::size_t>(cases);
      const std::vector<int> none = {0, 0, 0, 0, 0, 0};
      sparse.length = static_cast<std::size_t>(cases), sparse.pointers = none.data();
      data.columns = {one, b, sparse};
      data.columns[1].length = static_cast<std::size_t>(cases);
      data.cases = cases;
      veltrano::ThreadPool pool(16);
      pool.setExact(true);
      const std::size_t entries = cases == 1 ? 2u : 0u;  // case 0: code 1 and a value
      const veltrano::ColumnTally tally = veltrano::tallyColumns(data, pool);
      expectTrue("few cases: tally", tally.entries == entries && tally.variables == (cases == 1 ? 8 : 1));
      const veltrano::VariableIndex index = veltrano::buildColumnIndex(data, 8, pool);
      expectTrue("few cases: index",
                 sameIndex(index, veltrano::buildColumnIndex(data, 8)) && index.triplets() == entries);
      const veltrano::CaseView view = veltrano::sortColumnsByCase(data, cases, pool);
      expectTrue("few cases: view", view.cases() == static_cast<std::size_t>(cases) && view.entries() == entries);
      data.columns = {one, b};
      const veltrano::CaseView dense = veltrano::sortColumnsByCase(data, cases, pool);
      expectTrue("few cases: dense view",
                 dense.cases() == static_cast<std::size_t>(cases) && dense.entries() == entries);
    }
  }
  veltrano::ColumnData empty;
  empty.cases = 3;
  veltrano::ThreadPool pool(16);
  pool.setExact(true);
  const veltrano::CaseView view = veltrano::sortColumnsByCase(empty, 3, pool);
  expectTrue("no columns: an empty view of the cases", veltrano::tallyColumns(empty, pool).entries == 0 &&
                                                           view.cases() == 3 && view.entries() == 0 &&
                                                           veltrano::buildColumnIndex(empty, 1, pool).triplets() == 0);
}

int main() {
  interceptOnly();
  orderOne();
  orderTwo();
  orderThree();
  powerSumsOfMixedValues();
  repeatedTriplets();
  degenerateUpdates();
  normalDraws();
  pollsOfTheRowPasses();
  threadedMatchesSequential();
  chainedLongVariables();
  logisticObjectiveNeverRises();
  surrogateObjectiveNeverRises();
  surrogateSweepByHand();
  logisticUpdates();
  penaltyForms();
  runCuts();
  poolFailures();
  scores();
  columnsStandForTheirTriplets();
  caseGroups();
  rowPassesOnThreads();
  columnPassesOnThreads();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
