// The threads of one call: a small pool of std::threads that the caller joins
// as thread 0, the by-case view of the index that set-up and prediction split
// by cases, and the sweep's schedule of runs of variables that share no case.
#include "veltrano.h"

namespace veltrano {

#ifndef VELTRANO_NO_THREADS
namespace {

// Waiting for a hand-off: a few pauses, then yielding the core, which on a
// busy machine lets the thread that has the work run; a thread sleeps on a
// condition only after kSpins rounds (a sweep hands work out thousands of
// times, and a wake-up through the kernel costs tens of microseconds).
inline void relax(int round) {
  if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  } else {
    std::this_thread::yield();
  }
}

constexpr int kSpins = 2000;

}  // namespace
#endif

#ifdef VELTRANO_NO_THREADS

ThreadPool::ThreadPool(int) : threads_(1) {}
ThreadPool::~ThreadPool() = default;
void ThreadPool::record(std::exception_ptr error) {
  if (!error_) error_ = error;
  failed_.store(true);
}

void ThreadPool::runItems(RawItem body, void* context, std::size_t count, RawWork callerWork, void* callerContext) {
  if (callerWork) callerWork(callerContext);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) checkpoint();
    body(context, i, 0);
  }
}

#else

ThreadPool::ThreadPool(int threads) : threads_(threads < 1 ? 1 : threads) {
  workers_.reserve(static_cast<std::size_t>(threads_ - 1));
  try {
    for (int t = 1; t < threads_; ++t) workers_.emplace_back(&ThreadPool::work, this, t);
  } catch (...) {
    stopping_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
  }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void ThreadPool::record(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = error;
  failed_.store(true);
}

// The ticket: generation, item count and next unclaimed item in one word,
// so that a claim sees a self-consistent parallel-for and no thread that
// lags behind can claim an item of one that has ended.
constexpr int kItemBits = 21;
constexpr std::uint64_t kItemMask = (std::uint64_t{1} << kItemBits) - 1;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << (64 - 2 * kItemBits)) - 1;

std::uint32_t generationOf(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> (2 * kItemBits)); }

// Claims the next item of the parallel-for of that generation, if it is
// still the current one and has items left.
bool ThreadPool::claim(std::uint32_t generation, std::uint32_t& item, std::size_t& count) {
  std::uint64_t ticket = ticket_.load();
  for (;;) {
    if (generationOf(ticket) != generation) return false;
    const std::uint64_t next = ticket & kItemMask;
    const std::uint64_t total = (ticket >> kItemBits) & kItemMask;
    if (next >= total) return false;
    if (ticket_.compare_exchange_weak(ticket, ticket + 1)) {
      item = static_cast<std::uint32_t>(next);
      count = static_cast<std::size_t>(total);
      return true;
    }
  }
}

void ThreadPool::finishItem(std::size_t count) {
  if (finished_.fetch_add(1) + 1 == count && callerWaits_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_one();
  }
}

// No lock is taken while every thread is awake: a worker sleeps only after
// spinning, and counts itself among the sleepers first, so that the caller
// wakes it (the sequentially consistent order of the counters and the ticket
// makes sure no wake-up is lost). The same holds for the caller waiting for
// the last item.
void ThreadPool::work(int thread) {
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = generationOf(ticket_.load());
    for (int s = 0; now == seen && s < kSpins && !stopping_.load(std::memory_order_relaxed); ++s) {
      relax(s);
      now = generationOf(ticket_.load());
    }
    if (now == seen) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, [&] { return stopping_.load() || generationOf(ticket_.load()) != seen; });
      sleepers_.fetch_sub(1);
      now = generationOf(ticket_.load());
      if (now == seen) return;  // stopping, nothing new
    }
    seen = now;
    std::uint32_t item;
    std::size_t count;
    while (claim(seen, item, count)) {
      // While an item is unfinished the caller keeps body_ as it set it.
      if (!failed_.load()) {
        try {
          body_(context_, item, thread);
        } catch (...) {
          record(std::current_exception());
        }
      }
      finishItem(count);
    }
  }
}

