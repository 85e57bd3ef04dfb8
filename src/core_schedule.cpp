// The sweep's schedule: the variables in weight order cut into runs that share
// no case, each run handed out in chunks, split into blocks of triplets, or
// done in order on the calling thread.
#include "veltrano.h"

namespace veltrano {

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
// variables that repeat no case are split (by ranges of cases, with the long
// variables of the neighbouring runs, when their cases ascend), the rest go
// out in chunks of about equal triplet counts; runs too small for a hand-off,
// and unsplittable long variables alone in their run, are done in order on
// the caller.
SweepSchedule buildSweepSchedule(const VariableIndex& index, int n, int threads, const ScheduleLimits& limits,
                                 const Poll& poll) {
  SweepSchedule schedule;
  schedule.blockLength = limits.blockLength < 1 ? 1 : limits.blockLength;
  const std::size_t V = index.variables();
  const int* cases = index.cases.data();
  std::vector<int> stamp(static_cast<std::size_t>(n), -1);
  std::vector<std::size_t> seen(static_cast<std::size_t>(n), static_cast<std::size_t>(-1));
  schedule.order.reserve(V);

  auto ascends = [&](std::size_t j) {
    for (std::size_t k = index.begin(j) + 1; k < index.end(j); ++k) {
      if (cases[k] <= cases[k - 1]) return false;
    }
    return true;
  };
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
  // A long variable alone, in blocks of its triplets.
  auto splitAlone = [&](std::size_t j) {
    const std::size_t m = index.end(j) - index.begin(j);
    schedule.splitLongest = std::max(schedule.splitLongest, m);
    schedule.splitTriplets += m;
    schedule.steps.push_back(
        {SweepStep::kSplit, schedule.order.size(), (m + schedule.blockLength - 1) / schedule.blockLength});
    schedule.order.push_back(static_cast<int>(j));
  };
  // The units of long variables whose cases ascend, one per run, of runs with
  // nothing else between them: one group in ranges of cases that hold about a
  // block of the densest unit's triplets each, so that the pass that applies
  // one unit's changes also forms the next unit's terms. A single variable
  // goes alone.
  std::vector<std::vector<std::size_t>> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (pending.size() == 1 && pending[0].size() == 1) {
      splitAlone(pending[0][0]);
      pending.clear();
      return;
    }
    SplitGroup group;
    group.first = schedule.order.size();
    std::size_t densest = 0;
    for (const std::vector<std::size_t>& unit : pending) {
      group.units.push_back(group.count);
      group.count += unit.size();
      std::size_t triplets = 0;
      for (std::size_t j : unit) triplets += index.end(j) - index.begin(j);
      group.triplets += triplets;
      densest = std::max(densest, triplets);
    }
    group.units.push_back(group.count);
    const std::size_t caseCount = static_cast<std::size_t>(n);
    const std::size_t width =
        std::max<std::size_t>(1, caseCount / std::max<std::size_t>(1, densest / schedule.blockLength));
    group.ranges = (caseCount + width - 1) / width;
    for (const std::vector<std::size_t>& unit : pending) {
      std::size_t start = 0;
      for (std::size_t j : unit) {
        group.starts.push_back(start);
        start += index.end(j) - index.begin(j);
        schedule.order.push_back(static_cast<int>(j));
        std::size_t k = index.begin(j);
        for (std::size_t r = 0; r <= group.ranges; ++r) {
          const std::size_t lo = std::min(caseCount, r * width);
          while (k < index.end(j) && static_cast<std::size_t>(cases[k]) < lo) ++k;
          group.bounds.push_back(r == group.ranges ? index.end(j) : k);
        }
      }
    }
    schedule.groupLongest = std::max(schedule.groupLongest, densest);
    schedule.groupWidest = std::max(schedule.groupWidest, group.count);
    schedule.groupRanges = std::max(schedule.groupRanges, group.ranges);
    schedule.splitTriplets += group.triplets;
    schedule.steps.push_back({SweepStep::kGroup, schedule.groups.size(), 0});
    schedule.groups.push_back(std::move(group));
    pending.clear();
  };
  // The variables of one run [first, last): the others in chunks, or in order
  // when the run is too small; long ones split, alone or (when their cases
  // ascend) as a unit of a group. Within a run the updates touch no common
  // case, so their order there is free.
  auto emitRun = [&](std::size_t first, std::size_t last) {
    ++schedule.runs;
    std::vector<std::size_t> unit, alone, rest;
    for (std::size_t j = first; j < last; ++j) {
      const std::size_t m = index.end(j) - index.begin(j);
      if (threads > 1 && m >= limits.splitLength && m > schedule.blockLength && !repeatsCase(j)) {
        (ascends(j) ? unit : alone).push_back(j);
      } else {
        rest.push_back(j);
      }
    }
    if (!rest.empty() || !alone.empty()) flush();
    const std::size_t start = schedule.order.size();
    std::size_t triplets = 0;
    for (std::size_t j : rest) {
      schedule.order.push_back(static_cast<int>(j));
      triplets += index.end(j) - index.begin(j);
    }
    const std::size_t stop = schedule.order.size();
    const std::size_t count = stop - start;
    if (threads == 1 || count < 2 || triplets < limits.parallelLength) {
      sequential(start, stop);
    } else {
      // About two chunks per thread: every claim of a chunk is an atomic step
      // on a line all threads share, and chunks of neighbouring variables
      // keep a thread's cases closer together (on MovieLens at 15 threads,
      // two per thread swept 15% faster than four, eight 25% slower).
      std::size_t target = triplets / (2 * static_cast<std::size_t>(threads));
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
    for (std::size_t j : alone) splitAlone(j);
    if (!unit.empty()) pending.push_back(std::move(unit));
  };

  int run = 0;
  std::size_t runStart = 0;
  std::size_t since = 0;
  for (std::size_t j = 0; j < V; ++j) {
    since += index.end(j) - index.begin(j) + 1;
    if (poll && since >= kPollRows) {
      since = 0;
      poll();
    }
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
  flush();
  return schedule;
}

}  // namespace veltrano
