// The threads of one call: a small pool of std::threads that the caller joins
// as thread 0 and that hands out the items of a parallel-for one at a time.
// Without thread support (VELTRANO_NO_THREADS) the caller does every item.
#include "veltrano.h"

#include <chrono>
#include <system_error>

namespace veltrano {

#ifndef VELTRANO_NO_THREADS
namespace {

// Waiting for a hand-off (relax): a thread sleeps on a condition only after
// kSpins rounds (a sweep hands work out thousands of times, and a wake-up
// through the kernel costs tens of microseconds).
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

// A system that cannot start as many threads (a limit on processes, or on the
// address space for their stacks) gets the pool it can start: results are the
// same at every thread count.
ThreadPool::ThreadPool(int threads) : threads_(threads < 1 ? 1 : threads) {
  workers_.reserve(static_cast<std::size_t>(threads_ - 1));
  try {
    for (int t = 1; t < threads_; ++t) {
      try {
        workers_.emplace_back(&ThreadPool::work, this, t);
      } catch (const std::system_error&) {
        break;
      }
    }
    threads_ = 1 + static_cast<int>(workers_.size());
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
  // The checkpoint on the caller, until it first throws; that cancels the items.
  auto callerCheckpoint = [&] {
    if (mine) return;
    try {
      checkpoint();
    } catch (...) {
      mine = std::current_exception();
      failed_.store(true);
    }
  };
  std::uint32_t item;
  std::size_t claimed;
  for (;;) {
    callerCheckpoint();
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
  // also when the caller failed, before anything unwinds. Meanwhile the
  // checkpoint runs on: when it throws, long items see cancelled() and stop.
  for (int s = 0; finished_.load() != count && s < kSpins; ++s) relax(s);
  while (finished_.load() != count) {
    callerCheckpoint();
    std::unique_lock<std::mutex> lock(mutex_);
    callerWaits_.store(true);
    done_.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished_.load() == count; });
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

}  // namespace veltrano