void ThreadPool::runItems(RawItem body, void* context, std::size_t count, RawWork callerWork, void* callerContext) {
  if (count == 0 && !callerWork) return;
  if (workers_.empty() || (count <= 1 && !callerWork) || count > kItemMask) {
    if (callerWork) callerWork(callerContext);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) checkpoint();
      body(context, i, 0);
    }
    return;
  }
  failed_.store(false);
  error_ = nullptr;
  body_ = body;
  context_ = context;
  finished_.store(0);
  const std::uint32_t generation =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(generationOf(ticket_.load())) + 1) & kGenerationMask);
  ticket_.store((static_cast<std::uint64_t>(generation) << (2 * kItemBits)) |
                (static_cast<std::uint64_t>(count) << kItemBits));
  if (sleepers_.load() > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
  }
  std::exception_ptr mine;
  try {
    if (callerWork) callerWork(callerContext);
  } catch (...) {
    mine = std::current_exception();
    failed_.store(true);
  }
  std::uint32_t item;
  std::size_t claimed;
  for (;;) {
    if (!mine) {
      try {
        checkpoint();
      } catch (...) {
        mine = std::current_exception();
        failed_.store(true);
      }
    }
    if (!claim(generation, item, claimed)) break;
    if (!failed_.load()) {
      try {
        body(context, item, 0);
      } catch (...) {
        mine = std::current_exception();
        failed_.store(true);
      }
    }
    finished_.fetch_add(1);
  }
  // Items still running on workers may write the call's data: wait for them,
  // also when the caller failed, before anything unwinds.
  for (int s = 0; finished_.load() != count && s < kSpins; ++s) relax(s);
  if (finished_.load() != count) {
    std::unique_lock<std::mutex> lock(mutex_);
    callerWaits_.store(true);
    done_.wait(lock, [&] { return finished_.load() == count; });
    callerWaits_.store(false);
  }
  if (mine) std::rethrow_exception(mine);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

#endif

CaseView sortRowsByCase(const TripletMatrix& mX, int n) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  const std::size_t rows = static_cast<std::size_t>(mX.rows);
  view.offsets.assign(cases + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    ++view.offsets[static_cast<std::size_t>(static_cast<int>(mX.caseNumber(static_cast<int>(r)))) + 1];
  }
  for (std::size_t i = 0; i < cases; ++i) view.offsets[i + 1] += view.offsets[i];
  view.rows.resize(rows);
  view.values.resize(rows);
  std::vector<std::size_t> cursor(view.offsets.begin(), view.offsets.end() - 1);
  for (std::size_t r = 0; r < rows; ++r) {
    const int ri = static_cast<int>(r);
    const std::size_t at = cursor[static_cast<std::size_t>(static_cast<int>(mX.caseNumber(ri)))]++;
    view.rows[at] = static_cast<int>(mX.variableNumber(ri));
    view.values[at] = mX.value(ri);
  }
  return view;
}

namespace {
constexpr std::size_t kCaseSortBlock = 4096;
}

void finishCaseView(CaseView& view, std::vector<int> rowOf, ThreadPool& pool) {
  const std::size_t V = rowOf.size();
  const std::size_t cases = view.cases();
  const std::size_t blocks = (cases + kCaseSortBlock - 1) / kCaseSortBlock;
  // An insertion sort that moves an entry only past larger variables: stable,
  // and no work for cases whose rows come by variable already.
  auto sortCases = [&](std::size_t b, int) {
    const std::size_t to = std::min(cases, (b + 1) * kCaseSortBlock);
    for (std::size_t i = b * kCaseSortBlock; i < to; ++i) {
      const std::size_t first = view.offsets[i];
      for (std::size_t t = first + 1; t < view.offsets[i + 1]; ++t) {
        const int j = view.rows[t];
        if (view.rows[t - 1] <= j) continue;
        const double x = view.values[t];
        std::size_t u = t;
        while (u > first && view.rows[u - 1] > j) {
          view.rows[u] = view.rows[u - 1];
          view.values[u] = view.values[u - 1];
          --u;
        }
        view.rows[u] = j;
        view.values[u] = x;
      }
    }
  };
  pool.parallelFor(blocks, sortCases);
  for (int j : view.rows) rowOf[static_cast<std::size_t>(j)] = 0;
  int next = 0;
  for (std::size_t j = 0; j < V; ++j) {
    if (rowOf[j] == 0) {
      rowOf[j] = next++;
      view.variables.push_back(static_cast<int>(j));
    }
  }
  auto renumber = [&](std::size_t b, int) {
    const std::size_t from = view.offsets[b * kCaseSortBlock];
    const std::size_t to = view.offsets[std::min(cases, (b + 1) * kCaseSortBlock)];
    for (std::size_t t = from; t < to; ++t) view.rows[t] = rowOf[static_cast<std::size_t>(view.rows[t])];
  };
  pool.parallelFor(blocks, renumber);
}

// Long variables of 32 768 triplets and more go out in blocks of 16 384
// (the 10^7 set's numeric columns are runs of one); a run of fewer than
// 2 048 triplets is not worth a hand-off.
ScheduleLimits defaultScheduleLimits() { return ScheduleLimits{32768, 16384, 2048}; }

// kThreadGrain touches take about a millisecond on one core, some twenty
// times what starting a thread and handing it its first items cost.
int threadsForWork(std::size_t work, int allowed) {
  const std::size_t worth = work / kThreadGrain;
  if (allowed < 1) return 1;
  return worth < 1 ? 1 : static_cast<int>(std::min(worth, static_cast<std::size_t>(allowed)));
}

