// The data as columns (factor codes, numeric values, a sparse matrix's
// parts), read in place: the same counts, index by variable and view by case
// as the triplets the columns stand for, without that triplet matrix, built
// by blocks on the call's threads.
#include "veltrano.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

constexpr int kNoInteger = std::numeric_limits<int>::min();

// One entry of the columns: case i, variable j, value x.
struct ColumnEntry {
  int i;
  int j;
  double x;
};

// The entry of case i in a column of codes, if it has one.
inline bool codesEntry(const DataColumn& column, std::size_t i, ColumnEntry& entry) {
  // codes outside 1 to levels (NA included) wrap past levels - 1
  const unsigned k = static_cast<unsigned>(column.codes[i]) - 1u;
  if (k >= static_cast<unsigned>(column.width)) return false;
  entry = ColumnEntry{static_cast<int>(i), column.first + static_cast<int>(k), 1.0};
  return true;
}

// The entry of case i in a column of values, if it has one.
inline bool valuesEntry(const DataColumn& column, std::size_t i, ColumnEntry& entry) {
  // an integer NA is a missing value, as R's conversion to double makes it
  double x = column.integers == nullptr         ? column.values[i]
             : column.integers[i] == kNoInteger ? std::numeric_limits<double>::quiet_NaN()
                                                : static_cast<double>(column.integers[i]);
  if (column.scaled) x = (x - column.center) / column.scale;
  if (x == 0.0 || std::isnan(x)) return false;
  entry = ColumnEntry{static_cast<int>(i), column.first, x};
  return true;
}

// The entry of case i in a column of codes or values, if it has one.
inline bool denseEntry(const DataColumn& column, std::size_t i, ColumnEntry& entry) {
  return column.kind == DataColumn::kCodes ? codesEntry(column, i, entry) : valuesEntry(column, i, entry);
}

// The rows of a column in the stream: its cases, or its stored values.
std::size_t columnLength(const DataColumn& column) {
  return column.kind == DataColumn::kSparse ? static_cast<std::size_t>(column.pointers[column.width]) : column.length;
}

// Calls visit(entry) for each entry of stored values from to to - 1 of a
// sparse column whose case lies in first to last - 1, in stored order.
template <typename Visit>
void sparseEntries(const DataColumn& column, std::size_t from, std::size_t to, std::size_t first, std::size_t last,
                   const Visit& visit) {
  // the sparse column that holds stored value from: the last that starts at
  // or before it
  const int* p = column.pointers;
  int c = static_cast<int>(std::upper_bound(p, p + column.width + 1, static_cast<int>(from)) - p) - 1;
  for (; c < column.width && static_cast<std::size_t>(p[c]) < to; ++c) {
    const int j = column.first + c;
    const bool divided = column.divisors != nullptr && column.divisors[c] != 1.0;
    const std::size_t end = std::min(to, static_cast<std::size_t>(p[c + 1]));
    for (std::size_t k = std::max(from, static_cast<std::size_t>(p[c])); k < end; ++k) {
      const int i = column.rowIndex[k];
      if (static_cast<std::size_t>(i) - first >= last - first) continue;
      double x = column.stored[k];
      if (divided) x = x / column.divisors[c];
      if (x != 0.0 && !std::isnan(x)) visit(ColumnEntry{i, j, x});
    }
  }
}

// Calls visit(entry) for each entry of rows from to to - 1 of the column, in
// their order.
template <typename Visit>
void columnEntries(const DataColumn& column, std::size_t from, std::size_t to, const Visit& visit) {
  ColumnEntry entry;
  switch (column.kind) {
    case DataColumn::kCodes:
      for (std::size_t i = from; i < to; ++i) {
        if (codesEntry(column, i, entry)) visit(entry);
      }
      break;
    case DataColumn::kValues:
      for (std::size_t i = from; i < to; ++i) {
        if (valuesEntry(column, i, entry)) visit(entry);
      }
      break;
    case DataColumn::kSparse:
      sparseEntries(column, from, to, 0, column.length, visit);
      break;
  }
}

// The columns one after another as one stream of rows, the order in which
// their triplets stand: rows starts[c] to starts[c + 1] - 1 are column c's.
struct ColumnStream {
  const ColumnData& data;
  std::vector<std::size_t> starts;
  explicit ColumnStream(const ColumnData& columns) : data(columns), starts(1, 0) {
    for (const DataColumn& column : data.columns) starts.push_back(starts.back() + columnLength(column));
  }
  std::size_t rows() const { return starts.back(); }
  // visit(entry) for each entry of rows begin to end - 1, in stream order.
  template <typename Visit>
  void entries(std::size_t begin, std::size_t end, const Visit& visit) const {
    if (begin >= end) return;
    std::size_t c =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    for (; c < data.columns.size() && starts[c] < end; ++c) {
      columnEntries(data.columns[c], std::max(begin, starts[c]) - starts[c], std::min(end, starts[c + 1]) - starts[c],
                    visit);
    }
  }
};

