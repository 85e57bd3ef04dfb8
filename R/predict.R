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
#' adds nothing to the prediction (`unseen` says whether you hear of it); a
#' column the model needs that `newdata` lacks is an error. A row without any entry gets the intercept alone. A row
#' with a missing value (`NA`) in a column the model uses gets `NA`; so does a
#' row with an infinite value there (`Inf`, `-Inf`), or with values too large
#' for the model's arithmetic (its prediction would not be a number), with a
#' warning. A
#' column the formula removed (`y ~ . - b`) is not used.
#'
#' New data are scaled with the training statistics the model keeps (see the
#' section Scaling of [fm_train()]): numeric columns of a formula fit are
#' centred on their training mean and divided by their training standard
#' deviation, matrix columns divided by their training power of two, and
#' columns that were 0/1 or constant in training are left as they are.
#' Models fitted with `scale = FALSE`, and by earlier releases, keep no
#' statistics and use the data as given. A column must be of the kind it was
#' in training: numbers for a numeric column (a Date for a Date, a date-time
#' for a date-time), and labels, not numbers, for a factor, character or
#' logical column (an `ids` column was numeric in training and takes
#' numbers).
#'
#' Every variable of a model's formula comes from `newdata`, never from the
#' environment where `predict()` is called or the model was fitted: a
#' variable that `newdata` lacks is an error naming it, even if one of that
#' name exists elsewhere. The model keeps no environment of its own: functions
#' in the formula, such as `log(x)`, are those of base R or of the search
#' path, so a function defined only inside the function that fitted the
#' model is not found at prediction.
#'
#' @section Data larger than memory:
#' Rows are encoded and predicted `chunk_size` at a time, so the working
#' memory stays bounded however many rows `newdata` has; the predictions are
#' bit for bit those of one call on all rows. `newdata` may also be a chunk
#' source: a function of no arguments that returns the next rows (a data
#' frame or matrix of the kind the model takes) on each call and `NULL` at
#' the end, for data read from files or a database piece by piece; the
#' predictions of all its rows come back as one vector, in order. When a
#' `future` plan other than sequential is set ([future::plan()]), the chunks
#' are predicted on its workers, as many at a time as it has workers, each
#' with `threads` divided by the workers (at least 1) threads; the result is
#' the same.
#'
#' @param object A model fitted by [fm_train()].
#' @param newdata The data to predict, one row per case. For a model fitted
#'   on a matrix: a numeric matrix, a Matrix matrix or a slam
#'   `simple_triplet_matrix`; for a model fitted by formula: a data frame.
#'   Or a chunk source: a function returning the next such rows on each
#'   call and `NULL` at the end (see Data larger than memory).
#'   Missing or `NULL`: the fitted values of the training rows, as
#'   [fitted()][fitted.veltrano_fm] returns them (clamped, so `truncate` must
#'   then be `TRUE`).
#' @param truncate For a gaussian fit, whether predictions are clamped to the
#'   range of the training targets: `TRUE` (the default) or `FALSE`. A
#'   binomial fit's probabilities are never clamped: they are the logistic
#'   function of the linear predictor, and `truncate` has no effect.
#' @param threads The most threads the prediction may use: a whole number
#'   from 1 to 1024; the predictions are bit for bit the same at every thread
#'   count. It uses one thread per 2^19 power sums its rows touch, at most
#'   `threads`. Default as for [fm_train()]: `getOption("Veltrano.threads")`,
#'   else the cores available to the R process
#'   ([parallelly::availableCores()]), at most `OMP_THREAD_LIMIT`.
#' @param type What is predicted: `"response"` (the default; for a binomial
#'   fit the probability of the event, the second class), `"link"` (the
#'   linear predictor; for a gaussian fit the same as `"response"`) or
#'   `"class"` (binomial fits only: the event where its probability exceeds
#'   1/2, else the other class, as a factor for a factor response, else
#'   logical or 0/1 like the training response).
#' @param chunk_size Rows encoded and predicted at a time: a whole number of
#'   at least 1, or `NULL` (the default) for about 4 million entries' worth
#'   (2^22 divided by the predictors of a formula, the columns of a dense
#'   matrix or the entries per row of a sparse one; at least 1024 rows),
#'   which keeps the working memory to a few hundred MB. Results do not
#'   depend on it.
#' @param extra For a model fitted with `extra` columns (see [fm_train()]):
#'   their rows for `newdata`, a matrix of any accepted kind with one row per
#'   row of `newdata`, its columns matched by name (extra columns ignored) or,
#'   without names, by position. Default `NULL`.
#' @param unseen For a model fitted by formula, what to do when `newdata`
#'   holds levels of category columns (or values of [multi()] columns) that
#'   no training row had: `"warn"` (the default) gives one warning naming
#'   each such column and counting its rows (of class
#'   `veltrano_unseen_levels`, with the counts as `counts`); `"ignore"`
#'   predicts in silence (a cold start, where new users or items are
#'   expected); `"error"` stops. The predictions are the same either way:
#'   an unseen level adds nothing. A missing value is not an unseen level.
#'   Predictions the package makes itself (validation scores,
#'   cross-validation folds, the parsnip engine) are silent.
#' @param ... Not used; an argument given here draws a warning.
#' @return An unnamed vector with one prediction per row of `newdata`, in row
#'   order (double, or for `type = "class"` of the response's kind); without
#'   `newdata`, one per training row.
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(40, 1, 0.4), 10, 4)
#' fit <- fm_train(x, rowSums(x), factors = c(1, 2), iter = 5)
#' predict(fit, x)
#' predict(fit, x, truncate = FALSE)
#'
#' # A binomial fit: probabilities, linear predictors and classes.
#' liked <- factor(ifelse(rowSums(x) >= 2, "yes", "no"))
#' fit2 <- fm_train(x, liked, factors = c(1, 2), iter = 5, family = "binomial")
#' predict(fit2, x)
#' predict(fit2, x, type = "class")
#'
#' # Rows from a chunk source, 4 at a time: the same predictions.
#' start <- 0
#' next_rows <- function() {
#'   if (start >= nrow(x)) return(NULL)
#'   rows <- x[seq(start + 1, min(nrow(x), start + 4)), , drop = FALSE]
#'   start <<- start + 4
#'   rows
#' }
#' identical(predict(fit, next_rows), predict(fit, x))
#' @export
predict.veltrano_fm <- function(object, newdata, truncate = TRUE, threads = default_threads(),
                                type = c("response", "link", "class"), chunk_size = NULL, extra = NULL,
                                unseen = c("warn", "ignore", "error"), ...) {
  chkDots(...)
  object <- check_model(object)
  check_flag(truncate, "truncate")
  check_threads(threads)
  if (!is.null(chunk_size)) check_chunk_size(chunk_size)
  unseen <- check_unseen(unseen)
  family <- model_family(object)
  type <- check_type(type, family)
  clamp <- truncate && family$clamps
  if (missing(newdata) || is.null(newdata)) {
    if (family$clamps && !truncate)
      stop_arg("without `newdata`, predict() returns the fitted values, which are clamped to the ",
               "training targets' range: give `newdata` for predictions with `truncate = FALSE`.")
    fitted <- unname(stats::fitted(object))
    if (type == "class") return(family$classes(object, fitted))
    if (type == "response" || is.null(object$linear.predictors)) return(fitted)
    return(unname(stats::napredict(object$na.action, object$linear.predictors)))
  }
  size <- if (is.null(chunk_size)) function(x) default_chunk_size(x, object) else check_chunk_size(chunk_size)
  if (!is.function(newdata)) check_newdata_kind(newdata, object)
  if (!is.null(extra)) {
    if (!identical(object$encoding$kind, "formula"))
      stop_arg("`extra` is for models fitted by formula; this model was fitted on a matrix: give every ",
               "column in `newdata`.")
    if (is.function(newdata))
      stop_arg("`extra` needs `newdata` as a data frame: a chunk source gives rows without their `extra` rows.")
    extra <- extra_matrix(extra, nrow(newdata))
  }
  pieces <- map_chunks(newdata, size, chunk_predictor(object, clamp, extra), threads)
  prediction <- unlist(lapply(pieces, `[[`, "prediction"))
  if (is.null(prediction)) prediction <- numeric(0)
  report_unseen(sum_by_name(unlist(lapply(pieces, `[[`, "unseen"))), unseen, "`newdata`")
  warn_infinite(unlist(lapply(pieces, `[[`, "infinite")))
  warn_too_large(unlist(lapply(pieces, `[[`, "nan")))
  pieces <- NULL
  if (type == "link") return(prediction)
  prediction <- family$linkinv(prediction)
  if (type == "class") family$classes(object, prediction) else prediction
}

