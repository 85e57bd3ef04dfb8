#' Veltrano: higher-order factorization machines by coordinate descent
#'
#' Fits factorization machines of interaction orders 1 to 3 for regression on
#' sparse data with [fm_train()], and predicts with
#' [predict()][predict.veltrano_fm]. Data come as matrices (dense, Matrix or
#' slam sparse forms) or as formulas on data frames. Fits are exact and
#' reproducible: every floating-point operation of the fit is fixed, and the
#' initial weights come from R's random-number generator, so [set.seed()]
#' fixes a fit bit for bit. The model and its fit are described in
#' [veltrano-model].
#'
#' @keywords internal
#' @useDynLib Veltrano, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom Matrix drop0 sparseMatrix
#' @importFrom methods as is
#' @importFrom stats coef fitted nobs predict residuals weights
"_PACKAGE"

#' The model and how it is fitted
#'
#' @description
#' A factorization machine predicts a target from a sparse set of (variable,
#' value) entries of a case. With x_j the value of variable j in the case
#' (absent entries are zero), the prediction is
#'
#' \deqn{\hat y = w_0 + \sum_{o=1}^{3} \sum_{f=1}^{K_o} \sum_{j_1 < \dots < j_o}
#'   \prod_{t=1}^{o} v^{(o)}_{f, j_t} x_{j_t}}{y = w0 + sum over orders o,
#'   factors f and sets of o distinct entries of the product of v[o, f, j] x[j]}
#'
#' that is, an intercept, and for each order o and each of its K_o factors
#' the sum over every set of o distinct entries of the case of the product of
#' their terms. Each factor has one weight per variable. Order 1 is a linear
#' model (a bias per variable); an order-2 factor scores every pair of
#' entries by the product of their weights, so the order-2 part is a low-rank
#' model of all pairwise interactions; order 3 does the same for triples. The
#' sums over pairs and triples are never enumerated: per case and factor, the
#' power sums P_s of the terms give them as (P_1^2 - P_2) / 2 and
#' (P_1^3 - 3 P_1 P_2 + 2 P_3) / 6.
#'
#' @section The fit:
#' Training minimises the sum of squared errors plus, for each weight of order
#' o, \eqn{\lambda_o} times its square counted once for each entry of its
#' variable. It starts from normal weights with standard deviation `init_sd`
#' drawn from R's generator and runs `iter` sweeps of coordinate descent: a
#' sweep sets the intercept to its best value (the mean of the targets less
#' the rest of the model), then each weight of orders 1, 2 and 3 in turn, in
#' a fixed order, to its best value with all others held fixed. With every
#' other weight fixed the prediction is linear in any one weight, so that
#' value has a closed form: the sum, over the variable's entries, of the
#' target less the prediction without this weight, times the derivative of
#' the prediction by the weight, divided by the sum of the squared
#' derivatives plus \eqn{\lambda_o} per entry. (The interface sums
#' duplicated entries, so a variable occurs at most once in a case.) Every update touches only the cases that have
#' the variable. A weight of a variable without entries becomes 0. Because
#' the penalty counts once per entry, it shrinks every weight of an order by
#' about the same factor, however many cases its variable has.
#'
#' The weights are laid out in the model as described in
#' [veltrano_fm-accessors].
#' @name veltrano-model
#' @aliases veltrano-model
NULL
