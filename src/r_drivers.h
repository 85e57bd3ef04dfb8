// The two drivers behind the registered routines: each takes the converted
// settings list and returns its R result, or throws.
#ifndef VELTRANO_R_DRIVERS_H
#define VELTRANO_R_DRIVERS_H

#include <Rcpp.h>

namespace veltrano {

Rcpp::List trainFM(Rcpp::List settings);
Rcpp::NumericVector predictFM(Rcpp::List settings);

}  // namespace veltrano

#endif