# newdata must be of the kind the model was fitted on.
check_newdata_kind <- function(newdata, model) {
  if (identical(model$encoding$kind, "formula")) {
    check_data_frame(newdata, "newdata")
  } else if (is.data.frame(newdata)) {
    stop_arg("`newdata` must be a matrix like the training data, not a data frame.")
  }
}

check_chunk_size <- function(x) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x != trunc(x) || x > .Machine$integer.max)
    stop_arg("`chunk_size` must be a single whole number of rows from 1 to ", .Machine$integer.max, ", not ",
             show_value(x), ".")
  x
}

# Rows per chunk: about 2^22 entries (a few hundred MB of working memory in
# the encoding and the native call), whatever the width of the rows: the
# predictors of a formula, the columns of a dense matrix, or the entries per
# row of a sparse one.
default_chunk_size <- function(x, model) {
  width <- if (is.data.frame(x)) {
    max(1, length(model$encoding$predictors))
  } else if (is.matrix(x)) {
    ncol(x)
  } else if (inherits(x, "simple_triplet_matrix")) {
    length(x$v) / max(1, nrow(x))
  } else if (methods::is(x, "sparseMatrix")) {
    Matrix::nnzero(x, na.counted = TRUE) / max(1, nrow(x))
  } else {
    ncol(x)
  }
  max(1024, floor(2^22 / max(1, width)))
}