std::size_t touchesPerTriplet(const std::vector<int>& K) {
  std::size_t touches = 1;
  for (int d = 0; d < kFittedOrders && static_cast<std::size_t>(d) < K.size(); ++d) {
    if (K[static_cast<std::size_t>(d)] > 0) touches += static_cast<std::size_t>(K[static_cast<std::size_t>(d)]) * static_cast<std::size_t>(d + 1);
  }
  return touches;
}

// One pass over the index with a stamp per case cuts the variables, in weight
// order, into maximal runs whose case sets are pairwise disjoint; a
// variable's own repeated cases are its own business. Within a run, long
// variables that repeat no case are split into blocks, the rest go out in
// chunks of about equal triplet counts; runs too small for a hand-off, and
// unsplittable long variables alone in their run, are done in order on the
// caller.
SweepSchedule buildSweepSchedule(const VariableIndex& index, int n, int threads, const ScheduleLimits& limits) {
  SweepSchedule schedule;
  schedule.blockLength = limits.blockLength < 1 ? 1 : limits.blockLength;
  const std::size_t V = index.variables();
  const int* cases = index.cases.data();
  std::vector<int> stamp(static_cast<std::size_t>(n), -1);
  std::vector<std::size_t> seen(static_cast<std::size_t>(n), static_cast<std::size_t>(-1));
  schedule.order.reserve(V);

  auto repeatsCase = [&](std::size_t j) {
    for (std::size_t k = index.begin(j); k < index.end(j); ++k) {
      const std::size_t c = static_cast<std::size_t>(cases[k]);
      if (seen[c] == j) return true;
      seen[c] = j;
    }
    return false;
  };
  auto sequential = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    if (!schedule.steps.empty() && schedule.steps.back().kind == SweepStep::kSequential &&
        schedule.steps.back().end == from) {
      schedule.steps.back().end = to;
    } else {
      schedule.steps.push_back({SweepStep::kSequential, from, to});
    }
  };
  // The variables of one run [first, last): long ones split, the others in
  // chunks, or in order when the run is too small.
  auto emitRun = [&](std::size_t first, std::size_t last) {
    ++schedule.runs;
    std::vector<std::size_t> split;
    const std::size_t start = schedule.order.size();
    std::size_t triplets = 0;
    for (std::size_t j = first; j < last; ++j) {
      const std::size_t m = index.end(j) - index.begin(j);
      if (threads > 1 && m >= limits.splitLength && m > schedule.blockLength && !repeatsCase(j)) {
        split.push_back(j);
      } else {
        schedule.order.push_back(static_cast<int>(j));
        triplets += m;
      }
    }
    const std::size_t stop = schedule.order.size();
    const std::size_t count = stop - start;
    if (threads == 1 || count < 2 || triplets < limits.parallelLength) {
      sequential(start, stop);
    } else {
      std::size_t target = triplets / (4 * static_cast<std::size_t>(threads));
      if (target < limits.parallelLength / 2) target = limits.parallelLength / 2;
      const std::size_t firstChunk = schedule.chunks.size();
      std::size_t from = start, sum = 0;
      for (std::size_t p = start; p < stop; ++p) {
        const std::size_t j = static_cast<std::size_t>(schedule.order[p]);
        const std::size_t m = index.end(j) - index.begin(j);
        schedule.chunkLongest = std::max(schedule.chunkLongest, m);
        sum += m;
        schedule.parallelTriplets += m;
        if (sum >= target) {
          schedule.chunks.emplace_back(from, p + 1);
          from = p + 1;
          sum = 0;
        }
      }
      if (from < stop) schedule.chunks.emplace_back(from, stop);
      schedule.steps.push_back({SweepStep::kParallel, firstChunk, schedule.chunks.size()});
    }
    for (std::size_t j : split) {
      const std::size_t m = index.end(j) - index.begin(j);
      schedule.splitLongest = std::max(schedule.splitLongest, m);
      schedule.splitTriplets += m;
      schedule.steps.push_back(
          {SweepStep::kSplit, schedule.order.size(), (m + schedule.blockLength - 1) / schedule.blockLength});
      schedule.order.push_back(static_cast<int>(j));
    }
  };

  int run = 0;
  std::size_t runStart = 0;
  for (std::size_t j = 0; j < V; ++j) {
    bool clash = false;
    for (std::size_t k = index.begin(j); k < index.end(j) && !clash; ++k) {
      clash = stamp[static_cast<std::size_t>(cases[k])] == run;
    }
    if (clash) {
      emitRun(runStart, j);
      runStart = j;
      ++run;
    }
    for (std::size_t k = index.begin(j); k < index.end(j); ++k) stamp[static_cast<std::size_t>(cases[k])] = run;
  }
  if (V > 0) emitRun(runStart, V);
  return schedule;
}

}  // namespace veltrano
