// The triplet matrix mX: its limits, the counts of cases and variables, the
// per-variable index that every later pass walks instead of the matrix, and
// the by-case view that the threaded set-up and prediction split by cases.
#include "veltrano.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace veltrano {

std::string formatNumber(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", x);
  return buffer;
}

namespace {

bool isCountable(double x) { return x > -1.0 && x < static_cast<double>(kMaxCount); }

std::size_t rowsOf(const TripletMatrix& mX) { return static_cast<std::size_t>(mX.rows); }

// The offsets of rows in case order (case(r) below cases): offsets[i] is
// the first row of a case at or above i, rows past the last case. Each piece
// of rows writes the entries its cases reach (the last piece also the tail)
// and runs each(r) on its rows, while the caller does alongside().
template <typename Case, typename Each>
void firstRowsOfCases(const RowBlocks& blocks, ThreadPool& pool, std::size_t cases, Case caseOf,
                      Buffer<std::size_t>& offsets, Each each, const Work& alongside) {
  const std::size_t rows = blocks.rows;
  offsets.resize(cases + 1);
  if (rows == 0) {
    std::fill(offsets.begin(), offsets.end(), 0);
    if (alongside) alongside();
    return;
  }
  forBlocks(
      blocks, pool,
      [&](std::size_t begin, std::size_t end, std::size_t) {
        std::size_t next = begin == 0 ? 0 : caseOf(begin - 1) + 1;
        for (std::size_t r = begin; r < end; ++r) {
          for (const std::size_t i = caseOf(r); next <= i; ++next) offsets[next] = r;
          each(r);
        }
        if (end == rows) {
          for (; next <= cases; ++next) offsets[next] = rows;
        }
      },
      alongside);
}

// The rows of mX as the items of sortByKey: row r under key(r).
template <typename Key>
auto everyRow(Key key) {
  return [key](std::size_t begin, std::size_t end, const auto& visit) {
    for (std::size_t r = begin; r < end; ++r) visit(key(r), r);
  };
}

[[noreturn]] void rejectRow(const std::string& name, int r, const char* what, double x, const std::string& expected) {
  throw std::invalid_argument(name + " row " + std::to_string(r + 1) + ": " + what + " " + formatNumber(x) +
                              " is not " + expected);
}

}  // namespace

int threadsFor(std::size_t work, ThreadPool& pool) {
  return pool.exact() ? pool.threads() : threadsForWork(work, pool.threads());
}

RowBlocks blocksFor(std::size_t rows, ThreadPool& pool, std::size_t keys) {
  std::size_t count = static_cast<std::size_t>(threadsFor(rows, pool));
  const std::size_t room = pool.exact() ? std::max<std::size_t>(rows, std::size_t{1} << 16) : rows;
  if (keys > 0) count = std::min(count, std::max<std::size_t>(1, room / keys));
  // the blocks' cursors are 32-bit positions
  if (keys > 0 && rows > std::numeric_limits<std::uint32_t>::max()) count = 1;
  return RowBlocks{rows, count};
}

ThreadPool& callerPool(ThreadPool& one, const Poll& poll) {
  if (poll) one.setCheckpoint(poll);
  return one;
}

// A case or variable number must be finite, above -1 and below 2^31 - 1 (its
// whole part is used); variableLimit bounds the variable numbers in prediction
// (pass infinity in training). name and limitName word the messages, for
// matrices other than the data of the call. Each block finds its first bad
// row; the lowest of them is reported, with the first check it fails.
void checkTriplets(const TripletMatrix& mX, double variableLimit, ThreadPool& pool, const std::string& name,
                   const std::string& limitName) {
  if (mX.columns < 3) {
    throw std::invalid_argument(name + " must have at least 3 columns (case, variable, value); it has " +
                                std::to_string(mX.columns));
  }
  const std::size_t rows = rowsOf(mX);
  auto good = [&](int r) {
    const double v = mX.variableNumber(r);
    return isCountable(mX.caseNumber(r)) && isCountable(v) && std::trunc(v) < variableLimit;
  };
  const RowBlocks blocks = blocksFor(rows, pool);
  std::vector<std::size_t> bad(blocks.count, rows);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    if (bad[b] < rows) return;
    for (std::size_t r = begin; r < end; ++r) {
      if (!good(static_cast<int>(r))) {
        bad[b] = r;
        return;
      }
    }
  });
  for (std::size_t b = 0; b < blocks.count; ++b) {
    if (bad[b] == rows) continue;
    static const std::string range = "a number above -1 and below 2147483647";
    const int r = static_cast<int>(bad[b]);
    const double c = mX.caseNumber(r);
    if (!isCountable(c)) rejectRow(name, r, "case number", c, range);
    const double v = mX.variableNumber(r);
    if (!isCountable(v)) rejectRow(name, r, "variable number", v, range);
    rejectRow(name, r, "variable number", v, "below " + limitName + " (" + formatNumber(variableLimit) + ")");
  }
}