# The function that predicts one chunk on the link scale: its rows' values
# (NA for rows with a missing value) and the numbers of the rows that hold an
# infinite value (among all rows), and the counts of rows with unseen levels
# by column. `extra`: the rows of the extra columns for all of newdata, of
# which each chunk takes its own. Made here so that its environment holds
# the model (and `extra`) alone, which a future plan sends to its workers.
chunk_predictor <- function(object, clamp, extra = NULL) {
  force(object)
  force(clamp)
  force(extra)
  function(piece, first, threads) {
    check_newdata_kind(piece, object)
    encoded <- if (identical(object$encoding$kind, "formula")) {
      rows <- if (!is.null(extra)) seq.int(first, length.out = nrow(piece))
      # as columns where the model allows (no extra columns, no old per-variable scaling)
      new_frame_triplets(piece, object, if (!is.null(extra)) slice_rows(extra, rows),
                         columns = is.null(extra) && is.null(object$penalty_scale))
    } else {
      new_matrix_triplets(piece, object, columns = is.null(object$penalty_scale))
    }
    if (!is.null(object$penalty_scale)) encoded$triplets <- scale_triplets(encoded$triplets, object$penalty_scale)
    prediction <- native_predict(object, encoded$triplets, encoded$rows, clamp, threads, encoded$columns,
                                 encoded$entries)
    prediction[encoded$missing] <- NA_real_
    infinite <- if (is.null(encoded$columns)) infinite_rows(encoded$triplets) else encoded$infinite
    prediction[infinite] <- NA_real_
    nan <- which(is.nan(prediction))
    prediction[nan] <- NA_real_
    list(prediction = prediction, infinite = infinite + (first - 1), nan = nan + (first - 1),
         unseen = encoded$unseen)
  }
}

