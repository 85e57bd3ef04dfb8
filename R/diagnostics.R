# What a finished fit says about itself: a fit that broke down (non-finite
# fitted values, every factor weight zeroed) or that ended worse than the
# training mean draws one warning saying what happened and what to try. This
# is the one rule for a poor fit; the fit itself is returned as it is. And
# what a prediction says of data it cannot use: an infinite value.

#' @rdname fm_train
#' @section Poor fits:
#' A fit that ends badly says so with a warning, and is returned as it is:
#' when its fitted values are not numbers (the arithmetic overflowed, as with
#' targets or data near 1e300), when every factor weight is zero (each
#' update overflowed, or `init_sd = 0` left the factors at their start), or
#' when its training RMSE (of the clamped fitted values) is above that of
#' predicting the training mean. The RMSEs are compared in units of the
#' largest target, so tiny targets (1e-300) are judged by their spread, and
#' equal targets fitted exactly draw no warning. A fit of `iter = 0` is the
#' initial model asked for and draws none. The warning says what to try:
#' scaling the data, `ids`, a smaller `init_sd`, more `iter`. With
#' `validation`, a fit whose validation RMSE (binomial: log-loss) after its
#' last (or, with `patience`, kept) sweep is above 1.3 times its training
#' one and more than 1% above the lowest validation score of the sweeps
#' before warns of overfitting and names the levers: a larger `lambda`,
#' fewer `iter`. (A large gap alone draws none: the best-scoring fits of
#' MovieLens have validation RMSEs 1.5 times their training ones.) [fm_cv()] leaves that warning out for its folds, whose
#' validation scores it compares itself.
#' @name fm_train
NULL

# `model` holds the clamped fitted values, the targets, the training RMSE
# (clamped and unclamped) and the settings of the fit.
warn_poor_fit <- function(model) {
  problem <- poor_fit_problem(model)
  if (!is.null(problem)) return(warning(problem, call. = FALSE))
  overfit <- overfit_problem(model)
  if (!is.null(overfit))
    warning(structure(class = c("veltrano_overfit_warning", "warning", "condition"),
                      list(message = overfit, call = NULL)))
}

# With validation data: the warning's text when the validation score after
# the kept sweep is above 1.3 times the training score there and more than
# 1% above the best validation score of the sweeps before it, else NULL. A
# large gap alone is no fault: on MovieLens the best-scoring fits have
# validation RMSEs 1.5 times their training RMSEs; a fit past its best
# validation score is.
overfit_limit <- 1.3
overfit_rise <- 1.01

overfit_problem <- function(model) {
  trace <- model$trace
  if (is.null(trace) || nrow(trace) == 0) return(NULL)
  sweep <- if (!is.null(model$best.sweep)) model$best.sweep else nrow(trace)
  family <- model_family(model)
  train <- trace[[paste0("train_", family$measure)]][sweep]
  scores <- trace[[paste0("valid_", family$measure)]][seq_len(sweep)]
  valid <- scores[sweep]
  lowest <- suppressWarnings(min(scores, na.rm = TRUE))
  if (!isTRUE(valid > overfit_limit * train && valid > overfit_rise * lowest)) return(NULL)
  label <- family$measure_label
  paste0("the fit overfits: its validation ", label, " (", format(valid, digits = 4), ") is ",
         format(valid / train, digits = 3), " times its training ", label, " (", format(train, digits = 4),
         ") after sweep ", sweep, ", and above its lowest (", format(lowest, digits = 4), ", after sweep ",
         which.min(scores), "). Try a larger `lambda`, or fewer `iter` (plot(fit) shows the validation ",
         label, " by sweep; `patience` stops at its best).")
}

# The warning's text for a poor fit, or NULL for a fit without a problem:
# its family's judgement (gaussian_fit_problem(), binomial_fit_problem()).
poor_fit_problem <- function(model) {
  if (model$settings$iter == 0) return(NULL)
  model_family(model)$fit_problem(model)
}

