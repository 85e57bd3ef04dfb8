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
  object <- check_model(object)
  note_centred(object, "coef()")
  c("(Intercept)" = data_intercept(object), rowSums(unit_weights(object, 1)))
}

#' @rdname veltrano_fm-accessors
#' @export
factor_weights <- function(object, order = 2) {
  if (!inherits(object, "veltrano_fm"))
    stop_arg("`object` must be a model fitted by fm_train(), not ", show_value(object), ".")
  if (!is.numeric(order) || length(order) != 1 || !order %in% 1:3)
    stop_arg("`order` must be 1, 2 or 3, not ", show_value(order), ".")
  object <- check_model(object)
  note_centred(object, "factor_weights()")
  unit_weights(object, order)
}

# The weights of one order as fitted, one row per variable of the encoding.
fitted_weights <- function(object, order) {
  factors <- c(object$factors, 0L)[order]
  used <- object$variables
  start <- 1 + used * sum(object$factors[seq_len(order - 1)])
  weights <- matrix(0, variable_count(object), factors,
                    dimnames = list(variable_labels(object), if (factors) paste0("f", seq_len(factors))))
  weights[seq_len(used), ] <- object$weights[start + seq_len(used * factors)]
  weights
}

# The weights of one order per unit of the data as given: a variable the
# encoding divided by s has its weights divided by s in every order, as each
# weight multiplies its variable's value once. For a divisor that is a power
# of two (matrices) this is exact.
unit_weights <- function(object, order) {
  weights <- fitted_weights(object, order)
  divisor <- variable_scaling(object)$divisor
  if (all(divisor == 1)) weights else weights / divisor
}

# The intercept in the data's units: for a model without interactions, the
# centring moves into it (w0 - sum of w_j m_j / s_j); with interactions it
# stays the intercept of the centred data.
data_intercept <- function(object) {
  scaling <- variable_scaling(object)
  if (!any(scaling$center != 0) || has_interactions(object)) return(object$weights[1])
  object$weights[1] - sum(rowSums(unit_weights(object, 1)) * scaling$center)
}

has_interactions <- function(object) sum(object$factors[-1]) > 0

# Centred columns in a model with interactions have no weights in the data's
# units: (x - m) * (z - n) expands into terms the model's form cannot hold.
# Say so where their weights are shown.
note_centred <- function(object, what) {
  scaling <- variable_scaling(object)
  centred <- which(scaling$center != 0)
  if (!length(centred) || !has_interactions(object)) return(invisible())
  message(what, ": the model has interactions, so the weights of the centred ",
          if (length(centred) == 1) "column " else "columns ",
          paste0("`", variable_labels(object)[centred], "`", collapse = ", "),
          " are per unit of the data but measured from the training ",
          if (length(centred) == 1) "mean" else "means", " (`encoding` of the model), and the intercept is ",
          "that of the centred data; fit with scale = FALSE for weights of the data as given.")
}

# Each variable's divisor and centre in the model's encoding (1 and 0 for
# variables left as they are: every variable of a model fitted with
# `scale = FALSE` or by the first release).
variable_scaling <- function(object) {
  count <- variable_count(object)
  divisor <- rep(1, count)
  center <- rep(0, count)
  encoding <- object$encoding
  if (identical(encoding$kind, "matrix") && !is.null(encoding$scale)) divisor <- encoding$scale
  if (identical(encoding$kind, "formula")) {
    at <- cumsum(c(0L, encoding_width(encoding$predictors)))
    for (k in seq_along(encoding$predictors)) {
      e <- encoding$predictors[[k]]
      if (is.null(e$scale)) next
      divisor[at[k] + 1] <- e$scale
      center[at[k] + 1] <- e$center
    }
  }
  list(divisor = divisor, center = center)
}

#' @rdname veltrano_fm-accessors
#' @method fitted veltrano_fm
#' @export
fitted.veltrano_fm <- function(object, ...) {
  object <- check_model(object)
  stats::napredict(object$na.action, kept_fitted(object))
}

#' @rdname veltrano_fm-accessors
#' @method residuals veltrano_fm
#' @export
residuals.veltrano_fm <- function(object, type = c("deviance", "response"), ...) {
  type <- check_residual_type(type, "type")
  object <- check_model(object)
  fitted <- kept_fitted(object)
  eta <- if (is.null(object$linear.predictors)) fitted else object$linear.predictors
  stats::naresid(object$na.action,
                 family_residuals(model_family(object), object$y, fitted, eta, object$prior.weights, type))
}

#' @rdname veltrano_fm-accessors
#' @method nobs veltrano_fm
#' @export
nobs.veltrano_fm <- function(object, ...) {
  object <- check_model(object)
  w <- object$prior.weights
  if (is.null(w)) return(object$traincases)
  if (!is.null(object$validation_rows)) w <- w[-object$validation_rows]
  sum(w != 0)
}

#' @rdname veltrano_fm-accessors
#' @method weights veltrano_fm
#' @export
weights.veltrano_fm <- function(object, ...) {
  object <- check_model(object)
  if (is.null(object$prior.weights)) NULL else stats::naresid(object$na.action, object$prior.weights)
}

check_residual_type <- function(type, name) {
  types <- c("deviance", "response")
  if (identical(type, types)) return("deviance")
  if (!is.character(type) || length(type) != 1 || !type %in% types)
    stop_arg("`", name, "` must be \"deviance\" or \"response\", not ", show_value(type), ".")
  type
}

# Models of the first release kept no fitted values.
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
