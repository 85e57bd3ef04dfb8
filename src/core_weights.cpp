// The weight layout: the intercept at position 0, then one block of V weights
// per (order, factor) pair, orders in list order and factors ascending.
#include "veltrano.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace veltrano {

std::int64_t factorSum(const std::vector<int>& K) {
  std::int64_t S = 0;
  for (int k : K) S += k;
  return S;
}

bool hasNegativeEntry(const std::vector<int>& K) {
  for (int k : K) {
    if (k < 0) return true;
  }
  return false;
}

// A factor count below zero cannot size its slot; this is the length error
// that the container raises for it.
void throwNegativeFactorCount() { throw std::length_error("vector::_M_fill_insert"); }

// Weight positions are walked in 32-bit ints, so 1 + V * S must stay below 2^31.
void checkWeightPositions(const std::vector<int>& K, std::int64_t V) {
  std::int64_t S = factorSum(K);
  if (V > 0 && S > (kMaxCount - 1) / V) {
    double needed = static_cast<double>(V) * static_cast<double>(S) + 1.0;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "model too large: %.0f weights (1 + variables x factors) do not fit 32-bit weight positions "
                  "(at most 2147483647)",
                  needed);
    throw std::invalid_argument(buffer);
  }
}

std::int64_t weightCount(const std::vector<int>& K, std::int64_t V) { return 1 + V * factorSum(K); }

std::int64_t weightIndex(const std::vector<int>& K, std::int64_t V, int d, int f, std::int64_t j) {
  std::int64_t before = 0;
  for (int e = 0; e < d; ++e) before += K[e];
  return 1 + V * (before + f) + j;
}

}  // namespace veltrano
