#' Predict with a fitted factorization machine
#'
#' Encodes `newdata` the way the training data were encoded and returns the
#' model's prediction for every row.
#'
#' Columns are matched by name when both the training data and `newdata` have
#' column names (extra columns of `newdata` are ignored); otherwise by
#' position, and `newdata` must then have as many columns as the training
#' data. For a model fitted by formula, `newdata` is a data frame with every
#' column the formula uses, and factor or character levels are matched by
#' their labels. A level or a column never seen in training has no weight and
#' adds nothing to the prediction; a column the model needs that `newdata`
#' lacks is an error. A row without any entry gets the intercept alone. A row
#' with a missing value (`NA`) in a column the model uses gets `NA`.
#'
#' @param object A model fitted by [fm_train()].
#' @param newdata The data to predict, one row per case. For a model fitted
#'   on a matrix: a numeric matrix, a Matrix matrix or a slam
#'   `simple_triplet_matrix`; for a model fitted by formula: a data frame.
#' @param truncate Whether predictions are clamped to the range of the
#'   training targets: `TRUE` (the default) or `FALSE`.
#' @param threads The number of threads: a whole number from 1 to 1024; the
#'   predictions are bit for bit the same at every thread count. Default as
#'   for [fm_train()]: `getOption("Veltrano.threads")`, else half the cores,
#'   at most `OMP_THREAD_LIMIT`, and at most 2 under `R CMD check`.
#' @param ... Not used; an argument given here draws a warning.
#' @return An unnamed double vector with one prediction per row of `newdata`,
#'   in row order.
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(40, 1, 0.4), 10, 4)
#' fit <- fm_train(x, rowSums(x), factors = c(1, 2), iter = 5)
#' predict(fit, x)
#' predict(fit, x, truncate = FALSE)
#' @export
predict.veltrano_fm <- function(object, newdata, truncate = TRUE, threads = default_threads(), ...) {
  chkDots(...)
  check_flag(truncate, "truncate")
  check_threads(threads)
  if (missing(newdata)) stop_arg("`newdata` is missing: give the data to predict.")
  encoding <- object$encoding
  if (identical(encoding$kind, "formula")) {
    check_data_frame(newdata, "newdata")
    encoded <- encode_new_frame(newdata, encoding)
    prediction <- predict_entries(object, encoded$entries, truncate, threads)
    prediction[encoded$missing] <- NA_real_
  } else {
    if (is.data.frame(newdata))
      stop_arg("`newdata` must be a matrix like the training data, not a data frame.")
    entries <- match_columns(sparse_entries(newdata, "newdata"), encoding)
    prediction <- predict_entries(object, entries, truncate, threads)
    prediction[unique(entries@i[is.na(entries@x)]) + 1] <- NA_real_
  }
  prediction
}

encode_new_frame <- function(newdata, encoding) {
  absent <- setdiff(encoding$columns, names(newdata))
  if (length(absent))
    stop_arg("`newdata` lacks the column ", show_value(absent[1]), ", which the model uses.")
  frame <- predictor_frame(encoding$terms, newdata)
  for (e in encoding$predictors) {
    column <- frame[[e$label]]
    if (is.null(e$levels) && !is.numeric(column) && !is.logical(column))
      stop_arg("`newdata` predictor `", e$label, "` must be numeric, as in training, not ",
               class(column)[1], ".")
  }
  encode_frame(frame, encoding$predictors)
}

# The columns of `entries` that the model knows, in training order.
match_columns <- function(entries, encoding) {
  named <- !is.null(encoding$columns) && !is.null(colnames(entries))
  if (!named) {
    if (ncol(entries) != encoding$ncol)
      stop_arg("`newdata` has ", ncol(entries), " columns, but the model was trained on ",
               encoding$ncol, " (without column names, columns are matched by position).")
    return(entries)
  }
  position <- match(encoding$columns, colnames(entries))
  if (anyNA(position))
    stop_arg("`newdata` lacks the column ", show_value(encoding$columns[is.na(position)][1]),
             ", which the model uses.")
  entries[, position, drop = FALSE]
}

# Predictions for every row of `entries`. Variables past the model's last one
# had no entry in training and carry no weight, so their entries are left
# out. The native result ends at the last row with an entry; the rows after
# it get what the model gives a row without entries.
predict_entries <- function(model, entries, truncate, threads = 1L) {
  rows <- nrow(entries)
  if (rows == 0) return(numeric(0))
  triplets <- entry_triplets(entries)
  triplets <- triplets[triplets[, 2] < model$variables, , drop = FALSE]
  prediction <- call_predict(model, triplets, truncate, threads)
  if (length(prediction) < rows) {
    empty <- call_predict(model, matrix(numeric(0), 0, 3), truncate)
    prediction <- c(prediction, rep.int(empty, rows - length(prediction)))
  }
  prediction
}
