// Shared types and declarations of the Veltrano core.
//
// Conventions: i is a case number, j a variable number, d an order slot (d = 0 is
// order 1), f a factor within an order, s a power (1-based), k an entry of one
// variable's triplet list. Cases, variables and slots are numbered from 0.
// Counts are 32-bit ints, checked to fit where they enter; flat offsets are
// std::size_t, widened before multiplying. Every floating-point operation is
// written in the order and grouping that fixes its rounding: do not reorder.
//
// This header is free of R: the core can be built and tested without it.
#ifndef VELTRANO_H
#define VELTRANO_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef VELTRANO_NO_THREADS
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

static_assert(sizeof(int) == 4, "Veltrano counts are 32-bit ints");
static_assert(sizeof(double) == 8, "Veltrano values are IEEE doubles");
#ifdef __FAST_MATH__
#error "Veltrano must not be built with fast-math optimisations: results would change"
#endif

namespace veltrano {

// The C library's pow, log and exp, reached through pointers the optimiser
// cannot see through, so that pow(x, 2.0) is never rewritten as x * x (the two
// differ in the last bit now and then) and no call is replaced by an inlined
// approximation. Every power, logarithm and exponential goes through these.
inline double (*volatile libPow)(double, double) = ::pow;
inline double (*volatile libLog)(double) = ::log;
inline double (*volatile libExp)(double) = ::exp;

// Only orders 1 to 3 contribute to predictions and are fitted.
constexpr int kFittedOrders = 3;
// Largest count or position that a 32-bit int may hold in this library.
constexpr std::int64_t kMaxCount = 2147483647;
// How far ahead, in triplets of the flat index, the passes over a variable's
// triplets ask for the per-case sums of a case they will reach.
constexpr std::size_t kPrefetchDistance = 16;

// The data matrix mX: doubles in column-major order, rows (case, variable,
// value, ...). Read in place; never copied.
struct TripletMatrix {
  const double* data;
  int rows;
  int columns;
  double caseNumber(int r) const { return data[r]; }
  double variableNumber(int r) const { return data[static_cast<std::size_t>(rows) + r]; }
  double value(int r) const { return data[2 * static_cast<std::size_t>(rows) + r]; }
};

struct CaseVariableCounts {
  int cases;
  int variables;
};

// An allocator whose resize() leaves new ints and doubles unwritten, for the
// large buffers that a pass fills in full right after: the threads of that
// pass then touch the fresh memory first, rather than the caller zeroing it
// alone.
template <typename T>
struct Unwritten : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Unwritten<U>;
  };
  Unwritten() = default;
  template <typename U>
  Unwritten(const Unwritten<U>&) noexcept {}
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
template <typename T>
using Buffer = std::vector<T, Unwritten<T>>;

// For each variable j, its triplets in row order, stored flat: entries
// offsets[j] to offsets[j + 1] - 1 of cases and values.
struct VariableIndex {
  std::vector<std::size_t> offsets;
  Buffer<int> cases;
  Buffer<double> values;
  std::size_t variables() const { return offsets.size() - 1; }
  std::size_t begin(std::size_t j) const { return offsets[j]; }
  std::size_t end(std::size_t j) const { return offsets[j + 1]; }
  std::size_t triplets() const { return cases.size(); }
  // The number of triplets of the variable that has the most.
  std::size_t longest() const {
    std::size_t most = 0;
    for (std::size_t j = 0; j + 1 < offsets.size(); ++j) most = std::max(most, offsets[j + 1] - offsets[j]);
    return most;
  }
};

// The index as the hot loops read it: raw pointers, taken once per pass. The
// entries of variable j are offsets[j] to offsets[j + 1] - 1; the look-ahead
// of a pass runs on into the next variables, up to `triplets`.
struct IndexView {
  const std::size_t* offsets;
  const int* cases;
  const double* values;
  std::size_t triplets;
  IndexView() : offsets(nullptr), cases(nullptr), values(nullptr), triplets(0) {}
  explicit IndexView(const VariableIndex& index)
      : offsets(index.offsets.data()),
        cases(index.cases.data()),
        values(index.values.data()),
        triplets(index.triplets()) {}
};

using WeightVector = std::vector<double>;

// Power sums P_s(d, f, i) of the fitted orders (orders above the third are
// never read, so they are not stored). The d + 1 sums of one (d, f, i) are
// adjacent, and the cases of one (d, f) form one block.
struct PowerSumCache {
  int cases = 0;
  std::size_t orderStart[kFittedOrders] = {0, 0, 0};
  Buffer<double> sums;
  // Position of P_1(d, f, i); P_s is s - 1 entries further on.
  std::size_t at(int d, int f, int i) const {
    return orderStart[d] +
           (static_cast<std::size_t>(f) * static_cast<std::size_t>(cases) + static_cast<std::size_t>(i)) *
               static_cast<std::size_t>(d + 1);
  }
};

// Called between blocks of long passes, so that a caller can stop the work
// there (by throwing); an empty one does nothing.
using Poll = std::function<void()>;
// Rows of mX between two polls of the passes over the rows.
constexpr std::size_t kPollRows = std::size_t{1} << 20;

