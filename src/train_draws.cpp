// Initial weights: one normal deviate per weight, in weight order, from R's
// uniform stream (the call frame has loaded R's generator state).
#include "r_settings.h"

namespace veltrano {

void drawInitialWeights(WeightVector& weights, double sd) {
  drawWeights(weights, sd, [] { return Rf_runif(0.0, 1.0); });
}

}  // namespace veltrano