void checkTriplets(const TripletMatrix& mX, double variableLimit, const Poll& poll, const std::string& name,
                   const std::string& limitName) {
  ThreadPool one(1);
  checkTriplets(mX, variableLimit, callerPool(one, poll), name, limitName);
}

// The count is one more than the largest whole number in the column, 1 for an
// empty matrix; NaN never compares greater and so never counts. Each block
// keeps its own largest, the count the largest of those.
static CaseVariableCounts countLargest(const TripletMatrix& mX, ThreadPool& pool, bool variables) {
  const RowBlocks blocks = blocksFor(rowsOf(mX), pool);
  std::vector<CaseVariableCounts> largest(blocks.count, CaseVariableCounts{0, 0});
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    int cases = largest[b].cases;
    int vars = largest[b].variables;
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      const double c = mX.caseNumber(r);
      if (c > cases) cases = static_cast<int>(c);
      if (!variables) continue;
      const double v = mX.variableNumber(r);
      if (v > vars) vars = static_cast<int>(v);
    }
    largest[b] = CaseVariableCounts{cases, vars};
  });
  CaseVariableCounts counts{0, 0};
  for (const CaseVariableCounts& m : largest) {
    counts.cases = std::max(counts.cases, m.cases);
    counts.variables = std::max(counts.variables, m.variables);
  }
  return {counts.cases + 1, counts.variables + 1};
}

CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, ThreadPool& pool) {
  return countLargest(mX, pool, true);
}

int countCases(const TripletMatrix& mX, ThreadPool& pool) { return countLargest(mX, pool, false).cases; }

int countCases(const TripletMatrix& mX, const Poll& poll) {
  ThreadPool one(1);
  return countCases(mX, callerPool(one, poll));
}

CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, const Poll& poll) {
  ThreadPool one(1);
  return countCasesAndVariables(mX, callerPool(one, poll));
}

// The caller's number of cases, given must be at least the counted one.
int givenCases(int given, int counted) {
  if (given < counted) {
    throw std::invalid_argument("iCases is " + std::to_string(given) + ", but the data have case numbers up to " +
                                std::to_string(counted - 1) + ": iCases must be at least 1 + the largest case number (" +
                                std::to_string(counted) + ")");
  }
  return given;
}

// A counting sort by variable keeps each variable's triplets in row order, in
// three flat arrays: 12 bytes per triplet and 8 per variable.
VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, ThreadPool& pool,
                                 const Work& alongside) {
  VariableIndex index;
  const std::size_t rows = rowsOf(mX);
  sortByKey(
      blocksFor(rows, pool, variables), variables, pool, index.offsets,
      everyRow([&](std::size_t r) { return static_cast<std::size_t>(mX.variableNumber(static_cast<int>(r))); }),
      [&] {
        index.cases.resize(rows);
        index.values.resize(rows);
      },
      [&](std::size_t at, std::size_t r) {
        const int ri = static_cast<int>(r);
        index.cases[at] = static_cast<int>(mX.caseNumber(ri));
        index.values[at] = mX.value(ri);
      },
      alongside);
  return index;
}

VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, const Poll& poll) {
  ThreadPool one(1);
  return buildVariableIndex(mX, variables, callerPool(one, poll));
}

// Rows that come in case order (as data are usually stored) are their own
// counting sort: each case's list starts at its first row, and the rows are
// copied as they stand. Otherwise the counting sort by case.
CaseView sortRowsByCase(const TripletMatrix& mX, int n, ThreadPool& pool, const Work& alongside) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  const std::size_t rows = rowsOf(mX);
  auto caseOf = [&](std::size_t r) { return static_cast<std::size_t>(static_cast<int>(mX.caseNumber(static_cast<int>(r)))); };
  auto put = [&](std::size_t at, std::size_t r) {
    const int ri = static_cast<int>(r);
    view.rows[at] = static_cast<int>(mX.variableNumber(ri));
    view.values[at] = mX.value(ri);
  };
  auto allocate = [&] {
    view.rows.resize(rows);
    view.values.resize(rows);
  };
  const RowBlocks blocks = blocksFor(rows, pool);
  std::vector<char> ordered(blocks.count, 1);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    if (!ordered[b]) return;
    for (std::size_t r = begin == 0 ? 1 : begin; r < end; ++r) {
      if (caseOf(r) < caseOf(r - 1)) {
        ordered[b] = 0;
        return;
      }
    }
  });
  if (std::find(ordered.begin(), ordered.end(), 0) != ordered.end()) {
    sortByKey(blocksFor(rows, pool, cases), cases, pool, view.offsets, everyRow(caseOf), allocate, put, alongside);
    return view;
  }
  allocate();
  firstRowsOfCases(blocks, pool, cases, caseOf, view.offsets, [&](std::size_t r) { put(r, r); }, alongside);
  return view;
}

