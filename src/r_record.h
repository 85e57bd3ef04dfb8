// What a fit hands to R (the record with its trace and statistics) and the
// user's callback between sweeps. Only the r_* and *_driver files include it.
#ifndef VELTRANO_R_RECORD_H
#define VELTRANO_R_RECORD_H

#include <Rcpp.h>

#include <vector>

#include "veltrano.h"

namespace veltrano {

// The threads a fit's set-up and sweeps used (it chooses them from its
// work, at most iThreads).
struct ThreadsUsed {
  int setup;
  int sweeps;
};

// A finished fit. trace is null when the fit was not monitored, stats when
// bFitStats was not given, threadsUsed when iThreads was not given (the
// record then says nothing of threads); bestSweep is -1 without early
// stopping. score and ranked are the loss's kScore and kRanked.
struct FitRecord {
  const WeightVector& weights;
  std::vector<int> factors;
  int variables;
  int cases;
  TargetRange range;
  const Trace* trace;
  const char* score;
  bool ranked;
  int bestSweep;
  const FitStats* stats;
  const ThreadsUsed* threadsUsed;
  // vKeepSweeps: the sweeps kept and the weights after each (null: not asked)
  const std::vector<int>* keptSweeps = nullptr;
  const std::vector<WeightVector>* keptWeights = nullptr;
};
Rcpp::List buildRecord(const FitRecord& fit);

// Calls the user's function with (sweep, train score, validation score) on R's
// thread; TRUE when it returned a single FALSE, which stops the fit.
bool callbackStops(SEXP callback, int sweep, double train, double valid);

}  // namespace veltrano

#endif