# The poor-fit warning of a gaussian fit: fitted values that are not
# numbers, every factor weight zero, or a training RMSE above the mean's.
gaussian_fit_problem <- function(model) {
  settings <- model$settings
  # The training rows (not those a validation fraction held out), each with
  # its case weight, as the training RMSE counts them.
  rows <- if (is.null(model$validation_rows)) seq_along(model$y) else -model$validation_rows
  y <- model$y[rows]
  fitted <- model$fitted.values[rows]
  w <- if (is.null(model$prior.weights)) NULL else model$prior.weights[rows]
  try_scaling <- paste0("Try scaling the data and the targets (e.g. dividing them by their standard ",
                        "deviation), a smaller `init_sd` or a larger `lambda`.")
  factor_weights <- model$weights[-1]
  zeroed <- length(factor_weights) > 0 && isTRUE(all(factor_weights == 0))
  nan <- if (anyNA(fitted)) sum(is.na(fitted)) else 0
  if (nan > 0 || overflowed(model$rmse_unclamped, y))
    return(paste0("the fit broke down: ", if (nan > 0) {
      paste0(format(nan, big.mark = ","), " of its ", format(length(fitted), big.mark = ","),
             " fitted values are not numbers (NaN)")
    } else {
      "its unclamped fitted values are so large that their RMSE overflows"
    }, if (zeroed) " and every factor weight is zero" else "",
    ": the targets or the data are too large for the fit's double arithmetic. ", try_scaling))
  if (zeroed && model$min.target < model$max.target) {
    return(paste0("every factor weight of the fit is zero, so it predicts one value for every case: ",
                  if (settings$init_sd == 0) {
                    paste0("with `init_sd = 0` every factor starts at zero, where the updates of orders 2 ",
                           "and 3 leave it; give `init_sd` a value above 0.")
                  } else {
                    paste0("each update gave a value that is not finite (too large for double ",
                           "arithmetic), which the fit replaces by zero. ", try_scaling)
                  }))
  }
  error <- relative_rmse(fitted, y, model$rmse, w)
  if (error["fit"] > error["mean"] * (1 + sqrt(.Machine$double.eps)))
    return(paste0("the fit is worse than predicting the training mean: its training RMSE is ",
                  format(error["fit"] / error["mean"], digits = 3), " times that of the mean. ",
                  if (!settings$intercept) "`intercept = FALSE` keeps the intercept's random start. " else "",
                  "Try scaling numeric columns (scale()), treating id columns as categories (`ids`), ",
                  "a smaller `init_sd`, or more `iter`."))
  NULL
}

# The RMSE of the fitted values and of the targets' mean. Targets of a
# moderate size take the fit's own RMSE and R's variance, which make no copy
# of the data; others are compared in units of the largest target, so that
# neither squares overflow (targets near 1e300) nor underflow (targets near
# 1e-300): relative to their spread, tiny targets are fitted as well or badly
# as any others. Equal targets give 0 for both.
relative_rmse <- function(fitted, y, rmse, w = NULL) {
  unit <- max(-min(y), max(y))
  if (unit == 0 || !is.finite(unit)) return(c(fit = 0, mean = 0))
  n <- length(y)
  spread <- function(y) {
    if (!is.null(w)) return(sqrt(weighted_mean((y - weighted_mean(y, w))^2, w)))
    if (n > 1) sqrt(stats::var(y) * ((n - 1) / n)) else 0
  }
  if (unit > 1e-100 && unit < 1e100 && is.finite(rmse)) return(c(fit = rmse, mean = spread(y)))
  y <- y / unit
  c(fit = sqrt(weighted_mean((fitted / unit - y)^2, w)), mean = spread(y))
}

# Whether an infinite unclamped RMSE can only come from fitted values far
# outside the targets' range: residuals within twice the largest target
# would not overflow their sum of squares.
overflowed <- function(rmse, y) {
  is.na(rmse) || is.infinite(rmse) && 4 * max(-min(y), max(y))^2 * length(y) < .Machine$double.xmax
}

# Predictions of rows holding an infinite value in a variable the model uses
# are NA, as for a missing value, with a warning: such a row has no finite
# prediction (its sums are infinite or NaN). The rows (from 1) whose triplets
# hold an infinite value; warn_infinite() then warns once for all of them.
infinite_rows <- function(triplets) {
  values <- triplets[, 3]
  if (is.finite(sum(values))) return(integer(0))
  unique(triplets[is.infinite(values), 1]) + 1
}

warn_infinite <- function(rows) {
  if (length(rows) == 0) return(invisible())
  warning("`newdata` holds an infinite value in ", format(length(rows), big.mark = ","),
          if (length(rows) == 1) " row" else " rows", " (the first is row ", min(rows),
          "): ", if (length(rows) == 1) "its prediction is" else "their predictions are", " NA.", call. = FALSE)
}

# Rows whose finite values are too large for the arithmetic (a prediction
# that is not a number, NaN) get NA with a warning too; `rows` from 1.
warn_too_large <- function(rows) {
  if (length(rows) == 0) return(invisible())
  one <- length(rows) == 1
  warning("`newdata` has ", format(length(rows), big.mark = ","), if (one) " row" else " rows",
          " (the first is row ", min(rows), ") whose values are too large for the model's arithmetic: ",
          if (one) "its prediction is" else "their predictions are", " NA.", call. = FALSE)
}
