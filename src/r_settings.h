// Settings read by name from the call's list, and the guard that turns an R
// error jump into a C++ exception. Only the r_* and *_driver files include it.
#ifndef VELTRANO_R_SETTINGS_H
#define VELTRANO_R_SETTINGS_H

#include <Rcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "veltrano.h"

namespace veltrano {

// Runs R code that may raise an R error, so that the error unwinds the C++
// frames (and their containers) before R takes over.
inline SEXP guardR(std::function<SEXP()> body) { return Rcpp::unwindProtect(std::move(body)); }

// Ends the call with R's interrupt when the user has asked for one; the call
// frame then releases everything and writes R's seed back. Only on R's thread.
inline void checkInterrupt() { Rcpp::checkUserInterrupt(); }
// The same, as the poll of the core's long passes.
inline Poll interruptPoll() {
  return [] { checkInterrupt(); };
}
// The same at most every tenth of a second, as the checkpoint that a thread
// pool runs on R's thread between its items.
inline Poll interruptCheckpoint() {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return [last] {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < std::chrono::milliseconds(100)) return;
    *last = now;
    checkInterrupt();
  };
}
// Makes pool the call's pool of `threads` threads (exact: every phase on all
// of them, as bExactThreads asks), running interruptCheckpoint on R's thread.
inline void startCallPool(std::optional<ThreadPool>& pool, int threads, bool exact) {
  pool.emplace(threads);
  pool->setExact(exact);
  pool->setCheckpoint(interruptCheckpoint());
}

Rcpp::List asSettingsList(SEXP argument);
SEXP lookupSetting(const Rcpp::List& settings, const char* name);
// Whether the list holds an element of that name (for optional settings).
bool hasSetting(const Rcpp::List& settings, const char* name);
int readInt(const Rcpp::List& settings, const char* name);
double readDouble(const Rcpp::List& settings, const char* name);
std::vector<int> readIntVector(const Rcpp::List& settings, const char* name);
std::vector<double> readDoubleVector(const Rcpp::List& settings, const char* name);
Rcpp::NumericMatrix readMatrix(const Rcpp::List& settings, const char* name);
bool readFlag(const Rcpp::List& settings, const char* name);
SEXP readFunction(const Rcpp::List& settings, const char* name);
TripletMatrix tripletView(const Rcpp::NumericMatrix& mX);

// The settings of a training call: the seven of every call, then the
// optional ones, each holding its value when absent.
struct TrainSettings {
  TrainSettings(int iIter, double dStdev, std::vector<int> vK, bool bIntercept, std::vector<double> vLambda,
                Rcpp::NumericMatrix mX, std::vector<double> vY)
      : iIter(iIter),
        dStdev(dStdev),
        vK(std::move(vK)),
        bIntercept(bIntercept),
        vLambda(std::move(vLambda)),
        mX(mX),
        vY(std::move(vY)) {}
  int iIter;
  double dStdev;
  std::vector<int> vK;
  bool bIntercept;
  std::vector<double> vLambda;
  Rcpp::NumericMatrix mX;
  std::vector<double> vY;
  int threads = 1;
  bool fitStats = false;
  bool validated = false;  // mValidX and vValidY
  Rcpp::RObject validMatrix;
  std::vector<double> validTargets;
  int patience = 0;        // 0: no early stopping
  Rcpp::RObject callback;  // R_NilValue: none
  bool warmStart = false;
  std::vector<double> startWeights;
  Loss loss = Loss::kSquared;
  bool weighted = false;
  std::vector<double> caseWeights;
  bool validWeighted = false;
  std::vector<double> validCaseWeights;
  int cases = 0;  // iCases; 0: 1 + the largest case number
  Penalty penalty = Penalty::kEntry;  // sPenalty
  Majoriser majoriser = Majoriser::kUpdate;
  bool keeping = false;         // vKeepSweeps given
  std::vector<int> keepSweeps;  // vKeepSweeps: the sweeps whose weights the record keeps
  bool threadsGiven = false;  // iThreads given: the record says threads.used
  bool exactThreads = false;  // bExactThreads: every phase on iThreads threads
  bool columnar = false;      // lColumns given: the data are its columns, mX has no rows
  ColumnData columns;
};
TrainSettings readTrainSettings(const Rcpp::List& settings);

// The settings of a prediction call, likewise.
struct PredictSettings {
  PredictSettings(Rcpp::NumericMatrix mX, std::vector<int> factors, std::vector<double> weights, bool truncate,
                  double minTarget, double maxTarget, double variables)
      : mX(mX),
        factors(std::move(factors)),
        weights(std::move(weights)),
        truncate(truncate),
        minTarget(minTarget),
        maxTarget(maxTarget),
        variables(variables) {}
  Rcpp::NumericMatrix mX;
  std::vector<int> factors;
  std::vector<double> weights;
  bool truncate;
  double minTarget;
  double maxTarget;
  double variables;
  int threads = 1;
  int cases = 0;
  bool exactThreads = false;  // bExactThreads: all iThreads threads, however short the work
  bool columnar = false;
  ColumnData columns;
};
PredictSettings readPredictSettings(const Rcpp::List& settings);

}  // namespace veltrano

#endif