// The counting sort of the stream's entries by their member Key into
// offsets, each entry placed as its member Number and its value.
template <int ColumnEntry::*Key, int ColumnEntry::*Number, typename Offsets>
void sortEntries(const ColumnStream& stream, std::size_t keys, ThreadPool& pool, Offsets& offsets, Buffer<int>& numbers,
                 Buffer<double>& values, const Work& alongside) {
  sortByKey(
      blocksFor(stream.rows(), pool, keys), keys, pool, offsets,
      [&](std::size_t begin, std::size_t end, const auto& visit) {
        stream.entries(begin, end, [&](const ColumnEntry& e) { visit(static_cast<std::size_t>(e.*Key), e); });
      },
      [&] {
        numbers.resize(offsets[keys]);
        values.resize(offsets[keys]);
      },
      [&](std::size_t at, const ColumnEntry& e) {
        numbers[at] = e.*Number;
        values[at] = e.x;
      },
      alongside);
}

// The view by case of columns of codes and values only, by blocks of cases:
// each case's entries are its row of every column, in column order. The
// counts per case, their sums (each block from the total of the blocks
// before it) and the entries are each written by the thread that owns the
// cases, case by case (faster than column by column: each case's entries
// are written together).
void denseCaseView(CaseView& view, const ColumnStream& stream, std::size_t cases, ThreadPool& pool,
                   const Work& alongside) {
  const std::vector<DataColumn>& columns = stream.data.columns;
  const RowBlocks blocks{cases, cases == 0 ? 1 : static_cast<std::size_t>(threadsFor(stream.rows(), pool))};
  view.offsets.resize(cases + 1);
  view.offsets[0] = 0;
  std::vector<std::size_t> before(blocks.count + 1, 0);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    ColumnEntry entry;
    std::size_t total = 0;
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t count = 0;
      for (const DataColumn& column : columns) count += denseEntry(column, i, entry);
      view.offsets[i + 1] = count;
      total += count;
    }
    before[b + 1] += total;
  });
  for (std::size_t b = 0; b < blocks.count; ++b) before[b + 1] += before[b];
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    std::size_t at = before[b];
    for (std::size_t i = begin; i < end; ++i) view.offsets[i + 1] = at += view.offsets[i + 1];
    before[b] = at;
  });
  view.rows.resize(view.offsets[cases]);
  view.values.resize(view.offsets[cases]);
  forBlocks(
      blocks, pool,
      [&](std::size_t begin, std::size_t end, std::size_t) {
        ColumnEntry entry;
        for (std::size_t i = begin; i < end; ++i) {
          std::size_t at = view.offsets[i];
          for (const DataColumn& column : columns) {
            if (!denseEntry(column, i, entry)) continue;
            view.rows[at] = entry.j;
            view.values[at] = entry.x;
            ++at;
          }
        }
      },
      alongside);
}

// The view by case of any columns by blocks of cases, each block's counts,
// positions and entries written by the thread that owns its cases, column
// by column: the block's rows of a column of codes or values, and the
// entries of its cases among all the stored values of a sparse column. Each
// case's entries come in column order, and within a sparse column in stored
// order, as the stream gives them.
void caseBlocksView(CaseView& view, const ColumnStream& stream, std::size_t cases, ThreadPool& pool,
                    const Work& alongside) {
  const RowBlocks blocks{cases, cases == 0 ? 1 : static_cast<std::size_t>(threadsFor(stream.rows(), pool))};
  // visit(entry) for the entries of block b's cases, polling as inPieces does
  auto blockEntries = [&](std::size_t b, int thread, const auto& visit) {
    const std::size_t first = blocks.begin(b), last = blocks.end(b);
    if (first == last) return;
    for (const DataColumn& column : stream.data.columns) {
      if (column.kind == DataColumn::kSparse) {
        inPieces(pool, thread, 0, columnLength(column),
                 [&](std::size_t from, std::size_t to) { sparseEntries(column, from, to, first, last, visit); });
      } else {
        inPieces(pool, thread, first, last,
                 [&](std::size_t from, std::size_t to) { columnEntries(column, from, to, visit); });
      }
    }
  };
  // offsets[i + 1]: case i's count, then its first position, then its end
  view.offsets.resize(cases + 1);
  view.offsets[0] = 0;
  std::vector<std::size_t> before(blocks.count + 1, 0);
  auto count = [&](std::size_t b, int thread) {
    std::fill(view.offsets.begin() + static_cast<std::ptrdiff_t>(blocks.begin(b) + 1),
              view.offsets.begin() + static_cast<std::ptrdiff_t>(blocks.end(b) + 1), 0);
    blockEntries(b, thread, [&](const ColumnEntry& e) { ++view.offsets[static_cast<std::size_t>(e.i) + 1]; });
    std::size_t total = 0;
    for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) total += view.offsets[i + 1];
    before[b + 1] = total;
  };
  pool.parallelFor(blocks.count, count);
  for (std::size_t b = 0; b < blocks.count; ++b) before[b + 1] += before[b];
  auto position = [&](std::size_t b, int) {
    std::size_t at = before[b];
    for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
      const std::size_t c = view.offsets[i + 1];
      view.offsets[i + 1] = at;
      at += c;
    }
  };
  pool.parallelFor(blocks.count, position);
  view.rows.resize(before[blocks.count]);
  view.values.resize(view.rows.size());
  auto fill = [&](std::size_t b, int thread) {
    blockEntries(b, thread, [&](const ColumnEntry& e) {
      const std::size_t at = view.offsets[static_cast<std::size_t>(e.i) + 1]++;
      view.rows[at] = e.j;
      view.values[at] = e.x;
    });
  };
  if (alongside) {
    Work caller = alongside;
    pool.parallelForWhile(blocks.count, fill, caller);
  } else {
    pool.parallelFor(blocks.count, fill);
  }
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