// core_pool.cpp: the threads of a call.

// Waiting for another thread: a few pauses, then yielding the core, which on
// a busy machine lets the thread that has the work run.
inline void relax(int round) {
  if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  } else {
#ifndef VELTRANO_NO_THREADS
    std::this_thread::yield();
#endif
  }
}

// A pool of worker threads for one call; the calling thread takes part as
// thread 0 and is the only one that runs the checkpoint (R's interrupt check).
// A parallel-for hands out its items one at a time to whichever thread asks
// first, so a worker the system has not scheduled holds nobody up; it returns
// when every item is done, and rethrows the first exception of any item
// then. Without thread support (VELTRANO_NO_THREADS) the caller does all.
class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  int threads() const { return threads_; }
  // Whether the passes over the rows use every thread however short they are
  // (bExactThreads), rather than those their length is worth.
  bool exact() const { return exact_; }
  void setExact(bool exact) { exact_ = exact; }
  // Whether the current parallel-for has failed (an item threw, or the
  // caller's checkpoint did): long items may poll it and stop early.
  bool cancelled() const { return failed_.load(); }
  // A poll for items on any thread: throws once the parallel-for is cancelled.
  Poll cancelPoll() {
    return [this] {
      if (failed_.load()) throw std::runtime_error("cancelled");
    };
  }
  // Called on the caller between items, and by callers between steps.
  void setCheckpoint(std::function<void()> checkpoint) { checkpoint_ = std::move(checkpoint); }
  void checkpoint() {
    if (checkpoint_) checkpoint_();
  }
  // Items 0 to count - 1: body(item, thread).
  template <typename F>
  void parallelFor(std::size_t count, F& body) {
    runItems(&callItem<F>, &body, count, nullptr, nullptr);
  }
  // The same, while the caller first runs callerWork() (work that must stay
  // on the calling thread), then joins in.
  template <typename F, typename G>
  void parallelForWhile(std::size_t count, F& body, G& callerWork) {
    runItems(&callItem<F>, &body, count, &callWork<G>, &callerWork);
  }

 private:
  using RawItem = void (*)(void*, std::size_t, int);
  using RawWork = void (*)(void*);
  template <typename F>
  static void callItem(void* body, std::size_t item, int thread) {
    (*static_cast<F*>(body))(item, thread);
  }
  template <typename G>
  static void callWork(void* work) {
    (*static_cast<G*>(work))();
  }
  void runItems(RawItem body, void* context, std::size_t count, RawWork callerWork, void* callerContext);
  void record(std::exception_ptr error);
  int threads_;
  bool exact_ = false;
  std::function<void()> checkpoint_;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
#ifndef VELTRANO_NO_THREADS
  void work(int thread);
  bool claim(std::uint32_t generation, std::uint32_t& item, std::size_t& count);
  void finishItem(std::size_t count);
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current parallel-for: its generation, item count and next item.
  // The ticket, claimed by every thread, and the count of finished items,
  // raised by every thread, each on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  alignas(64) std::atomic<std::size_t> finished_{0};
  alignas(64) char padding_ = 0;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> callerWaits_{false};
  std::atomic<bool> stopping_{false};
  RawItem body_ = nullptr;
  void* context_ = nullptr;
#endif
};

// core_triplets.cpp: limits, counts, the index by variable and the view by case.
// Each pass over the rows comes in two forms: on a pool, in blocks of rows
// (one per thread the rows are worth), polling the pool's checkpoint on the
// caller; and on the caller alone, polling poll. Both give the same result
// and the same error at every thread count. The sorts take work for the
// caller to do alongside their longest pass (R-bound work such as the draws).
using Work = std::function<void()>;

// The passes by blocks of rows that the triplets' and the columns' passes
// share (rows: mX's rows, or the stream of the columns' cases and stored
// values). A pass over rows 0 to rows - 1 is cut into `count` blocks of
// nearly equal length, block b one item of the pool.
struct RowBlocks {
  std::size_t rows;
  std::size_t count;
  std::size_t begin(std::size_t b) const { return rows / count * b + std::min(b, rows % count); }
  std::size_t end(std::size_t b) const { return begin(b + 1); }
};
// The threads a pass over `work` rows is worth (threadsForWork; every
// thread of an exact pool).
int threadsFor(std::size_t work, ThreadPool& pool);
// Blocks for a pass over the rows: one per thread that the rows are worth. A
// sort into `keys` lists has no more blocks than rows per key (or 2^16 per key
// on an exact pool), so that the blocks' counts take at most a word per row.
RowBlocks blocksFor(std::size_t rows, ThreadPool& pool, std::size_t keys = 0);
// The pool of one thread that the Poll-taking forms of the passes run on:
// their one block polls after every kPollRows rows.
ThreadPool& callerPool(ThreadPool& one, const Poll& poll);

// Runs body(begin, end) over rows from to to - 1 in pieces of kPollRows rows
// within one item, polling after each piece: the calling thread (thread 0)
// runs the pool's checkpoint, a worker stops once the pass is cancelled.
template <typename Body>
void inPieces(ThreadPool& pool, int thread, std::size_t from, std::size_t to, Body body) {
  for (std::size_t begin = from; begin < to; begin += kPollRows) {
    const std::size_t end = to - begin < kPollRows ? to : begin + kPollRows;
    body(begin, end);
    if (thread == 0) {
      pool.checkpoint();
    } else if (pool.cancelled()) {
      throw std::runtime_error("cancelled");
    }
  }
}