# Models fitted before the penalty forms moved into the native fit had their
# values rescaled per variable (`scale`, the model's penalty_scale); new data
# get the same factors. Variables past the scale's end are left as they are.
scale_triplets <- function(triplets, scale) {
  known <- triplets[, 2] < length(scale)
  triplets[known, 3] <- triplets[known, 3] * scale[triplets[known, 2] + 1]
  triplets
}

# Counts named by column, summed over the chunks, in the order first met.
sum_by_name <- function(counts) {
  if (!length(counts)) return(counts)
  labels <- unique(names(counts))
  sapply(labels, function(l) sum(counts[names(counts) == l]))
}

check_unseen <- function(unseen) {
  choices <- c("warn", "ignore", "error")
  if (identical(unseen, choices)) return("warn")
  if (!is.character(unseen) || length(unseen) != 1 || !unseen %in% choices)
    stop_arg("`unseen` must be \"warn\", \"ignore\" or \"error\", not ", show_value(unseen), ".")
  unseen
}

# What new data's rows with levels (or multi() values) never seen in
# training come to: `counts`, the rows of each such column (named by it);
# `action` "warn" (one warning for all columns), "error" or "ignore"; `what`
# names the data in the message.
report_unseen <- function(counts, action, what) {
  if (action == "ignore" || !length(counts)) return(invisible())
  text <- paste0("`", names(counts), "` in ", counts, if_plural(counts, " row", " rows"), collapse = ", ")
  message <- paste0(what, " holds levels (or multi() values) not seen in training (they add nothing to the predictions): ", text,
                    ". Use `unseen = \"ignore\"` where new levels are expected (new users or items).")
  if (action == "error") stop_arg(sub(" (they add nothing to the predictions)", "", message, fixed = TRUE))
  warning(structure(class = c("veltrano_unseen_levels", "warning", "condition"),
                    list(message = message, call = NULL, counts = counts)))
}

if_plural <- function(n, one, many) ifelse(n == 1, one, many)

check_type <- function(type, family) {
  types <- c("response", "link", "class")
  if (identical(type, types)) return("response")
  if (!is.character(type) || length(type) != 1 || !type %in% types)
    stop_arg("`type` must be \"response\", \"link\" or \"class\", not ", show_value(type), ".")
  if (type == "class" && is.null(family$classes))
    stop_arg("`type = \"class\"` needs a binomial fit; this model is ", family$family,
             ": predict \"response\" or \"link\".")
  type
}

# A data frame as the model's triplets; variables past the model's last one
# had no entry in training and carry no weight, so they get no entry here.
# With `model$terms`, the terms of a training formula (validation data),
# the response comes from the same model frame, as `response`.
# `extra`: the rows of the model's extra columns for `newdata` (a matrix of
# any accepted kind), needed when the model has them. `use`: the predictors
# to encode (frame_triplets()), the others need not be in `newdata`. With
# `columns`, the data come as columns (frame_columns()) where they can.
new_frame_triplets <- function(newdata, model, extra = NULL, use = NULL, columns = FALSE) {
  encoding <- model$encoding
  terms <- if (is.null(model$terms)) detached_terms(encoding$terms) else model$terms
  if (!is.null(use)) terms <- predictor_terms(terms, use)
  absent <- setdiff(if (is.null(use)) union(encoding$columns, formula_columns(terms, newdata)) else
    all.vars(terms), names(newdata))
  if (length(absent))
    stop_arg("`newdata` lacks the column ", show_value(absent[1]), ", which the model uses.")
  if (is.null(encoding$extra) && !is.null(extra))
    stop_arg("`extra` was given, but the model was fitted without extra columns.")
  if (!is.null(encoding$extra) && is.null(use)) {
    if (is.null(extra))
      stop_arg("the model was fitted with `extra` columns: give their rows for these data as `extra` ",
               "(for validation data, `validation = list(data = , extra = )`).")
    extra <- extra_matrix(extra, nrow(newdata))
  }
  frame <- stats::model.frame(with_specials(terms), newdata, na.action = stats::na.pass)
  response <- if (attr(terms, "response") > 0) stats::model.response(frame)
  if (!is.null(response)) frame <- frame[-attr(terms, "response")]
  use <- if (is.null(use)) seq_along(encoding$predictors) else use
  for (e in encoding$predictors[use]) check_new_column(frame[[e$label]], e)
  encoded <- if (columns && is.null(extra)) frame_columns(frame, encoding$predictors, limit = model$variables, use = use)
  if (is.null(encoded)) encoded <- frame_triplets(frame, encoding$predictors, limit = model$variables, use = use)
  if (!is.null(extra)) encoded <- add_extra_new(encoded, extra, encoding, model$variables)
  encoded$response <- response
  encoded
}

