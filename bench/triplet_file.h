// Reads a bench data file: the row count as int32, then the three columns of
// mX as doubles (bench/data.R's write_triplets). False when the file cannot
// be opened or is short.
#ifndef VELTRANO_BENCH_TRIPLET_FILE_H
#define VELTRANO_BENCH_TRIPLET_FILE_H

#include <cstdio>
#include <vector>

inline bool readTripletFile(const char* path, int& rows, std::vector<double>& matrix) {
  std::FILE* in = std::fopen(path, "rb");
  if (!in) return false;
  rows = 0;
  bool ok = std::fread(&rows, sizeof rows, 1, in) == 1 && rows >= 0;
  if (ok) {
    matrix.resize(3 * static_cast<std::size_t>(rows));
    ok = std::fread(matrix.data(), sizeof(double), matrix.size(), in) == matrix.size();
  }
  std::fclose(in);
  return ok;
}

#endif