std::size_t columnRows(const ColumnData& data) { return ColumnStream(data).rows(); }

// Each block counts its entries and keeps its largest variable.
ColumnTally tallyColumns(const ColumnData& data, ThreadPool& pool) {
  const ColumnStream stream(data);
  const RowBlocks blocks = blocksFor(stream.rows(), pool);
  std::vector<std::size_t> entries(blocks.count, 0);
  std::vector<int> largest(blocks.count, -1);
  forBlocks(blocks, pool, [&](std::size_t begin, std::size_t end, std::size_t b) {
    std::size_t count = 0;
    int most = largest[b];
    stream.entries(begin, end, [&](const ColumnEntry& e) {
      ++count;
      if (e.j > most) most = e.j;
    });
    entries[b] += count;
    largest[b] = most;
  });
  ColumnTally tally;
  int most = -1;
  for (std::size_t b = 0; b < blocks.count; ++b) {
    tally.entries += entries[b];
    most = std::max(most, largest[b]);
  }
  tally.variables = most + 1 > 1 ? most + 1 : 1;
  return tally;
}

ColumnTally tallyColumns(const ColumnData& data, const Poll& poll) {
  ThreadPool one(1);
  return tallyColumns(data, callerPool(one, poll));
}

// The counting sort of buildVariableIndex over the stream of the columns;
// every entry's variable lies below `variables`.
VariableIndex buildColumnIndex(const ColumnData& data, std::size_t variables, ThreadPool& pool, const Work& alongside) {
  VariableIndex index;
  sortEntries<&ColumnEntry::j, &ColumnEntry::i>(ColumnStream(data), variables, pool, index.offsets, index.cases,
                                                index.values, alongside);
  return index;
}

VariableIndex buildColumnIndex(const ColumnData& data, std::size_t variables, const Poll& poll) {
  ThreadPool one(1);
  return buildColumnIndex(data, variables, callerPool(one, poll));
}

// By blocks of cases, unless a sparse column's entries are many enough for
// the counting sort of sortRowsByCase over the stream on every thread the
// rows are worth (many entries per case): its passes read each stored value
// twice, where every block of cases of caseBlocksView reads them all.
CaseView sortColumnsByCase(const ColumnData& data, int n, ThreadPool& pool, const Work& alongside) {
  CaseView view;
  const std::size_t cases = static_cast<std::size_t>(n);
  const ColumnStream stream(data);
  const bool sparse = std::any_of(data.columns.begin(), data.columns.end(),
                                  [](const DataColumn& c) { return c.kind == DataColumn::kSparse; });
  const RowBlocks sorted = blocksFor(stream.rows(), pool, cases);
  if (!sparse) {
    denseCaseView(view, stream, cases, pool, alongside);
    return view;
  }
  if (sorted.count < static_cast<std::size_t>(threadsFor(stream.rows(), pool)) || sorted.count == 1) {
    caseBlocksView(view, stream, cases, pool, alongside);
    return view;
  }
  sortEntries<&ColumnEntry::i, &ColumnEntry::j>(stream, cases, pool, view.offsets, view.rows, view.values, alongside);
  return view;
}

CaseView sortColumnsByCase(const ColumnData& data, int n, const Poll& poll) {
  ThreadPool one(1);
  return sortColumnsByCase(data, n, callerPool(one, poll));
}

}  // namespace veltrano
