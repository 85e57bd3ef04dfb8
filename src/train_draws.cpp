// Initial weights: one normal deviate per weight, in weight order, from a
// source of uniforms on [0, 1]. Training passes R's uniform generator; the
// algorithm itself knows nothing of R.
#include "veltrano.h"

namespace veltrano {

// The ratio-of-uniforms method with quadratic bounds: two uniforms per
// attempt, a first uniform of exactly 0 skipped alone, the logarithm only
// inside the band that the bounds cannot decide.
double drawNormal(double mean, double sd, const UniformSource& uniform) {
  for (;;) {
    double u = uniform();
    if (u == 0.0) continue;
    double r = uniform();
    double v = 1.7156 * (r - 0.5);
    double x = u - 0.449871;
    double y = std::fabs(v) + 0.386595;
    double a = x * x;
    double b = 0.196 * y;
    double c = x * 0.25472;
    double dd = (b - c) * y;
    double q = a + dd;
    if (q < 0.27597) return ((v / u) * sd) + mean;
    if (q > 0.27846) continue;
    double L = libLog(u);
    double B = ((u * -4.0) * u) * L;
    if (v * v > B) continue;
    return ((v / u) * sd) + mean;
  }
}

void drawWeights(WeightVector& weights, double sd, const UniformSource& uniform) {
  for (double& w : weights) w = drawNormal(0.0, sd, uniform);
}

}  // namespace veltrano
