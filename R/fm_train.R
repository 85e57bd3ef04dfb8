#' Fit a factorization machine
#'
#' Fits a factorization machine of interaction orders 1 to 3 for regression by
#' coordinate descent with a ridge penalty per order (see [veltrano-model] for
#' the model and the fit). Each row of the data is a case, each column a
#' variable and each non-zero entry a triplet (case, variable, value).
#'
#' @section Zeros and entries:
#' Only non-zero entries are data. A zero, whether written in a dense matrix,
#' stored in a sparse one or produced by duplicated entries that cancel, is
#' an absent entry: it adds nothing to the model and nothing to the penalty.
#' (A zero-valued triplet given to the fit would still count once in the
#' penalty of its variable's weights; the interface never makes one.)
#' Duplicated entries of a triplet-form matrix stand for their sum, as in the
#' Matrix package. A dense matrix and its sparse twins therefore give the
#' same triplets, in the same order, and bit-identical fits.
#'
#' Every row is a case, also a row without any entry: it takes part in the
#' intercept's fit. Such rows at the end of the data are kept by moving the
#' last row that has entries behind them; the fit is then that of the same
#' data, with the intercept's mean of the residuals summed in that order.
#'
#' @section The formula interface:
#' `fm_train(rating ~ userId + movieId, data = ratings)` takes the target from
#' the left side and one predictor per term on the right; `.` stands for every
#' other column. Factor, character and logical columns become one 0/1
#' variable per level (one-hot, built sparse, never as a dense model matrix);
#' numeric columns are one variable holding their values. With `ids = TRUE`,
#' integer columns (say user and item numbers) become categories too; `ids`
#' may also name the columns to treat so. No intercept column is added and
#' no interaction terms may be written: the model has its own intercept and
#' its own interactions. Character levels are sorted bytewise, so the fit
#' does not depend on the locale. Missing values in the data are an error.
#'
#' @section Defaults:
#' The defaults were chosen by measurement on the MovieLens ratings of the
#' demo (`demo("movielens", package = "Veltrano")`): an 80/20 split with a
#' fixed seed, the formula `rating ~ userId + movieId + genres + year` with
#' `ids = TRUE`, and a grid over `lambda` (order 1: 0.05 to 0.3; order 2:
#' 0.05 to 0.5; order 3: 0 to 0.6), `factors` (order 2: 4 to 64), `iter` (10,
#' 20, 40) and `init_sd` (0.01 to 0.4), judged by test RMSE. The chosen
#' order-2 model reaches a test RMSE of 0.874 there, against 1.06 for
#' the global mean (`demo("tuning", package = "Veltrano")` shows the
#' measurements around the defaults). Larger `lambda` values suit data whose cases have many
#' entries of similar size; the penalty counts once per triplet, so its
#' effect does not grow with the number of cases.
#'
#' @param x The data: a numeric (or logical) matrix, any sparse or dense
#'   matrix of the Matrix package (`dgCMatrix`, `dgTMatrix`, `dgRMatrix`,
#'   symmetric, triangular, logical and pattern forms are converted), or a
#'   slam `simple_triplet_matrix`. One row per case, one column per variable.
#' @param formula A formula `target ~ predictors`, for the formula method.
#' @param data A data frame holding the target and the predictors of
#'   `formula`, one row per case.
#' @param y The targets: a numeric vector with one finite value per row of
#'   `x`.
#' @param factors The number of factors of each interaction order: a vector of
#'   whole numbers of 0 or more, order 1 first. `c(1, 32)` (the default) is a
#'   linear part and 32 second-order factors; `c(1, 32, 8)` adds 8 third-order
#'   factors; `0` fits the intercept alone. Orders above the third are
#'   carried in the model with their random initial weights but add nothing.
#' @param lambda The ridge penalty of each order, order 1 first: finite
#'   numbers of 0 or more, either one value for every order or at least one
#'   entry for each of orders 1 to 3 that has factors (extra entries are
#'   ignored). Default `c(0.1, 0.15, 0.05)`.
#' @param iter The number of coordinate-descent sweeps: a whole number of 0 or
#'   more. `0` returns the random initial model. Default `20`.
#' @param init_sd The standard deviation of the normal initial weights: a
#'   finite number of 0 or more. Default `0.1`. The weights are drawn from R's
#'   generator, so [set.seed()] makes a fit reproducible bit for bit.
#' @param intercept Whether the intercept is fitted: `TRUE` (the default) or
#'   `FALSE`, which keeps its random initial value.
#' @param ids For the formula method: `FALSE` (the default), `TRUE` to treat
#'   every integer predictor column as categories, or a character vector of
#'   predictors to treat as categories whatever their type.
#' @param threads The number of threads: a whole number from 1 to 1024. The
#'   fit is bit for bit the same at every thread count. Default
#'   `getOption("Veltrano.threads")`, else half the cores (at least 1), at
#'   most the environment variable `OMP_THREAD_LIMIT`, and at most 2 under
#'   `R CMD check` and in tests run on CRAN.
#' @param ... Not used; an argument given here draws a warning.
#'
#' @return A fitted model of class `c("veltrano_fm", "FMmodel")`: a list
#'   whose first six elements are the model record of the native fit
#'   (`weights`, `factors`, `variables`, `traincases`, `min.target`,
#'   `max.target`), followed by what is needed to encode new data the same
#'   way (`variable_names`, `encoding`), the settings, the training RMSE
#'   (`rmse`, of the clamped predictions) and the `call`. It survives
#'   [saveRDS()] and [readRDS()]. Use [predict()][predict.veltrano_fm],
#'   [print()][print.veltrano_fm] and [summary()][summary.veltrano_fm] on it.
#'
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(60, 1, 0.3), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- 1 + x[, "a"] - 2 * x[, "b"] * x[, "c"] + rnorm(20, sd = 0.1)
#' fit <- fm_train(x, y, factors = c(1, 2), lambda = 0.01)
#' fit
#' predict(fit, x[1:3, ])
#'
#' # The formula interface: factors become one-hot variables.
#' ratings <- data.frame(user = c("u1", "u1", "u2", "u3", "u3"),
#'                       item = c("i1", "i2", "i1", "i2", "i3"),
#'                       rating = c(4, 3, 5, 2, 4))
#' fit2 <- fm_train(rating ~ user + item, data = ratings, factors = c(1, 2))
#' predict(fit2, data.frame(user = "u2", item = "i3"))
#' @export
fm_train <- function(x, ...) UseMethod("fm_train")

