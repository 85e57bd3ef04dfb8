// This machine's memory limit on threads, measured in one run: a random
// read-modify-write loop over a large array (the access pattern of a sweep's
// scatter to residuals and power sums) and a streaming triad, at every
// thread count from 1 to all cores, plus the cost of one hand-off of the
// core's thread pool (an empty parallel-for). Repetitions take turns over
// the counts, so that load changing on a shared machine falls on every count
// alike; each figure is the median of the repetitions.
//
// Usage: bandwidth [THREADS [REPS [MIB]]]: counts 1 to THREADS (default: the
// hardware's), REPS repetitions (default 5), MIB mebibytes per array
// (default 512 for the random array; the triad uses three arrays of half
// that). Prints CSV: kind,threads,rep,seconds,rate, rate being updates per
// second (random), bytes per second (triad) or hand-offs per second (handoff).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "veltrano.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body(t) on t = 0..threads-1 threads, all started together; returns
// the seconds from the start to the last thread's end.
template <typename F>
double timed(int threads, F body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    team.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      body(t);
    });
  }
  while (ready.load() != threads) {
  }
  const auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& th : team) th.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fixed number of updates a[i] = a[i] * s + 1 at random positions, split
// evenly over the threads; each thread keeps to its own slice of the array
// (the sweep's threads update disjoint cases), so the array's footprint and
// the update count are the same at every count.
double randomUpdates(std::vector<double>& a, std::uint64_t updates, int threads) {
  const std::size_t slice = a.size() / static_cast<std::size_t>(threads);
  const std::uint64_t each = updates / static_cast<std::uint64_t>(threads);
  return timed(threads, [&](int t) {
    double* base = a.data() + static_cast<std::size_t>(t) * slice;
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(t + 1);
    for (std::uint64_t u = 0; u < each; ++u) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const std::size_t i = static_cast<std::size_t>(((x >> 32) * static_cast<std::uint64_t>(slice)) >> 32);
      base[i] = base[i] * 0.5 + 1.0;
    }
  });
}

// a = b + s * c over the arrays, each thread one contiguous part.
double triad(std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c, int threads) {
  const std::size_t n = a.size();
  return timed(threads, [&](int t) {
    const std::size_t from = n * static_cast<std::size_t>(t) / static_cast<std::size_t>(threads);
    const std::size_t to = n * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(threads);
    const double s = 3.0;
    for (std::size_t i = from; i < to; ++i) a[i] = b[i] + s * c[i];
  });
}

// Parallel-fors of `threads` empty items each, on the core's pool: the cost
// of a hand-off and of waiting for its end.
double handoffs(veltrano::ThreadPool& pool, int rounds) {
  std::atomic<std::uint64_t> sink{0};
  auto body = [&](std::size_t item, int) { sink.fetch_add(item, std::memory_order_relaxed); };
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) pool.parallelFor(static_cast<std::size_t>(pool.threads()), body);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  const int most = argc > 1 ? std::atoi(argv[1]) : std::max(1, hardware);
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t mib = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 512;
  if (most < 1 || reps < 1 || mib < 8) {
    std::fprintf(stderr, "usage: bandwidth [THREADS [REPS [MIB]]]\n");
    return 2;
  }
  std::vector<double> random(mib * 1024 * 1024 / sizeof(double), 1.0);
  const std::size_t streamed = mib * 1024 * 1024 / 2 / sizeof(double);
  std::vector<double> a(streamed, 0.0), b(streamed, 1.0), c(streamed, 2.0);
  const std::uint64_t updates = std::uint64_t{1} << 25;
  const int rounds = 20000;

  std::printf("kind,threads,rep,seconds,rate\n");
  for (int rep = 0; rep < reps; ++rep) {
    for (int threads = 1; threads <= most; ++threads) {
      const double r = randomUpdates(random, updates, threads);
      std::printf("random,%d,%d,%.6f,%.6g\n", threads, rep, r, static_cast<double>(updates) / r);
      const double s = triad(a, b, c, threads);
      // Counted as STREAM counts it: two arrays read, one written.
      std::printf("triad,%d,%d,%.6f,%.6g\n", threads, rep, s, 3.0 * sizeof(double) * static_cast<double>(streamed) / s);
      veltrano::ThreadPool pool(threads);
      const double h = handoffs(pool, rounds);
      std::printf("handoff,%d,%d,%.6f,%.6g\n", threads, rep, h, rounds / h);
      std::fflush(stdout);
    }
  }
  if (random[1] < 0.0 || a[1] < 0.0) std::printf("?\n");
  return 0;
}