// Runs body(begin, end, b) over every block b, piece by piece in row order,
// on the pool, while the caller first does alongside() when there is one.
template <typename Body>
void forBlocks(const RowBlocks& blocks, ThreadPool& pool, Body body, const Work& alongside = Work()) {
  auto item = [&](std::size_t b, int thread) {
    inPieces(pool, thread, blocks.begin(b), blocks.end(b),
             [&](std::size_t begin, std::size_t end) { body(begin, end, b); });
  };
  if (alongside) {
    Work caller = alongside;
    pool.parallelForWhile(blocks.count, item, caller);
  } else {
    pool.parallelFor(blocks.count, item);
  }
}

// A stable counting sort into the lists offsets[k] to offsets[k + 1] - 1:
// each(begin, end, visit) calls visit(key, item) for every item that rows
// begin to end - 1 hold, in row order (key below keys; a row may hold none),
// and put(at, item) places an item at position at. Each block counts its
// keys; the sums give every (block, key) the position of its first item, and
// each block then places its items in row order: the same lists, each in row
// order, as one pass over all rows gives. The caller's allocate() runs between
// the counts and the placing (offsets complete), its alongside() while the
// workers place.
template <typename Offsets, typename Each, typename Allocate, typename Put>
void sortByKey(const RowBlocks& blocks, std::size_t keys, ThreadPool& pool, Offsets& offsets, Each each,
               Allocate allocate, Put put, const Work& alongside) {
  offsets.assign(keys + 1, 0);
  if (blocks.count == 1) {
    // offsets[k] serves as the write cursor of key k, then is shifted back.
    forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t) {
      each(begin, end, [&](std::size_t k, const auto&) { ++offsets[k + 1]; });
    });
    for (std::size_t k = 0; k < keys; ++k) offsets[k + 1] += offsets[k];
    allocate();
    forBlocks(
        blocks, pool,
        [&](std::size_t begin, std::size_t end, std::size_t) {
          each(begin, end, [&](std::size_t k, const auto& item) { put(offsets[k]++, item); });
        },
        alongside);
    for (std::size_t k = keys; k > 0; --k) offsets[k] = offsets[k - 1];
    offsets[0] = 0;
    return;
  }
  // cursor[b * keys + k]: block b's count of key k, then its next position
  // (below 2^32: blocksFor keeps longer passes to one block).
  Buffer<std::uint32_t> cursor(blocks.count * keys);
  const RowBlocks slices{keys, static_cast<std::size_t>(threadsFor(blocks.count * keys, pool))};
  auto zero = [&](std::size_t s, int) {
    for (std::size_t b = 0; b < blocks.count; ++b) {
      std::fill(cursor.begin() + static_cast<std::ptrdiff_t>(b * keys + slices.begin(s)),
                cursor.begin() + static_cast<std::ptrdiff_t>(b * keys + slices.end(s)), 0u);
    }
  };
  pool.parallelFor(slices.count, zero);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    std::uint32_t* count = cursor.data() + b * keys;
    each(begin, end, [&](std::size_t k, const auto&) { ++count[k]; });
  });
  // By slices of keys: the blocks' counts become each block's start within
  // its key's list, offsets[k + 1] the list's length.
  auto within = [&](std::size_t s, int) {
    for (std::size_t b = 0; b < blocks.count; ++b) {
      std::uint32_t* count = cursor.data() + b * keys;
      for (std::size_t k = slices.begin(s); k < slices.end(s); ++k) {
        const std::uint32_t c = count[k];
        count[k] = static_cast<std::uint32_t>(offsets[k + 1]);
        offsets[k + 1] += c;
      }
    }
  };
  pool.parallelFor(slices.count, within);
  for (std::size_t k = 0; k < keys; ++k) offsets[k + 1] += offsets[k];
  auto shift = [&](std::size_t s, int) {
    for (std::size_t b = 0; b < blocks.count; ++b) {
      std::uint32_t* count = cursor.data() + b * keys;
      for (std::size_t k = slices.begin(s); k < slices.end(s); ++k) {
        count[k] = static_cast<std::uint32_t>(count[k] + offsets[k]);
      }
    }
  };
  pool.parallelFor(slices.count, shift);
  allocate();
  forBlocks(
      blocks, pool,
      [&](std::size_t begin, std::size_t end, std::size_t b) {
        std::uint32_t* next = cursor.data() + b * keys;
        each(begin, end, [&](std::size_t k, const auto& item) { put(static_cast<std::size_t>(next[k]++), item); });
      },
      alongside);
}

std::string formatNumber(double x);  // as R users read numbers: 1.5, NaN, Inf
void checkTriplets(const TripletMatrix& mX, double variableLimit, const Poll& poll = Poll(),
                   const std::string& name = "mX", const std::string& limitName = "the model's number of variables");
void checkTriplets(const TripletMatrix& mX, double variableLimit, ThreadPool& pool, const std::string& name = "mX",
                   const std::string& limitName = "the model's number of variables");