#' @rdname fm_train
#' @export
fm_train.matrix <- function(x, y, factors = c(1, 32), lambda = c(0.1, 0.15, 0.05), iter = 20,
                             init_sd = 0.1, intercept = TRUE, threads = default_threads(), ...) {
  chkDots(...)
  check_settings(factors, lambda, iter, init_sd, intercept)
  check_threads(threads)
  entries <- sparse_entries(x, "x")
  check_column_names(colnames(entries), "x")
  check_y(y, nrow(entries), "`y`", "`x`")
  check_finite_entries(entries, "x")
  encoding <- list(kind = "matrix", columns = colnames(entries), ncol = ncol(entries))
  fit_entries(entries, y, encoding, colnames(entries),
              settings(factors, lambda, iter, init_sd, intercept), generic_call(match.call()), threads)
}

#' @rdname fm_train
#' @export
fm_train.Matrix <- fm_train.matrix

#' @rdname fm_train
#' @export
fm_train.simple_triplet_matrix <- fm_train.matrix

#' @export
fm_train.default <- function(x, ...) {
  hint <- if (is.data.frame(x)) ": for a data frame, use a formula, e.g. fm_train(y ~ ., data = df)" else ""
  stop_arg("`x` must be a numeric matrix, a Matrix sparse matrix, a slam simple_triplet_matrix ",
           "or a formula, not ", show_value(x), hint, ".")
}

