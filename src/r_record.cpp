// The record of a fit as R receives it: the six elements of every model, then
// the trace (a data frame), the sweep early stopping kept and the fit
// statistics, under the names the R model uses (with iThreads, the threads
// the fit used, last; with vKeepSweeps, before it, the weights after the
// sweeps kept); and the callback a fit calls between sweeps.
#include "r_record.h"

#include <R_ext/Random.h>

#include <string>

#include "r_settings.h"

namespace veltrano {

namespace {

// The trace as R's data.frame() makes it: a list of columns with class
// "data.frame" and automatic row names (integer(0) for no row, else the
// compact c(NA, -rows)).
Rcpp::List traceFrame(const Trace& trace, const std::string& score, bool ranked) {
  Rcpp::List frame =
      Rcpp::List::create(Rcpp::Named("sweep") = Rcpp::IntegerVector(trace.sweeps.begin(), trace.sweeps.end()),
                         Rcpp::Named("train_" + score) = Rcpp::NumericVector(trace.train.begin(), trace.train.end()),
                         Rcpp::Named("valid_" + score) = Rcpp::NumericVector(trace.valid.begin(), trace.valid.end()));
  if (ranked) frame.push_back(Rcpp::NumericVector(trace.auc.begin(), trace.auc.end()), "valid_auc");
  const int rows = static_cast<int>(trace.sweeps.size());
  frame.attr("row.names") = rows == 0 ? Rcpp::IntegerVector(0) : Rcpp::IntegerVector::create(NA_INTEGER, -rows);
  frame.attr("class") = "data.frame";
  // validation cases left out of the scores (predictions that are not numbers)
  if (trace.skipped > 0) frame.attr("skipped") = static_cast<double>(trace.skipped);
  return frame;
}

}  // namespace

Rcpp::List buildRecord(const FitRecord& fit) {
  return Rcpp::List(guardR([&] {
    Rcpp::List record =
        Rcpp::List::create(Rcpp::Named("weights") = Rcpp::NumericVector(fit.weights.begin(), fit.weights.end()),
                           Rcpp::Named("factors") = Rcpp::IntegerVector(fit.factors.begin(), fit.factors.end()),
                           Rcpp::Named("variables") = Rcpp::IntegerVector::create(fit.variables),
                           Rcpp::Named("traincases") = Rcpp::IntegerVector::create(fit.cases),
                           Rcpp::Named("min.target") = Rcpp::NumericVector::create(fit.range.min),
                           Rcpp::Named("max.target") = Rcpp::NumericVector::create(fit.range.max));
    if (fit.trace != nullptr) record.push_back(traceFrame(*fit.trace, fit.score, fit.ranked), "trace");
    if (fit.bestSweep >= 0) record.push_back(Rcpp::IntegerVector::create(fit.bestSweep), "best.sweep");
    if (fit.stats != nullptr) {
      for (const NamedScore& s : fit.stats->scores) record.push_back(Rcpp::NumericVector::create(s.value), s.name);
      record.push_back(Rcpp::NumericVector(fit.stats->fitted.begin(), fit.stats->fitted.end()), fit.stats->fittedName);
    }
    if (fit.keptSweeps != nullptr) {
      record.push_back(Rcpp::IntegerVector(fit.keptSweeps->begin(), fit.keptSweeps->end()), "kept.sweeps");
      Rcpp::List kept(fit.keptWeights->size());
      for (std::size_t i = 0; i < fit.keptWeights->size(); ++i) {
        const WeightVector& w = (*fit.keptWeights)[i];
        kept[i] = Rcpp::NumericVector(w.begin(), w.end());
      }
      record.push_back(kept, "kept.weights");
    }
    if (fit.threadsUsed != nullptr) {
      record.push_back(Rcpp::IntegerVector::create(Rcpp::Named("setup") = fit.threadsUsed->setup,
                                                   Rcpp::Named("sweeps") = fit.threadsUsed->sweeps),
                       "threads.used");
    }
    record.attr("class") = "FMmodel";
    return SEXP(record);
  }));
}

// An R error or interrupt in the function unwinds this call through the
// frame. R's seed is written out before and read back after, so that random
// numbers drawn in the callback continue from the fit's draws.
bool callbackStops(SEXP callback, int sweep, double train, double valid) {
  bool stops = false;
  guardR([&] {
    SEXP sweepValue = PROTECT(Rf_ScalarInteger(sweep));
    SEXP trainValue = PROTECT(Rf_ScalarReal(train));
    SEXP validValue = PROTECT(Rf_ScalarReal(valid));
    SEXP call = PROTECT(Rf_lang4(callback, sweepValue, trainValue, validValue));
    PutRNGstate();
    SEXP value = PROTECT(Rf_eval(call, R_GlobalEnv));
    GetRNGstate();
    stops = TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 && LOGICAL(value)[0] == FALSE;
    UNPROTECT(5);
    return R_NilValue;
  });
  return stops;
}

}  // namespace veltrano
