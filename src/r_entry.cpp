// The library's boundary with R: registration of the two .Call routines and the
// call frame around each driver (R's random-number scope, conversion of the
// argument, and every failure turned into an R error or interrupt).
#include <R_ext/Rdynload.h>

#include <exception>

#include "r_drivers.h"
#include "r_settings.h"

extern "C" void Rf_onintr(void);

namespace {

using ScopeFunction = unsigned long (*)();

// Filled once, on first use, from Rcpp's registered callables.
ScopeFunction scopeFunction(const char* name) { return reinterpret_cast<ScopeFunction>(R_GetCCallable("Rcpp", name)); }

// R's random-number scope for the life of the object: entered on
// construction, left exactly once on destruction, on every path.
class RngScope {
 public:
  RngScope() {
    static const ScopeFunction enter = scopeFunction("enterRNGScope");
    enter();
  }
  ~RngScope() {
    static const ScopeFunction leave = scopeFunction("exitRNGScope");
    leave();
  }
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

// Runs the driver inside R's random-number scope. The converted list and the
// driver's result are released before the scope is left.
template <typename Driver>
SEXP runInScope(SEXP argument, Driver driver) {
  Rcpp::RObject holder;
  {
    const RngScope scope;
    Rcpp::List settings = veltrano::asSettingsList(argument);
    holder = driver(settings);
  }
  return holder;
}

// R's error (or interrupt) is raised only after the exception has ended and
// every C++ object of the call is gone, so R's jump leaves nothing behind.
// `stop` is base R's, whatever the user's workspace defines under that name.
template <typename Driver>
SEXP callFrame(SEXP argument, Driver driver) {
  SEXP condition = R_NilValue;
  SEXP jump = R_NilValue;
  bool interrupted = false;
  try {
    return runInScope(argument, driver);
  } catch (Rcpp::internal::InterruptedException&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& e) {
    jump = e.token;
  } catch (std::exception& e) {
    condition = PROTECT(exception_to_r_condition(e));
  } catch (...) {
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
  }
  if (interrupted) {
    Rf_onintr();
    return R_NilValue;
  }
  if (jump != R_NilValue) Rcpp::internal::resumeJump(jump);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(2);
  return R_NilValue;
}

}  // namespace

extern "C" {

SEXP Veltrano_predictFM(SEXP settings) { return callFrame(settings, veltrano::predictFM); }

SEXP Veltrano_trainFM(SEXP settings) { return callFrame(settings, veltrano::trainFM); }

static const R_CallMethodDef callMethods[] = {
    {"Veltrano_predictFM", (DL_FUNC)&Veltrano_predictFM, 1},
    {"Veltrano_trainFM", (DL_FUNC)&Veltrano_trainFM, 1},
    {NULL, NULL, 0},
};

void R_init_Veltrano(DllInfo* info) {
  R_registerRoutines(info, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
}
}
