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

// Runs body(begin, end) over the rows 0 to rows - 1 in blocks of kPollRows,
// polling after each block.
template <typename Body>
void inBlocks(std::size_t rows, const Poll& poll, Body body) {
  for (std::size_t begin = 0; begin < rows; begin += kPollRows) {
    const std::size_t end = rows - begin < kPollRows ? rows : begin + kPollRows;
    body(begin, end);
    if (poll) poll();
  }
}

std::size_t rowsOf(const TripletMatrix& mX) { return static_cast<std::size_t>(mX.rows); }

[[noreturn]] void rejectRow(const std::string& name, int r, const char* what, double x, const std::string& expected) {
  throw std::invalid_argument(name + " row " + std::to_string(r + 1) + ": " + what + " " + formatNumber(x) +
                              " is not " + expected);
}

}  // namespace

// A case or variable number must be finite, above -1 and below 2^31 - 1 (its
// whole part is used); variableLimit bounds the variable numbers in prediction
// (pass infinity in training). name and limitName word the messages, for
// matrices other than the data of the call.
void checkTriplets(const TripletMatrix& mX, double variableLimit, const Poll& poll, const std::string& name,
                   const std::string& limitName) {
  if (mX.columns < 3) {
    throw std::invalid_argument(name + " must have at least 3 columns (case, variable, value); it has " +
                                std::to_string(mX.columns));
  }
  static const std::string range = "a number above -1 and below 2147483647";
  inBlocks(rowsOf(mX), poll, [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      double c = mX.caseNumber(r);
      if (!isCountable(c)) rejectRow(name, r, "case number", c, range);
      double v = mX.variableNumber(r);
      if (!isCountable(v)) rejectRow(name, r, "variable number", v, range);
      if (std::trunc(v) >= variableLimit) {
        rejectRow(name, r, "variable number", v, "below " + limitName + " (" + formatNumber(variableLimit) + ")");
      }
    }
  });
}

// The count is one more than the largest whole number in the column, 1 for an
// empty matrix; NaN never compares greater and so never counts.
int countCases(const TripletMatrix& mX, const Poll& poll) {
  int m = 0;
  inBlocks(rowsOf(mX), poll, [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      double x = mX.caseNumber(r);
      if (x > m) m = static_cast<int>(x);
    }
  });
  return m + 1;
}

CaseVariableCounts countCasesAndVariables(const TripletMatrix& mX, const Poll& poll) {
  int cases = 0;
  int variables = 0;
  inBlocks(rowsOf(mX), poll, [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      double c = mX.caseNumber(r);
      if (c > cases) cases = static_cast<int>(c);
      double v = mX.variableNumber(r);
      if (v > variables) variables = static_cast<int>(v);
    }
  });
  return {cases + 1, variables + 1};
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
VariableIndex buildVariableIndex(const TripletMatrix& mX, std::size_t variables, const Poll& poll) {
  VariableIndex index;
  index.offsets.assign(variables + 1, 0);
  const std::size_t rows = rowsOf(mX);
  inBlocks(rows, poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      ++index.offsets[static_cast<std::size_t>(mX.variableNumber(static_cast<int>(r))) + 1];
    }
  });
  for (std::size_t j = 0; j < variables; ++j) index.offsets[j + 1] += index.offsets[j];
  index.cases.resize(rows);
  index.values.resize(rows);
  // offsets[j] serves as the write cursor of variable j, then is shifted back.
  inBlocks(rows, poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      int ri = static_cast<int>(r);
      std::size_t at = index.offsets[static_cast<std::size_t>(mX.variableNumber(ri))]++;
      index.cases[at] = static_cast<int>(mX.caseNumber(ri));
      index.values[at] = mX.value(ri);
    }
  });
  for (std::size_t j = variables; j > 0; --j) index.offsets[j] = index.offsets[j - 1];
  index.offsets[0] = 0;
  return index;
}

CaseView sortRowsByCase(const TripletMatrix& mX, int n, const Poll& poll) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  const std::size_t rows = static_cast<std::size_t>(mX.rows);
  view.offsets.assign(cases + 1, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    ++view.offsets[static_cast<std::size_t>(static_cast<int>(mX.caseNumber(static_cast<int>(r)))) + 1];
    if (poll && (r + 1) % kPollRows == 0) poll();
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
    if (poll && (r + 1) % kPollRows == 0) poll();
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

}  // namespace veltrano