int countCases(const TripletMatrix& mX, const Poll& poll = Poll());
int countCases(const TripletMatrix& mX, ThreadPool& pool);
CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, const Poll& poll = Poll());
CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, ThreadPool& pool);
// A number of cases given by the caller (iCases): refused below counted.
int givenCases(int given, int counted);
VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, const Poll& poll = Poll());
VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, ThreadPool& pool,
                                 const Work& alongside = Work());

// The triplets by case: for case i, entries offsets[i] to offsets[i + 1] - 1,
// by ascending variable and within a variable in row order, the order in
// which the fill adds them. An entry names its variable by the variable's
// row among the variables that occur (rows in ascending variable order), so
// that per-variable tables hold the occurring variables only.
struct CaseView {
  Buffer<std::size_t> offsets;
  Buffer<int> rows;
  Buffer<double> values;
  std::vector<int> variables;  // the variable of each row
  // Rows of mX in case order and, within each case, by variable are that
  // view as they stand: caseViewOf then reads them in place, entry t being
  // row t of mX, with its variable's row in rowOf; rows and values stay empty.
  bool inPlace = false;
  const double* variableColumn = nullptr;
  const double* valueColumn = nullptr;
  std::vector<int> rowOf;
  std::size_t cases() const { return offsets.size() - 1; }
  std::size_t entries() const { return offsets.back(); }
};
// The counting sort of mX's rows by case, in row order.
CaseView sortRowsByCase(const TripletMatrix& mX, int n, const Poll& poll = Poll());
CaseView sortRowsByCase(const TripletMatrix& mX, int n, ThreadPool& pool, const Work& alongside = Work());
// Orders each case's entries by variable, keeping row order among equal
// variables, and numbers the occurring variables (on the pool); rowOf holds
// -1 for each of the V variables.
void finishCaseView(CaseView& view, std::vector<int> rowOf, ThreadPool& pool);
// The finished view by case of mX's rows: in place when they allow it, else
// sortRowsByCase and finishCaseView; rowOf as for finishCaseView.
CaseView caseViewOf(const TripletMatrix& mX, int n, std::vector<int> rowOf, ThreadPool& pool,
                    const Work& alongside = Work());

// core_columns.cpp: the data as columns instead of triplets. Each column
// stands for the triplets it would give, in its own order: a column of codes
// one entry (value 1) per case whose code k lies in 1 to levels, for
// variable first + k - 1; a column of values one entry per case whose value
// (x - center) / scale when scaled, else x itself, is neither 0 nor NaN, for
// variable first; a sparse matrix one entry per stored value, column by
// column, for variable first + its column, the value divided by the column's
// divisor when one is given, unless that is 0 or NaN. The columns stand for
// the triplets of the first column, then those of the second, and so on: the
// index, the counts and the view by case are those of that triplet matrix.
struct DataColumn {
  enum Kind { kCodes, kValues, kSparse };
  Kind kind = kCodes;
  int first = 0;            // the variable of code 1, of the values, of sparse column 0
  int width = 0;            // variables it covers: levels, 1, or sparse columns
  std::size_t length = 0;   // cases
  const int* codes = nullptr;         // kCodes (NA_INTEGER, like any other code outside, gives none)
  const double* values = nullptr;     // kValues, as doubles
  const int* integers = nullptr;      // kValues, as integers (the int minimum: NA)
  bool scaled = false;
  double center = 0.0;
  double scale = 1.0;
  const int* pointers = nullptr;      // kSparse: width + 1 column starts
  const int* rowIndex = nullptr;      // kSparse: the case of each stored value
  const double* stored = nullptr;     // kSparse: the stored values
  const double* divisors = nullptr;   // kSparse: one per column, or none
};
struct ColumnData {
  std::vector<DataColumn> columns;
  int cases = 0;
};
// The columns' entries in all and, as the triplet count gives them, 1 + the
// largest variable with an entry (1 without entries).
struct ColumnTally {
  std::size_t entries = 0;
  int variables = 1;
};
// The rows of the columns' stream: every column's cases or stored values,
// the work of a pass over the columns (at least their entries).
std::size_t columnRows(const ColumnData& data);
// Like the passes over mX's rows, each in two forms: by blocks of the
// columns' stream on a pool, and on the caller alone polling poll; the same
// results at every thread count.
ColumnTally tallyColumns(const ColumnData& data, const Poll& poll = Poll());
ColumnTally tallyColumns(const ColumnData& data, ThreadPool& pool);
// The index by variable that buildVariableIndex makes of the columns' triplets.
VariableIndex buildColumnIndex(const ColumnData& data, std::size_t variables, const Poll& poll = Poll());
VariableIndex buildColumnIndex(const ColumnData& data, std::size_t variables, ThreadPool& pool,
                               const Work& alongside = Work());
// In prediction every column's variables must lie below the model's.
void checkColumnLimit(const ColumnData& data, double variables);
// The view by case before finishCaseView, as sortRowsByCase gives it for
// the columns' triplets.
CaseView sortColumnsByCase(const ColumnData& data, int n, const Poll& poll = Poll());
CaseView sortColumnsByCase(const ColumnData& data, int n, ThreadPool& pool, const Work& alongside = Work());