CaseView sortRowsByCase(const TripletMatrix& mX, int n, const Poll& poll) {
  ThreadPool one(1);
  return sortRowsByCase(mX, n, callerPool(one, poll));
}

static void numberVariables(CaseView& view, std::vector<int>& rowOf);

namespace {
constexpr std::size_t kCaseSortBlock = 4096;
}

void finishCaseView(CaseView& view, std::vector<int> rowOf, ThreadPool& pool) {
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
  // Marking the variables that occur: blocks may mark the same one, so each
  // mark is an atomic store, made only where none is yet (a variable of
  // every case would otherwise bounce its line between the threads).
  auto sortAndMark = [&](std::size_t b, int thread) {
    sortCases(b, thread);
    const std::size_t from = view.offsets[b * kCaseSortBlock];
    const std::size_t to = view.offsets[std::min(cases, (b + 1) * kCaseSortBlock)];
    for (std::size_t t = from; t < to; ++t) {
      int* mark = &rowOf[static_cast<std::size_t>(view.rows[t])];
      if (__atomic_load_n(mark, __ATOMIC_RELAXED) != 0) __atomic_store_n(mark, 0, __ATOMIC_RELAXED);
    }
  };
  pool.parallelFor(blocks, sortAndMark);
  numberVariables(view, rowOf);
  auto renumber = [&](std::size_t b, int) {
    const std::size_t from = view.offsets[b * kCaseSortBlock];
    const std::size_t to = view.offsets[std::min(cases, (b + 1) * kCaseSortBlock)];
    for (std::size_t t = from; t < to; ++t) view.rows[t] = rowOf[static_cast<std::size_t>(view.rows[t])];
  };
  pool.parallelFor(blocks, renumber);
}

// Numbers the marked (0) variables by ascending variable, for the rows of
// the view.
static void numberVariables(CaseView& view, std::vector<int>& rowOf) {
  int next = 0;
  for (std::size_t j = 0; j < rowOf.size(); ++j) {
    if (rowOf[j] == 0) {
      rowOf[j] = next++;
      view.variables.push_back(static_cast<int>(j));
    }
  }
}

// Read in place, the walk by case takes longer (it looks each entry's row
// up), which the copy and sort it saves pay for on four threads and more:
// prediction of the 10^7 set's training rows, in place against copied,
// 482 / 422 ms (order 1) on one thread, 236 / 202 on two, 128 / 156 on four
// and 34 / 64 on 15.
constexpr int kInPlaceThreads = 4;

CaseView caseViewOf(const TripletMatrix& mX, int n, std::vector<int> rowOf, ThreadPool& pool, const Work& alongside) {
  const std::size_t rows = rowsOf(mX);
  if (pool.threads() < kInPlaceThreads) {
    CaseView view = sortRowsByCase(mX, n, pool, alongside);
    finishCaseView(view, std::move(rowOf), pool);
    return view;
  }
  auto caseOf = [&](std::size_t r) { return static_cast<int>(mX.caseNumber(static_cast<int>(r))); };
  auto variableOf = [&](std::size_t r) { return static_cast<int>(mX.variableNumber(static_cast<int>(r))); };
  const RowBlocks blocks = blocksFor(rows, pool);
  std::vector<char> ordered(blocks.count, rows > 0);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    if (!ordered[b]) return;
    for (std::size_t r = begin == 0 ? 1 : begin; r < end; ++r) {
      const int c = caseOf(r), before = caseOf(r - 1);
      if (c < before || (c == before && variableOf(r) < variableOf(r - 1))) {
        ordered[b] = 0;
        return;
      }
    }
  });
  if (std::find(ordered.begin(), ordered.end(), 0) != ordered.end()) {
    CaseView view = sortRowsByCase(mX, n, pool, alongside);
    finishCaseView(view, std::move(rowOf), pool);
    return view;
  }
  CaseView view;
  view.inPlace = true;
  view.variableColumn = mX.data + rows;
  view.valueColumn = mX.data + 2 * rows;
  // The variables that occur are marked as finishCaseView marks them.
  firstRowsOfCases(
      blocks, pool, static_cast<std::size_t>(n), [&](std::size_t r) { return static_cast<std::size_t>(caseOf(r)); },
      view.offsets,
      [&](std::size_t r) {
        int* mark = &rowOf[static_cast<std::size_t>(variableOf(r))];
        if (__atomic_load_n(mark, __ATOMIC_RELAXED) != 0) __atomic_store_n(mark, 0, __ATOMIC_RELAXED);
      },
      alongside);
  numberVariables(view, rowOf);
  view.rowOf = std::move(rowOf);
  return view;
}

}  // namespace veltrano