# Terms of the predictors at positions `use` alone, without a response
# (the predictors are the terms' labels, in order).
predictor_terms <- function(terms, use) {
  labels <- attr(stats::delete.response(terms), "term.labels")[use]
  stats::terms(stats::reformulate(labels, env = environment(terms)))
}

# A column of new data must be of the kind the training column was: numbers
# for a numeric column (a Date for a Date, a POSIXct for a POSIXct), and no
# numbers for a factor, character or logical column, whose levels are
# matched by label (ids were numbers in training too).
check_new_column <- function(column, entry) {
  if (is.matrix(column) || !is.atomic(column))
    stop_arg("`newdata` predictor `", entry$label, "` must be a plain column, not ",
             if (is.matrix(column)) "a matrix" else paste0("a ", column_type(column)), ", as in training.")
  type <- entry$type
  given <- column_type(column)
  bad <- function(expected)
    stop_arg("`newdata` predictor `", entry$label, "` must be ", expected, ", as in training, not ", given, ".")
  if (is.null(entry$levels)) {
    if (identical(type, "Date") || identical(type, "POSIXct")) {
      if (!inherits(column, type)) bad(if (type == "Date") "a Date" else "a date-time (POSIXct)")
    } else if (!(is_number_column(column) && !inherits(column, c("Date", "POSIXct"))) && !is.logical(column)) {
      bad("numeric")
    }
  } else if (type != "id" && (is.numeric(column) || is_number_column(column)) &&
             !is.factor(column)) {
    stop_arg("`newdata` predictor `", entry$label, "` was a ", type, " in training, whose levels are ",
             "matched by label: give a factor, character or logical column, not ", given, ".")
  }
}

# A matrix as the model's triplets: the columns it knows, in training order;
# the entries of variables past the model's last one are left out. With
# `columns`, a sparse matrix comes as columns (matrix_columns()) where it can.
new_matrix_triplets <- function(newdata, model, columns = FALSE) {
  x <- match_columns(data_matrix(newdata, "newdata"), model$encoding)
  if (columns) {
    encoded <- matrix_columns(x, "newdata", divisor = model$encoding$scale, limit = model$variables)
    if (!is.null(encoded)) return(encoded)
  }
  encoded <- matrix_triplets(x, "newdata", divisor = model$encoding$scale)
  if (encoded$variables > model$variables) {
    triplets <- encoded$triplets
    encoded$triplets <- triplets[triplets[, 2] < model$variables, , drop = FALSE]
  }
  encoded
}

# The columns of `x` (named `name` in messages) that the model knows, in
# training order.
match_columns <- function(x, encoding, name = "newdata") {
  named <- !is.null(encoding$columns) && !is.null(colnames(x))
  if (!named) {
    if (ncol(x) != encoding$ncol)
      stop_arg("`", name, "` has ", ncol(x), " columns, but the model was trained on ",
               encoding$ncol, " (without column names, columns are matched by position).")
    return(x)
  }
  position <- match(encoding$columns, colnames(x))
  if (anyNA(position))
    stop_arg("`", name, "` lacks the column ", show_value(encoding$columns[is.na(position)][1]),
             ", which the model uses.")
  if (identical(position, seq_len(ncol(x)))) x else x[, position, drop = FALSE]
}