// core_schedule.cpp: how one factor's sweep hands out its variables. Runs of consecutive
// variables whose case sets are pairwise disjoint commute exactly, so the
// updates within a run may be done in any order or at the same time.
struct SweepStep {
  enum Kind { kSequential, kParallel, kSplit, kGroup };
  Kind kind;
  // kSequential: positions begin to end - 1 of order, one after another;
  // kParallel: chunks begin to end - 1, updated side by side;
  // kSplit: the long variable order[begin], in end blocks of triplets;
  // kGroup: the long variables of groups[begin], side by side.
  std::size_t begin;
  std::size_t end;
};
// Long variables whose cases ascend, updated by ranges of cases, so that a
// pass brings each case's residual and sums into the caches once for several
// updates: the variables order[first] to order[first + count - 1], in units
// (those of one run, which share no case: variables units[u] to
// units[u + 1] - 1 of the group), the units of consecutive runs with nothing
// between them. Range r of variable v is its triplets
// bounds[v * (ranges + 1) + r] to bounds[v * (ranges + 1) + r + 1] - 1
// (positions in the index); the same ranges of cases for every variable.
struct SplitGroup {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t ranges = 0;
  std::size_t triplets = 0;
  std::vector<std::size_t> units;
  std::vector<std::size_t> bounds;
  std::vector<std::size_t> starts;  // where each variable's terms begin in the scratch (its unit's from 0)
};
struct SweepSchedule {
  std::vector<int> order;                                   // variables, run by run
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // ranges of order
  std::vector<SweepStep> steps;
  std::vector<SplitGroup> groups;
  std::size_t blockLength = 0;   // triplets per block of a split variable
  std::size_t chunkLongest = 0;  // longest variable updated in a chunk
  std::size_t splitLongest = 0;  // longest split variable
  std::size_t groupLongest = 0;  // most triplets of one unit of a group
  std::size_t groupWidest = 0;   // most variables of one group
  std::size_t groupRanges = 0;   // most ranges of one group
  std::size_t runs = 0;
  std::size_t parallelTriplets = 0;  // triplets of the variables handed out in chunks
  std::size_t splitTriplets = 0;     // triplets of the split variables
};
struct ScheduleLimits {
  std::size_t splitLength;     // a variable this long or longer is split (if it repeats no case)
  std::size_t blockLength;     // triplets per block of a split variable
  std::size_t parallelLength;  // a run with fewer triplets than this is done sequentially
};
ScheduleLimits defaultScheduleLimits();
// How many of the allowed threads a pass over `work` (triplets times the
// sums each one touches) is worth: one per kThreadGrain of it, at least one.
// Below that a thread costs more to start and to hand work to than it saves.
constexpr std::size_t kThreadGrain = std::size_t{1} << 19;
int threadsForWork(std::size_t work, int allowed);
// The sums a triplet touches in the fill and the evaluation: K[d] x (d + 1)
// over the fitted orders, and one for the triplet itself.
std::size_t touchesPerTriplet(const std::vector<int>& K);
SweepSchedule buildSweepSchedule(const VariableIndex& index, int n, int threads, const ScheduleLimits& limits,
                                 const Poll& poll = Poll());

// core_weights.cpp
std::int64_t factorSum(const std::vector<int>& K);
void checkWeightPositions(const std::vector<int>& K, std::int64_t V);
std::int64_t weightCount(const std::vector<int>& K, std::int64_t V);
std::int64_t weightIndex(const std::vector<int>& K, std::int64_t V, int d, int f, std::int64_t j);
bool hasNegativeEntry(const std::vector<int>& K);
[[noreturn]] void throwNegativeFactorCount();

// core_power_sums.cpp
// Both poll after each (order, factor), so that a caller can stop them there.
void fillPowerSumCache(PowerSumCache& cache, const std::vector<int>& K, std::size_t V, int n,
                       const VariableIndex& index, const double* weights, const Poll& poll = Poll());
void evaluatePredictions(const PowerSumCache& cache, const std::vector<int>& K, double w0, int n, double* y,
                         const Poll& poll = Poll());
// By case, each thread its own cases: the cache of training with its first
// evaluation (y = prediction minus target), and prediction itself; the same
// sums and values as fillPowerSumCache, evaluatePredictions and predictByFactor.
void fillAndEvaluateByCase(PowerSumCache& cache, const std::vector<int>& K, std::size_t V, const CaseView& byCase,
                           const double* weights, const double* targets, double* residuals, ThreadPool& pool, const Work& alongside = Work());
void predictByCase(const std::vector<int>& K, std::size_t V, const CaseView& byCase, const double* weights, double* y,
                   ThreadPool& pool);
void predictByFactor(const std::vector<int>& K, std::size_t V, int n, const VariableIndex& index, const double* weights,
                     double* y);

