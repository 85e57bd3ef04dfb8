# broom's summaries of a fitted model, through the generics package: tidy()
# the weights, glance() the fit, augment() the data with fitted values.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy summaries of a fitted factorization machine
#'
#' The summaries of the broom package (the generics are those of the
#' generics package, re-exported here): `tidy()` lists every weight,
#' `glance()` gives the fit in one row, `augment()` adds fitted values and
#' residuals to data. Each returns a plain data frame.
#'
#' @param x A model fitted by [fm_train()].
#' @param data For `augment()`: the training data, one row per training row
#'   (a data frame, or a base matrix for a model fitted on a matrix), or, for
#'   a formula fit whose `na.action` left rows out, the data as given to
#'   [fm_train()] with those rows. Default: the model frame kept with
#'   `model = TRUE`, else none: then only `.fitted` and `.resid` are
#'   returned.
#' @param newdata For `augment()`: data to predict instead of the training
#'   data, as for [predict()][predict.veltrano_fm]; `NULL` (the default) for
#'   the training data.
#' @param type.predict For `augment()`: the `type` of [predict()] in
#'   `.fitted`: `"response"` (the default: values, or a binomial fit's
#'   probabilities), `"link"` or `"class"` (binomial fits).
#' @param type.residuals For `augment()`: the `type` of [residuals()] in
#'   `.resid`: `"deviance"` (the default) or `"response"`.
#' @param ... Not used.
#' @return `tidy()`: one row per weight, in the order of the model's
#'   `weights` (see [veltrano_fm-accessors] for the layout): `term` (the
#'   variable, or `"(Intercept)"`), `order` (0 for the intercept, else 1 to
#'   3), `factor` (the factor within its order; `NA` for the intercept) and
#'   `estimate`. Every variable of the encoded data has a row in every factor;
#'   variables after the last one with a training entry have no weight in the
#'   model and show 0.
#'
#'   `glance()`: one row with `nobs` (training rows, see
#'   [nobs()][nobs.veltrano_fm]), the training scores (gaussian: `rmse`, of
#'   the clamped fitted values; binomial: `logloss` and `auc`; weighted by
#'   the case weights when there are any), `factors` and `lambda` (list
#'   columns: the factor count and the penalty of each order, order 1
#'   first) and `iter` (sweeps).
#'
#'   `augment()`: `data` (or `newdata`; a sparse matrix is not made dense, so
#'   none of its columns is added) with `.fitted`, the fitted values or
#'   predictions of `type.predict`, and `.resid`, the residuals of
#'   `type.residuals` (see [residuals()][residuals.veltrano_fm]), where the
#'   target is known: always for the training data; for `newdata` of a
#'   formula fit when it holds the response's columns (then without case
#'   weights).
#' @examples
#' set.seed(1)
#' ratings <- data.frame(user = c("u1", "u1", "u2", "u3", "u3", "u2"),
#'                       item = c("i1", "i2", "i1", "i2", "i3", "i3"),
#'                       rating = c(4, 3, 5, 2, 4, 3))
#' fit <- fm_train(rating ~ user + item, data = ratings, factors = c(1, 2))
#' head(tidy(fit))
#' glance(fit)
#' augment(fit, data = ratings)
#' @name tidy.veltrano_fm
NULL

#' @rdname tidy.veltrano_fm
#' @method tidy veltrano_fm
#' @export
tidy.veltrano_fm <- function(x, ...) {
  x <- check_model(x)
  note_centred(x, "tidy()")
  orders <- seq_len(min(3, length(x$factors)))
  blocks <- lapply(orders, function(order) {
    weights <- unit_weights(x, order)
    data.frame(term = rep(rownames(weights), ncol(weights)), order = order,
               factor = rep(seq_len(ncol(weights)), each = nrow(weights)),
               estimate = as.vector(weights), stringsAsFactors = FALSE)
  })
  intercept <- data.frame(term = "(Intercept)", order = 0L, factor = NA_integer_,
                          estimate = data_intercept(x), stringsAsFactors = FALSE)
  tidied <- do.call(rbind, c(list(intercept), blocks))
  rownames(tidied) <- NULL
  tidied
}

#' @rdname tidy.veltrano_fm
#' @method glance veltrano_fm
#' @export
glance.veltrano_fm <- function(x, ...) {
  x <- check_model(x)
  settings <- x$settings
  orders <- length(x$factors)
  data.frame(nobs = stats::nobs(x), x[model_family(x)$glance_scores], factors = I(list(x$factors)),
             lambda = I(list(lambda_per_order(settings$lambda, orders)[seq_len(orders)])),
             iter = settings$iter)
}

#' @rdname tidy.veltrano_fm
#' @method augment veltrano_fm
#' @export
augment.veltrano_fm <- function(x, data = x$model, newdata = NULL, type.predict = c("response", "link", "class"),
                                type.residuals = c("deviance", "response"), ...) {
  x <- check_model(x)
  family <- model_family(x)
  type.predict <- check_type(type.predict, family)
  type.residuals <- check_residual_type(type.residuals, "type.residuals")
  if (!is.null(newdata)) {
    eta <- stats::predict(x, newdata, type = "link")
    mu <- family$linkinv(eta)
    target <- newdata_target(x, newdata)
    residuals <- if (!is.null(target)) family_residuals(family, target, mu, eta, NULL, type.residuals)
    return(with_columns(newdata, shown_prediction(x, mu, eta, type.predict), residuals))
  }
  fitted <- stats::predict(x, type = type.predict)
  residuals <- stats::residuals(x, type = type.residuals)
  if (!is.null(data) && NROW(data) != length(fitted)) {
    # the data as given to the fit, with the rows that na.action left out
    omitted <- x$na.action
    if (inherits(omitted, "omit") && NROW(data) == length(fitted) + length(omitted)) {
      data <- data_rows(data, seq_len(NROW(data))[-omitted])
    } else if (inherits(omitted, "exclude") && NROW(data) == length(fitted) - length(omitted)) {
      # the rows fitted (the kept model frame): without the rows na.exclude padded
      fitted <- fitted[-omitted]
      residuals <- residuals[-omitted]
    } else {
      stop_arg("`data` has ", NROW(data), " rows, but the model was fitted on ", length(fitted),
               ": give the rows the fit used (after `subset` and `na.action`), or use `newdata`.")
    }
  }
  with_columns(data, fitted, residuals, length(fitted))
}

# `data` as a data frame with `.fitted` and, when known, `.resid` added.
with_columns <- function(data, fitted, residuals, rows = length(fitted)) {
  frame <- if (is.data.frame(data)) {
    data
  } else if (is.matrix(data)) {
    as.data.frame(data)
  } else {
    data.frame(row.names = seq_len(rows))
  }
  frame[[".fitted"]] <- fitted
  if (!is.null(residuals)) frame[[".resid"]] <- residuals
  frame
}

shown_prediction <- function(x, mu, eta, type) {
  switch(type, response = mu, link = eta, class = model_family(x)$classes(x, mu))
}

# The response of a formula fit in `newdata`, coded by its family, or NULL
# when `newdata` lacks a column it needs.
newdata_target <- function(x, newdata) {
  if (is.null(x$response) || !is.data.frame(newdata)) return(NULL)
  response <- parse(text = x$response, keep.source = FALSE)[[1]]
  if (!all(all.vars(response) %in% names(newdata))) return(NULL)
  target <- eval(response, as.list(newdata), environment(x$encoding$terms))
  if (length(target) != NROW(newdata)) return(NULL)
  model_family(x)$new_response(target, x)
}