#' @rdname fm_train
#' @export
fm_train.formula <- function(formula, data, factors = c(1, 32), lambda = c(0.1, 0.15, 0.05),
                             iter = 20, init_sd = 0.1, intercept = TRUE, ids = FALSE,
                             threads = default_threads(), ...) {
  chkDots(...)
  check_settings(factors, lambda, iter, init_sd, intercept)
  check_threads(threads)
  check_ids(ids)
  if (missing(data)) stop_arg("`data` is missing: give the data frame that `formula` refers to.")
  check_data_frame(data, "data")
  terms <- formula_terms(formula, data)
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass)
  y <- stats::model.response(frame)
  response <- paste0("the response `", names(frame)[1], "`")
  check_y(y, nrow(data), response, "`data`")
  predictors <- frame[-1]
  check_complete_frame(predictors)
  encoding <- frame_encoding(predictors, ids)
  encoded <- encode_frame(predictors, encoding)
  check_finite_entries(encoded$entries, "data")
  predictors_terms <- stats::delete.response(terms)
  form <- list(kind = "formula", terms = predictors_terms, predictors = encoding,
               columns = intersect(all.vars(predictors_terms), names(data)),
               ncol = ncol(encoded$entries))
  fit_entries(encoded$entries, as.vector(y), form, encoding_names(encoding),
              settings(factors, lambda, iter, init_sd, intercept), generic_call(match.call()), threads)
}

# The call as the user wrote it: through the generic, not the method.
generic_call <- function(call) {
  call[[1]] <- as.name("fm_train")
  call
}

settings <- function(factors, lambda, iter, init_sd, intercept) {
  list(factors = factors, lambda = lambda, iter = iter, init_sd = init_sd, intercept = intercept)
}

check_settings <- function(factors, lambda, iter, init_sd, intercept) {
  check_factors(factors)
  check_lambda(lambda, factors)
  check_count(iter, "iter")
  check_sd(init_sd, "init_sd")
  check_flag(intercept, "intercept")
}

# The terms of a training formula: a response, at least one predictor, no
# interaction and no offset.
formula_terms <- function(formula, data) {
  if (!inherits(formula, "formula"))
    stop_arg("`formula` must be a formula such as `rating ~ user + item`, not ", show_value(formula), ".")
  terms <- stats::terms(formula, data = data)
  if (attr(terms, "response") == 0)
    stop_arg("`formula` has no response: write it as `target ~ predictors`.")
  if (length(attr(terms, "term.labels")) == 0)
    stop_arg("`formula` has no predictor: write it as `target ~ predictors`.")
  interaction <- attr(terms, "term.labels")[attr(terms, "order") > 1]
  if (length(interaction))
    stop_arg("`formula` has the interaction term `", interaction[1], "`: give the predictors ",
             "alone, the model forms their interactions itself.")
  if (!is.null(attr(terms, "offset")))
    stop_arg("`formula` has an offset term, which is not supported.")
  terms
}

check_complete_frame <- function(frame) {
  for (label in names(frame)) {
    bad <- which(is.na(frame[[label]]))
    if (length(bad))
      stop_arg("predictor `", label, "` is missing (NA) in row ", bad[1], " of `data`.")
  }
}

# The fit shared by every input kind. The native count of cases is one more
# than the largest case number with an entry, so rows without entries at the
# end would drop out. The last row with entries is then moved behind them
# (its triplets renumbered, its target moved with it): every row stays a case,
# and the triplets keep their order, by variable and then by case.
fit_entries <- function(entries, y, encoding, variable_names, settings, call, threads = 1L) {
  check_has_entries(entries, if (encoding$kind == "formula") "data" else "x")
  triplets <- entry_triplets(entries)
  cases <- nrow(entries)
  check_model_size(max(triplets[, 2]) + 1, settings$factors)
  last <- max(triplets[, 1])
  order <- seq_len(cases)
  if (last < cases - 1) {
    triplets[triplets[, 1] == last, 1] <- cases - 1
    order <- c(seq_len(last), seq.int(last + 2, cases), last + 1)
  }
  lambda <- if (length(settings$lambda) == 1) rep(settings$lambda, 3) else settings$lambda
  record <- call_train(triplets, y[order], settings$factors, lambda, settings$iter,
                       settings$init_sd, settings$intercept, threads)
  model <- c(unclass(record), list(variable_names = variable_names, encoding = encoding,
                                   settings = settings, rmse = NA_real_, call = call))
  class(model) <- c("veltrano_fm", "FMmodel")
  model$rmse <- sqrt(mean((predict_entries(model, entries, TRUE, threads) - y)^2))
  model
}