// train_sweep.cpp
struct SweepState {
  WeightVector& weights;
  PowerSumCache& cache;
  std::vector<double>& residuals;
  const VariableIndex& index;
  std::vector<double>& derivatives;
};
// The loss a fit minimises. Squared: the state's residuals are prediction
// minus target. Logistic: they hold the linear predictor itself, the targets
// (0 or 1) are read from SweepSettings::targets, and each update is the
// majorise-minimise step with the logistic function's curvature bound 1/4.
enum class Loss { kSquared, kLogistic };
// How lambda counts for a variable's weights: once per entry (in each
// triplet's term), or lambda x c_j once per update, c_j the variable's
// penalty count.
enum class Penalty { kEntry, kSqrt, kWeight };
// How a logistic fit majorises its log-loss. kUpdate: every weight update
// majorises it around the linear predictors of that moment (one exp per
// triplet touched). kSweep: once per sweep, around the linear predictors
// eta0 of the sweep's start, by the quadratic of the same curvature bound,
// which the sweep then minimises with the squared-loss updates (one exp per
// case); see runSurrogateSweep.
enum class Majoriser { kUpdate, kSweep };
struct SweepSettings {
  int K[kFittedOrders];
  std::vector<double> lambda;
  bool intercept;
  Loss loss = Loss::kSquared;
  const double* targets = nullptr;        // logistic: the target of each case
  const double* caseWeights = nullptr;    // null: every case counts once
  const double* penaltyCounts = nullptr;  // c_j of each variable; null: lambda per entry
  // Called between variables about every kPollRows triplets and after each
  // factor of runSweep, so that a long sweep can be stopped there.
  Poll poll = Poll();
  Majoriser majoriser = Majoriser::kUpdate;
};
// The penalty count c_j of every variable for the "sqrt" and "weight" forms:
// with m_j the variable's entry count (with case weights, the sum of its
// entries' weights in index order) and mean m the sum of the positive m_j in
// variable order divided by their number, c_j = sqrt(m_j x mean m) or mean m,
// and 0 where m_j is 0. Empty for kEntry.
std::vector<double> penaltyCounts(const VariableIndex& index, Penalty form, const double* caseWeights);
void updateIntercept(SweepState& state, const SweepSettings& settings);
void runSweep(SweepState& state, const SweepSettings& settings);
// One update of runSweep on its own: the weight of slot d, factor f and
// variable j, as the sweep makes it (for tests that look between updates).
void updateOneWeight(SweepState& state, const SweepSettings& settings, int d, int f, std::size_t j);
// The logistic function of a linear predictor, 1 / (1 + exp(-eta)).
inline double logistic(double eta) { return 1.0 / (1.0 + libExp(-eta)); }
// The log-loss of a case with linear predictor eta and target y (0 or 1):
// log(1 + exp(z)) with z = eta for y = 0 and z = -eta for y = 1, written as
// z + log(1 + exp(-z)) for positive z, so that exp never overflows.
inline double logLoss(double eta, double y) {
  const double z = y == 1.0 ? -eta : eta;
  return z > 0.0 ? z + libLog(1.0 + libExp(-z)) : libLog(1.0 + libExp(z));
}
// What the updates of one (order, factor) share, taken once per factor.
struct FactorView {
  IndexView index;
  double* e;
  double* h;
  double* P;  // P_1 of case 0 for this (order, factor); unused for order 1
  double lambda;
  const double* y = nullptr;  // logistic: the targets
  const double* a = nullptr;  // the case weights, when given
  const double* c = nullptr;  // the penalty counts, for the per-variable forms
};

// train_scores.cpp: the scores of a fit and of its validation data.

// A fit's statistics (bFitStats), named as the record names them.
struct NamedScore {
  const char* name;
  double value;
};
struct FitStats {
  std::vector<NamedScore> scores;
  const char* fittedName;
  std::vector<double> fitted;
};
// The scores after each sweep (auc: validation AUC, ranking losses only).
struct Trace {
  std::vector<int> sweeps;
  std::vector<double> train;
  std::vector<double> valid;
  std::vector<double> auc;
  std::size_t skipped = 0;  // the most validation cases a sweep's score left out
};
// The smallest and the largest training target.
struct TargetRange {
  double min;
  double max;
};
// sqrt(sum of r[i]^2 / n), or with case weights a sqrt(sum of a[i] r[i]^2 /
// sum of a[i]); every sum in case order.
double rootMeanSquare(const std::vector<double>& r, const std::vector<double>* a = nullptr);
// The (weighted) mean log-loss of linear predictors eta for targets y (0 or 1).
double meanLogLoss(const std::vector<double>& eta, const std::vector<double>& y,
                   const std::vector<double>* a = nullptr);
// The (weighted) area under the ROC curve of score for targets y (0 or 1);
// the cases are sorted on the pool when one is given.
double areaUnderCurve(const std::vector<double>& score, const std::vector<double>& y,
                      const std::vector<double>* a = nullptr, ThreadPool* pool = nullptr);
// What a validation score keeps between sweeps: each case's term, the
// scored cases by score (ranking losses), how many cases had no score and
// the AUC of the last score.
struct ValidationScratch {
  std::vector<double> terms;
  std::vector<std::size_t> order;
  std::size_t skipped = 0;
  double auc = std::numeric_limits<double>::quiet_NaN();
};

