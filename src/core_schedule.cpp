// The threads of one call: a small pool of std::threads that the caller joins
// as thread 0, the by-case view of the index that set-up and prediction split
// by cases, and the sweep's schedule of runs of variables that share no case.
#include "veltrano.h"

namespace veltrano {

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins before a thread sleeps on a condition: a sweep hands work out
// thousands of times, and a wake-up through the kernel costs tens of
// microseconds.
constexpr int kSpins = 20000;

}  // namespace

#ifdef VELTRANO_NO_THREADS

ThreadPool::ThreadPool(int) : threads_(1) {}
ThreadPool::~ThreadPool() = default;
void ThreadPool::record(std::exception_ptr error) {
  if (!error_) error_ = error;
  failed_.store(true);
}
void ThreadPool::runRaw(RawBody body, void* context) { body(context, 0); }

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

void ThreadPool::work(int thread) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t now = generation_.load(std::memory_order_acquire);
    for (int s = 0; now == seen && s < kSpins && !stopping_.load(std::memory_order_relaxed); ++s) {
      relax();
      now = generation_.load(std::memory_order_acquire);
    }
    if (now == seen) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
      if (generation_.load() == seen) return;  // stopping, nothing new
      now = generation_.load(std::memory_order_acquire);
    }
    if (now == seen) return;
    seen = now;
    try {
      body_(context_, thread);
    } catch (...) {
      record(std::current_exception());
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

void ThreadPool::runRaw(RawBody body, void* context) {
  if (workers_.empty()) {
    body(context, 0);
    return;
  }
  failed_.store(false);
  error_ = nullptr;
  body_ = body;
  context_ = context;
  pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  std::exception_ptr mine;
  try {
    body(context, 0);
  } catch (...) {
    mine = std::current_exception();
    failed_.store(true);
  }
  // The workers may still write the call's data: wait for all of them, also
  // when the caller failed, before anything unwinds.
  for (int s = 0; pending_.load(std::memory_order_acquire) != 0 && s < kSpins; ++s) relax();
  if (pending_.load(std::memory_order_acquire) != 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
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

// A stable counting sort of the index's entries by case: walking the index
// in its order (ascending variable, row order within a variable) keeps that
// order within each case.
CaseView buildCaseView(const VariableIndex& index, int n) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  view.offsets.assign(cases + 1, 0);
  const std::size_t T = index.triplets();
  const int* c = index.cases.data();
  for (std::size_t k = 0; k < T; ++k) ++view.offsets[static_cast<std::size_t>(c[k]) + 1];
  for (std::size_t i = 0; i < cases; ++i) view.offsets[i + 1] += view.offsets[i];
  view.variables.resize(T);
  view.values.resize(T);
  std::vector<std::size_t> cursor(view.offsets.begin(), view.offsets.end() - 1);
  const std::size_t V = index.variables();
  for (std::size_t j = 0; j < V; ++j) {
    for (std::size_t k = index.begin(j); k < index.end(j); ++k) {
      const std::size_t at = cursor[static_cast<std::size_t>(c[k])]++;
      view.variables[at] = static_cast<int>(j);
      view.values[at] = index.values[k];
    }
  }
  return view;
}

// Limits chosen by measurement on the benchmark sets (bench/README.md): below
// them a hand-off costs more than it saves.
ScheduleLimits defaultScheduleLimits() { return ScheduleLimits{32768, 16384, 2048}; }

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
