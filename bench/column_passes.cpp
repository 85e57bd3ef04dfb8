// The column input's set-up passes on their own: the tally, the index by
// variable and the view by case (before finishCaseView) of 4 x 10^6 cases as
// two factor columns (10^5 and 2 x 10^4 levels), the same with a double and an
// integer column (scaled), or the two factors one-hot as one sparse matrix.
// Each figure is the fastest of 7 runs, in ms.
//
// Usage: column_passes KIND THREADS, KIND factors, numeric or sparse; THREADS
// 0 for the passes' one-thread (Poll-taking) forms, else a pool of that many.
// Built with -DCOLUMN_PASSES_POLL_ONLY, only the Poll-taking forms are used,
// so that the program builds against sources that have no pool forms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "veltrano.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: column_passes factors|numeric|sparse THREADS\n");
    return 2;
  }
  const int n = 4000000, users = 100000, items = 20000;
  std::mt19937 draw(1);
  std::vector<int> user(n), item(n), integers(n);
  std::vector<double> values(n);
  for (int i = 0; i < n; ++i) {
    user[i] = 1 + static_cast<int>(draw() % users);
    // half the items among the first 50 levels
    item[i] = draw() % 2 ? 1 + static_cast<int>(draw() % items) : 1 + static_cast<int>(draw() % 50);
    integers[i] = static_cast<int>(draw() % 7);
    values[i] = static_cast<double>(draw() % 1000) / 100.0 - 5.0;
  }
  using veltrano::DataColumn;
  DataColumn a, b, c, d, e;
  a.kind = DataColumn::kCodes, a.first = 0, a.width = users, a.length = n, a.codes = user.data();
  b.kind = DataColumn::kCodes, b.first = users, b.width = items, b.length = n, b.codes = item.data();
  c.kind = DataColumn::kValues, c.first = users + items, c.width = 1, c.length = n, c.values = values.data();
  c.scaled = true, c.center = 0.1, c.scale = 2.9;
  d.kind = DataColumn::kValues, d.first = users + items + 1, d.width = 1, d.length = n, d.integers = integers.data();
  d.scaled = true, d.center = 3.0, d.scale = 2.0;
  // the two factors one-hot, column by column, rows ascending
  std::vector<int> pointers(users + items + 1, 0), rows(2 * static_cast<std::size_t>(n));
  const std::vector<double> ones(rows.size(), 1.0);
  for (int i = 0; i < n; ++i) {
    ++pointers[user[i]];
    ++pointers[users + item[i]];
  }
  for (int j = 0; j < users + items; ++j) pointers[j + 1] += pointers[j];
  std::vector<int> at(pointers.begin(), pointers.end() - 1);
  for (int i = 0; i < n; ++i) {
    rows[at[user[i] - 1]++] = i;
    rows[at[users + item[i] - 1]++] = i;
  }
  e.kind = DataColumn::kSparse, e.first = 0, e.width = users + items, e.length = n, e.pointers = pointers.data();
  e.rowIndex = rows.data(), e.stored = ones.data();
  veltrano::ColumnData data;
  data.cases = n;
  const std::string kind = argv[1];
  data.columns = kind == "numeric" ? std::vector<DataColumn>{a, b, c, d}
                 : kind == "sparse" ? std::vector<DataColumn>{e}
                                    : std::vector<DataColumn>{a, b};
  const int threads = std::atoi(argv[2]);
#ifndef COLUMN_PASSES_POLL_ONLY
  veltrano::ThreadPool pool(threads < 1 ? 1 : threads);
#endif
  double best[3] = {1e300, 1e300, 1e300};
  for (int r = 0; r < 7; ++r) {
    using Clock = std::chrono::steady_clock;
    veltrano::ColumnTally tally;
    veltrano::VariableIndex index;
    veltrano::CaseView view;
    const Clock::time_point t0 = Clock::now();
#ifndef COLUMN_PASSES_POLL_ONLY
    if (threads > 0) tally = veltrano::tallyColumns(data, pool);
#endif
    if (threads == 0) tally = veltrano::tallyColumns(data);
    const Clock::time_point t1 = Clock::now();
#ifndef COLUMN_PASSES_POLL_ONLY
    if (threads > 0) index = veltrano::buildColumnIndex(data, static_cast<std::size_t>(tally.variables), pool);
#endif
    if (threads == 0) index = veltrano::buildColumnIndex(data, static_cast<std::size_t>(tally.variables));
    const Clock::time_point t2 = Clock::now();
#ifndef COLUMN_PASSES_POLL_ONLY
    if (threads > 0) view = veltrano::sortColumnsByCase(data, n, pool);
#endif
    if (threads == 0) view = veltrano::sortColumnsByCase(data, n);
    const Clock::time_point t3 = Clock::now();
    if (index.triplets() != tally.entries || view.entries() != tally.entries) return 1;
    const double took[3] = {std::chrono::duration<double>(t1 - t0).count(),
                            std::chrono::duration<double>(t2 - t1).count(),
                            std::chrono::duration<double>(t3 - t2).count()};
    for (int k = 0; k < 3; ++k) best[k] = std::min(best[k], took[k]);
  }
  std::printf("%s,%d,%.1f,%.1f,%.1f\n", kind.c_str(), threads, 1e3 * best[0], 1e3 * best[1], 1e3 * best[2]);
  return 0;
}