// A weight that is not a finite number becomes +0.0.
inline double finiteOrZero(double updated) {
  if (std::isnan(updated) || std::fabs(updated) > std::numeric_limits<double>::max()) updated = +0.0;
  return updated;
}

// The losses as types: the sweep's loops and the training driver are
// instantiated with one, chosen once per fit. num and den are what an update
// of weight w adds for a triplet of case c with derivative hk, next the new
// weight from the two sums. kResiduals: whether the running vector e holds
// prediction minus target (else the linear predictor itself). kScore names
// the scores in the record and the trace (train_<kScore>, valid_<kScore>);
// kRanked adds the AUC. The scores are defined in train_scores.cpp.
//
// Squared: the minimiser of the penalised squares. Its validation score is
// the RMSE of the predictions clamped to the training range, as predict()
// with truncate = TRUE gives them; its statistics the RMSE of the clamped
// and the unclamped fitted values, and the clamped fitted values.
struct SquaredLoss {
  static constexpr Loss kLoss = Loss::kSquared;
  static constexpr bool kResiduals = true;
  static constexpr bool kBinaryTargets = false;
  static constexpr bool kRanked = false;
  static constexpr const char* kScore = "rmse";
  static double num(const FactorView& v, std::size_t c, double w, double hk) { return (v.e[c] - w * hk) * hk; }
  static double den(const FactorView& v, std::size_t, double hk) { return hk * hk + v.lambda; }
  // The terms without lambda, and the per-variable penalty p = lambda x c_j
  // added to their sums.
  static double dataNum(const FactorView& v, std::size_t c, double w, double hk) { return num(v, c, w, hk); }
  static double dataDen(const FactorView&, std::size_t, double hk) { return hk * hk; }
  static void penalise(double&, double& den, double p, double) { den = den + p; }
  static double next(double num, double den, double) { return finiteOrZero((-num) / den); }
  static double trainScore(const std::vector<double>& e, const std::vector<double>& y, const std::vector<double>* a);
  // A validation case's term of the score (NaN: the case has no score and
  // is left out), and the score from the (weighted) mean of the terms.
  static double validTerm(double prediction, double y, TargetRange range);
  static double validMean(double mean) { return std::sqrt(mean); }
  // predictions: the values of the validation cases.
  static double validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                           const std::vector<double>* a, double& auc);
  static FitStats fitStats(const std::vector<double>& e, const std::vector<double>& y, TargetRange range,
                           const std::vector<double>* a, ThreadPool* pool = nullptr);
};
// Logistic: e[c] is the linear predictor; g = sigmoid(eta) - y is the
// gradient of the case's log-loss in eta and 1/4 bounds its curvature, so
// w - num / den never raises the penalised log-loss where the prediction is
// linear in w. Its scores are the log-loss and the AUC of the linear
// predictors; its statistics those of the training cases and the linear
// predictors.
struct LogisticLoss {
  static constexpr Loss kLoss = Loss::kLogistic;
  static constexpr bool kResiduals = false;
  static constexpr bool kBinaryTargets = true;
  static constexpr bool kRanked = true;
  static constexpr const char* kScore = "logloss";
  static double num(const FactorView& v, std::size_t c, double w, double hk) {
    const double g = logistic(v.e[c]) - v.y[c];
    return g * hk + v.lambda * w;
  }
  static double den(const FactorView& v, std::size_t, double hk) { return (hk * hk) * 0.25 + v.lambda; }
  static double dataNum(const FactorView& v, std::size_t c, double, double hk) {
    const double g = logistic(v.e[c]) - v.y[c];
    return g * hk;
  }
  static double dataDen(const FactorView&, std::size_t, double hk) { return (hk * hk) * 0.25; }
  static void penalise(double& num, double& den, double p, double w) {
    num = num + p * w;
    den = den + p;
  }
  static double next(double num, double den, double w) { return finiteOrZero(w - num / den); }
  static double trainScore(const std::vector<double>& e, const std::vector<double>& y, const std::vector<double>* a);
  static double validTerm(double prediction, double y, TargetRange range);
  static double validMean(double mean) { return mean; }
  static double validScore(std::vector<double>& predictions, const std::vector<double>& y, TargetRange range,
                           const std::vector<double>* a, double& auc);
  static FitStats fitStats(const std::vector<double>& e, const std::vector<double>& y, TargetRange range,
                           const std::vector<double>* a, ThreadPool* pool = nullptr);
};
// Calls body with a value of the loss's type (only its type matters).
template <typename F>
decltype(auto) withLoss(Loss loss, F&& body) {
  if (loss == Loss::kLogistic) return body(LogisticLoss());
  return body(SquaredLoss());
}

// The validation score after a sweep, from the validation data's view by
// case (caseViewOf: read in place or sorted, once per fit, on the fit's pool,
// which polls for interrupts): the predictions and each case's term in
// blocks of cases, every sum in case order on the caller. A case whose
// prediction has no score (not a number; for the logistic loss, not finite)
// is left out, and skipped() says how many were.
template <typename L>
class ValidationScore {
 public:
  ValidationScore(const TripletMatrix& data, int V, const std::vector<double>& targets, TargetRange range,
                  const std::vector<double>* caseWeights, ThreadPool& pool);
  double operator()(const std::vector<int>& K, const WeightVector& weights, ThreadPool& pool);
  double auc() const { return scratch_.auc; }
  std::size_t skipped() const { return scratch_.skipped; }

