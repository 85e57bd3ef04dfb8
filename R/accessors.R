#' Weights, fitted values and residuals of a fitted factorization machine
#'
#' The accessors R users know from `lm()`, and the factor matrices of the
#' interaction orders.
#'
#' @section The layout of `weights`:
#' A fitted model holds all its weights in one double vector, `weights`: the
#' intercept first, then one block of V weights per (order, factor) pair,
#' orders ascending and, within an order, factors ascending, each block
#' holding one weight per variable in the order of the variables. V is the
#' model's `variables`: the variables up to the last one with an entry in
#' the training data. With K = `factors`, the weight of variable j
#' (1-based) in factor f of order o is
#' `weights[1 + V * (sum(K[seq_len(o - 1)]) + f - 1) + j]`, so the vector has
#' `1 + V * sum(K)` entries. Variables after the V-th carry no weight: they
#' add nothing to a prediction, and the accessors below show their weights as
#' 0.
#'
#' `coef()` and `factor_weights()` read this layout, and so does
#' [tidy()][tidy.veltrano_fm], which lists every weight in this order.
#'
#' @section Order-1 weights:
#' The order-1 part of the model is linear: each order-1 factor adds its
#' weight times the value of each entry. With more than one order-1 factor
#' (`factors = c(2, ...)`) the factors therefore act as one, and `coef()`
#' shows their sum per variable; `factor_weights(object, 1)` shows them one
#' by one. Without order-1 factors, `coef()` shows 0 for every variable.
#'
#' @section Fitted values and their cost:
#' A fit keeps its fitted values (the predictions for the training rows,
#' clamped to the range of the training targets, as [predict()] clamps by
#' default) and the targets it was fitted to: 16 bytes per training row.
#' The data are kept only when asked for, by `model = TRUE` in the formula
#' method, as the model frame `model`, as `lm()` does. Rows that `na.action`
#' left out are not training rows; with `na.action = na.exclude`, `fitted()`
#' and `residuals()` give them `NA`, as for `lm()`.
#'
#' @param object A model fitted by [fm_train()].
#' @param type For `residuals()`: `"deviance"` (the default) or
#'   `"response"`, as for [glm()]. Response residuals are the targets (0 or 1
#'   for a binomial fit) less the fitted values (probabilities); deviance
#'   residuals are the signed square roots of each row's deviance, times its
#'   case weight: for a gaussian fit `sqrt(w) * (y - fitted)`, the response
#'   residuals when there are no case weights.
#' @param order The interaction order: 1, 2 or 3. Default `2`.
#' @param ... Not used.
#' @return `coef()`: a named double vector, the intercept (`"(Intercept)"`)
#'   and one order-1 weight per variable, named by the variable (for a matrix
#'   without column names, `V1`, `V2`, ...). `factor_weights()`: a double
#'   matrix with one row per variable (row names as for `coef()`) and one
#'   column per factor of the order (`f1`, `f2`, ...); for order 2 or 3, row
#'   j is the embedding of variable j. `fitted()` and `residuals()`: a double
#'   vector with one value per training row: the fitted values (for a
#'   binomial fit the probabilities of the event) and the residuals of
#'   `type`. `nobs()`: the number of training rows (with case weights, those
#'   of a weight other than 0, as for [lm()]). `weights()`: the case weights
#'   given to the fit, one per row, or `NULL` without them (the model's
#'   `weights` element holds its parameters, not case weights).
#' @seealso [predict()][predict.veltrano_fm], which without `newdata` returns
#'   the fitted values; [tidy()][tidy.veltrano_fm] for the weights as a data
#'   frame.
#' @examples
#' set.seed(1)
#' ratings <- data.frame(user = c("u1", "u1", "u2", "u3", "u3", "u2"),
#'                       item = c("i1", "i2", "i1", "i2", "i3", "i3"),
#'                       rating = c(4, 3, 5, 2, 4, 3))
#' fit <- fm_train(rating ~ user + item, data = ratings, factors = c(1, 2))
#' coef(fit)
#' factor_weights(fit, 2)
#' residuals(fit)
#' nobs(fit)
#' @name veltrano_fm-accessors
NULL

#' @rdname veltrano_fm-accessors
#' @method coef veltrano_fm
#' @export
coef.veltrano_fm <- function(object, ...) {
  linear <- factor_weights(object, 1)
  c("(Intercept)" = object$weights[1], rowSums(linear))
}

#' @rdname veltrano_fm-accessors
#' @export
factor_weights <- function(object, order = 2) {
  if (!inherits(object, "veltrano_fm"))
    stop_arg("`object` must be a model fitted by fm_train(), not ", show_value(object), ".")
  if (!is.numeric(order) || length(order) != 1 || !order %in% 1:3)
    stop_arg("`order` must be 1, 2 or 3, not ", show_value(order), ".")
  factors <- c(object$factors, 0L)[order]
  used <- object$variables
  start <- 1 + used * sum(object$factors[seq_len(order - 1)])
  weights <- matrix(0, variable_count(object), factors,
                    dimnames = list(variable_labels(object), if (factors) paste0("f", seq_len(factors))))
  weights[seq_len(used), ] <- object$weights[start + seq_len(used * factors)]
  weights
}

#' @rdname veltrano_fm-accessors
#' @method fitted veltrano_fm
#' @export
fitted.veltrano_fm <- function(object, ...) {
  stats::napredict(object$na.action, kept_fitted(object))
}

#' @rdname veltrano_fm-accessors
#' @method residuals veltrano_fm
#' @export
residuals.veltrano_fm <- function(object, type = c("deviance", "response"), ...) {
  type <- check_residual_type(type, "type")
  fitted <- kept_fitted(object)
  eta <- if (is.null(object$linear.predictors)) fitted else object$linear.predictors
  stats::naresid(object$na.action,
                 family_residuals(model_family(object), object$y, fitted, eta, object$prior.weights, type))
}

#' @rdname veltrano_fm-accessors
#' @method nobs veltrano_fm
#' @export
nobs.veltrano_fm <- function(object, ...) {
  w <- object$prior.weights
  if (is.null(w)) return(object$traincases)
  if (!is.null(object$validation_rows)) w <- w[-object$validation_rows]
  sum(w != 0)
}

#' @rdname veltrano_fm-accessors
#' @method weights veltrano_fm
#' @export
weights.veltrano_fm <- function(object, ...) {
  if (is.null(object$prior.weights)) NULL else stats::naresid(object$na.action, object$prior.weights)
}

check_residual_type <- function(type, name) {
  types <- c("deviance", "response")
  if (identical(type, types)) return("deviance")
  if (!is.character(type) || length(type) != 1 || !type %in% types)
    stop_arg("`", name, "` must be \"deviance\" or \"response\", not ", show_value(type), ".")
  type
}

# Models of earlier releases kept no fitted values.
kept_fitted <- function(object) {
  if (is.null(object$fitted.values))
    stop_arg("the model keeps no fitted values (it was fitted by an earlier version of Veltrano): ",
             "use predict() on its training data.")
  object$fitted.values
}

# The variables of the encoded data, and the names by which they are shown.
variable_count <- function(object) object$encoding$ncol

variable_labels <- function(object) {
  labels <- object$variable_names
  if (is.null(labels)) labels <- character(variable_count(object))
  unnamed <- is.na(labels) | labels == ""
  labels[unnamed] <- paste0("V", which(unnamed))
  labels
}
