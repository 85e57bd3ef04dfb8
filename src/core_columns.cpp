// The data as columns (factor codes, numeric values, a sparse matrix's
// parts), read in place: the same counts, index by variable and view by case
// as the triplets the columns stand for, without that triplet matrix.
#include "veltrano.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

constexpr int kNoInteger = std::numeric_limits<int>::min();

// Calls entry(case, variable, value) for each entry of the column, in its
// order, polling every kPollRows cases or stored values.
template <typename Entry>
void forEachEntry(const DataColumn& column, const Poll& poll, Entry entry) {
  const std::size_t n = column.length;
  switch (column.kind) {
    case DataColumn::kCodes: {
      const unsigned levels = static_cast<unsigned>(column.width);
      for (std::size_t i = 0; i < n; ++i) {
        // codes outside 1 to levels (NA included) wrap past levels - 1
        const unsigned k = static_cast<unsigned>(column.codes[i]) - 1u;
        if (k < levels) entry(static_cast<int>(i), column.first + static_cast<int>(k), 1.0);
        if (poll && (i + 1) % kPollRows == 0) poll();
      }
      break;
    }
    case DataColumn::kValues: {
      for (std::size_t i = 0; i < n; ++i) {
        // an integer NA is a missing value, as R's conversion to double makes it
        double x = column.integers == nullptr         ? column.values[i]
                   : column.integers[i] == kNoInteger ? std::numeric_limits<double>::quiet_NaN()
                                                      : static_cast<double>(column.integers[i]);
        if (column.scaled) x = (x - column.center) / column.scale;
        if (x != 0.0 && !std::isnan(x)) entry(static_cast<int>(i), column.first, x);
        if (poll && (i + 1) % kPollRows == 0) poll();
      }
      break;
    }
    case DataColumn::kSparse: {
      for (int c = 0; c < column.width; ++c) {
        const int j = column.first + c;
        const bool divided = column.divisors != nullptr && column.divisors[c] != 1.0;
        for (int k = column.pointers[c]; k < column.pointers[c + 1]; ++k) {
          double x = column.stored[k];
          if (divided) x = x / column.divisors[c];
          if (x != 0.0 && !std::isnan(x)) entry(column.rowIndex[k], j, x);
          if (poll && (static_cast<std::size_t>(k) + 1) % kPollRows == 0) poll();
        }
      }
      break;
    }
  }
}

template <typename Entry>
void forEachEntry(const ColumnData& data, const Poll& poll, Entry entry) {
  for (const DataColumn& column : data.columns) forEachEntry(column, poll, entry);
}

}  // namespace

void checkColumnLimit(const ColumnData& data, double variables) {
  for (std::size_t k = 0; k < data.columns.size(); ++k) {
    const DataColumn& c = data.columns[k];
    const std::int64_t end = static_cast<std::int64_t>(c.first) + c.width;
    if (c.width > 0 && static_cast<double>(end) > variables) {
      throw std::invalid_argument("lColumns element " + std::to_string(k + 1) + ": its variables " +
                                  std::to_string(c.first) + " to " + std::to_string(end - 1) +
                                  " reach past the model's number of variables (" + formatNumber(variables) + ")");
    }
  }
}

ColumnTally tallyColumns(const ColumnData& data, const Poll& poll) {
  ColumnTally tally;
  int largest = -1;
  forEachEntry(data, poll, [&](int, int j, double) {
    ++tally.entries;
    if (j > largest) largest = j;
  });
  tally.variables = largest + 1 > 1 ? largest + 1 : 1;
  return tally;
}

// The counting sort of buildVariableIndex; every entry's variable lies below
// `variables`.
VariableIndex buildColumnIndex(const ColumnData& data, std::size_t variables, const Poll& poll) {
  VariableIndex index;
  index.offsets.assign(variables + 1, 0);
  forEachEntry(data, poll, [&](int, int j, double) { ++index.offsets[static_cast<std::size_t>(j) + 1]; });
  for (std::size_t j = 0; j < variables; ++j) index.offsets[j + 1] += index.offsets[j];
  index.cases.resize(index.offsets[variables]);
  index.values.resize(index.offsets[variables]);
  std::vector<std::size_t> cursor(index.offsets.begin(), index.offsets.end() - 1);
  forEachEntry(data, poll, [&](int i, int j, double x) {
    const std::size_t at = cursor[static_cast<std::size_t>(j)]++;
    index.cases[at] = i;
    index.values[at] = x;
  });
  return index;
}

// The counting sort of sortRowsByCase.
CaseView sortColumnsByCase(const ColumnData& data, int n, const Poll& poll) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  view.offsets.assign(cases + 1, 0);
  forEachEntry(data, poll, [&](int i, int, double) { ++view.offsets[static_cast<std::size_t>(i) + 1]; });
  for (std::size_t i = 0; i < cases; ++i) view.offsets[i + 1] += view.offsets[i];
  view.rows.resize(view.offsets[cases]);
  view.values.resize(view.offsets[cases]);
  std::vector<std::size_t> cursor(view.offsets.begin(), view.offsets.end() - 1);
  forEachEntry(data, poll, [&](int i, int j, double x) {
    const std::size_t at = cursor[static_cast<std::size_t>(i)]++;
    view.rows[at] = j;
    view.values[at] = x;
  });
  return view;
}

}  // namespace veltrano