 private:
  std::size_t V_;
  CaseView byCase_;
  const std::vector<double>& targets_;
  std::vector<double> predictions_;
  TargetRange range_;
  const std::vector<double>* caseWeights_;
  ValidationScratch scratch_;
};
// Whether the factors of one order go out to the threads. kProbe: the first
// factor sweeps of the order alternate between the threads and the caller
// alone, timed, and the faster way is kept for the rest of the fit (the
// results are the same either way).
struct OrderThreads {
  enum Mode { kThreaded, kSingle, kProbe };
  Mode mode = kThreaded;
  int probes = 0;
  double threadedNs = 0.0;
  double singleNs = 0.0;
};
// How the blocks of a split variable's terms are handed out and handed back:
// the next block nobody has claimed, and for each block the number of the
// split update whose terms it holds (released once they are all written).
struct SplitBlocks {
  alignas(64) std::atomic<std::size_t> next{0};
  alignas(64) std::uint32_t update = 0;  // the current split update's number (caller only)
  std::size_t count = 0;
  std::unique_ptr<std::atomic<std::uint32_t>[]> done;
};
// The scratch of the threaded sweep, made once per fit: a derivative buffer
// per worker thread, and the per-triplet terms of num and den of a split
// variable with the hand-over of its blocks.
struct SweepScratch {
  std::vector<std::vector<double>> derivatives;  // threads 1 and up
  std::vector<double> numTerms;
  std::vector<double> denTerms;
  std::unique_ptr<SplitBlocks> blocks;
  std::vector<double> groupSteps;  // per variable of a group: w, new - w, new * new - w * w, new
  std::vector<FactorView> views;  // one per thread, renewed per factor
  std::vector<double> caseTerms;  // logistic: the intercept's gradient of each case
  OrderThreads orders[kFittedOrders];
  int probeBudget[kFittedOrders] = {0, 0, 0};  // factor sweeps of each order in the fit
  bool threadedIntercept = true;
};
// cases: the number of cases for a logistic fit (its intercept's terms), else 0.
SweepScratch makeSweepScratch(const SweepSchedule& schedule, int threads, bool derivatives, std::size_t cases = 0);
// Lets the sweep choose, per order, whether its factors go out to the
// threads: an order whose schedule hands out less than a quarter of its
// triplets stays on the caller, one that hands out 2^22 or more goes out,
// the others are probed; the intercept goes
// out only when an order may and the cases fill several blocks. Without it (as
// makeSweepScratch leaves the scratch) everything goes out.
void chooseSweepThreads(SweepScratch& scratch, const SweepSchedule& schedule, const VariableIndex& index, int n,
                        const int K[kFittedOrders], int sweeps);
// The threads the sweeps settled on: the pool's when an order's factors go
// out to them, else 1.
int sweepThreadsUsed(const SweepScratch& scratch, const int K[kFittedOrders], int threads);
// The same sweep as runSweep, bit for bit, with the updates of each run of
// disjoint variables done side by side.
void runSweepThreaded(SweepState& state, const SweepSettings& settings, const SweepSchedule& schedule,
                      SweepScratch& scratch, ThreadPool& pool);

// The sweep-level surrogate of a logistic fit. With g_i = sigmoid(eta0_i) -
// y_i and the curvature bound 1/4, a_i x logloss(eta_i) lies below a_i / 8 x
// (eta_i - z_i)^2 plus a constant, z_i = eta0_i - 4 g_i, with equality at
// eta0. Times 2, the penalised surrogate is the weighted squared loss of the
// residuals eta - z with case weights a_i / 4 and each order's lambda times 4
// (per triplet a_i / 4 x 4 lambda = a_i lambda, today's penalty), so one
// squared sweep on those residuals is a majorise-minimise step of the
// penalised log-loss with the same optimum. The sweep runs with the case
// weights a_i themselves: a factor 1/4 on every term of num and den leaves
// each quotient's bits as they are. A penalty of lambda x c_j per variable
// (counts taken from the case weights a_i) carries over as 4 lambda x c_j.
struct Surrogate {
  SweepSettings squared;        // the squared sweeps' settings: lambda x 4, the case weights
  const double* y = nullptr;    // the 0/1 targets
  std::vector<double> anchors;  // z of each case for the current sweep
};
Surrogate makeSurrogate(const SweepSettings& logistic, std::size_t cases);
// One sweep on the surrogate around the linear predictors the state holds,
// which it leaves as z + the residuals of the squared sweep.
void runSurrogateSweep(SweepState& state, Surrogate& surrogate);
void runSurrogateSweepThreaded(SweepState& state, Surrogate& surrogate, const SweepSchedule& schedule,
                               SweepScratch& scratch, ThreadPool& pool);

// train_draws.cpp: normal deviates from a source of uniforms on [0, 1].
using UniformSource = std::function<double()>;
double drawNormal(double mean, double sd, const UniformSource& uniform);
void drawWeights(WeightVector& weights, double sd, const UniformSource& uniform);

}  // namespace veltrano

#endif
