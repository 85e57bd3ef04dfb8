// Settings read by name from the call's list, and the guard that turns an R
// error jump into a C++ exception. Only the r_* and *_driver files include it.
#ifndef VELTRANO_R_SETTINGS_H
#define VELTRANO_R_SETTINGS_H

#include <Rcpp.h>

#include <chrono>
#include <functional>
#include <memory>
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
// The optional iThreads: the number of threads of the call, 1 when absent.
int readThreads(const Rcpp::List& settings);
// The optional iCases: the number of cases of the call, 0 when absent.
int readCases(const Rcpp::List& settings);
TripletMatrix tripletView(const Rcpp::NumericMatrix& mX);

}  // namespace veltrano

#endif
