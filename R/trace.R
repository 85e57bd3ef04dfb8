# Training control of fm_train(): validation data and the per-sweep trace,
# early stopping, the progress bar and the warm start. The arguments are
# gathered by tuning_args() in each method, turned into the training triplets
# and the optional native settings by train_plan(), and the trace is added to
# the model by finish_plan(). Everything works on the encoded triplets, so it
# serves every input kind.

# The training-control arguments of a method, checked.
tuning_args <- function(validation = NULL, patience = NULL, progress = NULL, start = NULL,
                        penalty = "entry", terms = NULL, family = "gaussian") {
  check_validation_arg(validation, terms)
  if (!is.null(patience)) {
    check_count(patience, "patience")
    if (patience < 1) stop_arg("`patience` must be a whole number of 1 or more, or NULL, not ", show_value(patience), ".")
    if (is.null(validation))
      stop_arg("`patience` needs validation data to stop on: give `validation` as well.")
  }
  if (!is.null(progress)) check_flag(progress, "progress")
  if (!is.null(start) && !inherits(start, "veltrano_fm"))
    stop_arg("`start` must be a model fitted by fm_train(), not ", show_value(start), ".")
  penalty <- check_penalty(penalty)
  list(validation = validation, patience = patience, progress = progress, start = start,
       penalty = penalty, terms = terms, family = family)
}

check_validation_arg <- function(validation, terms) {
  if (is.null(validation)) return(invisible())
  if (is.numeric(validation) && length(validation) == 1 && !is.matrix(validation)) {
    if (!is.finite(validation) || validation <= 0 || validation >= 1)
      stop_arg("`validation` as a fraction of the rows must lie strictly between 0 and 1, not ",
               show_value(validation), ".")
    return(invisible())
  }
  plain_list <- is.list(validation) && !is.data.frame(validation) && !is.object(validation)
  if (!is.null(terms)) {
    if (!is.data.frame(validation) && !(plain_list && is.data.frame(validation$data)))
      stop_arg("`validation` must be a fraction of the rows, a data frame with the response and ",
               "the predictors, list(data = , weights = ), or NULL, not ", show_value(validation), ".")
  } else if (!(plain_list && all(c("x", "y") %in% names(validation)))) {
    stop_arg("`validation` must be a fraction of the rows, a list(x = , y = ) of data like `x` and ",
             "its targets, or NULL, not ", show_value(validation), ".")
  }
}

# Whether a progress bar is shown by default: in interactive sessions, not
# under R CMD check (which sets _R_CHECK_PACKAGE_NAME_) nor in tests.
progress_default <- function() {
  interactive() && !nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !nzchar(Sys.getenv("TESTTHAT"))
}

# The triplets, rows and targets the native fit gets and its optional
# settings. `encoded` holds the triplets of every row (matrix_triplets(),
# frame_triplets()); a validation fraction takes its rows out (drawn from R's
# generator before the weights), validation data are encoded like the
# training data. `names` are the variable names of the encoding, which a
# starting model must share.
train_plan <- function(tuning, encoded, y, encoding, names, control) {
  plan <- list(triplets = encoded$triplets, rows = encoded$rows, last = encoded$last, y = as.double(y),
               extra = list(), held = NULL, progress = FALSE, tuning = tuning, weights = tuning$weights)
  if (is.null(tuning)) return(plan)
  family <- tuning$family
  if (!identical(family, "gaussian")) plan$extra$sLoss <- native_loss(family)
  validation <- tuning$validation
  variables <- encoded$variables
  if (is.numeric(validation) && length(validation) == 1) {
    held <- logical(plan$rows)
    held[sample.int(plan$rows, max(1, round(validation * plan$rows)))] <- TRUE
    if (all(held)) stop_arg("`validation` = ", validation, " leaves no row for training.")
    parts <- split_triplets(plan$triplets, plan$y, held)
    if (nrow(parts$train$triplets) == 0) stop_arg("`validation` = ", validation, " leaves no entry for training.")
    plan$triplets <- parts$train$triplets
    plan$rows <- parts$train$rows
    plan$last <- max(plan$triplets[, 1])
    plan$y <- parts$train$y
    plan$held <- which(held)
    valid <- parts$valid
    if (!is.null(plan$weights)) {
      valid$weights <- plan$weights[held]
      plan$weights <- plan$weights[!held]
    }
    variables <- max(plan$triplets[, 2]) + 1
  } else if (!is.null(validation)) {
    valid <- validation_triplets(validation, list(encoding = encoding, variables = variables), tuning$terms,
                                 family, tuning$weights_of)
  }
  if (!is.null(plan$weights) && !any(plan$weights > 0))
    stop_arg("the weights of the training rows are all 0: at least one row must count.")
  if (!identical(tuning$penalty, "entry")) {
    plan$extra$sPenalty <- tuning$penalty
    plan$lambda_factor <- penalty_factor(tuning$penalty, plan$triplets, variables, plan$weights)
  }
  if (!is.null(validation)) {
    plan$valid <- valid
    plan$extra$mValidX <- native_cases(valid$triplets[valid$triplets[, 2] < variables, , drop = FALSE],
                                       valid$rows)
    plan$extra$vValidY <- valid$y
    if (!is.null(valid$weights)) {
      if (!any(valid$weights > 0)) stop_arg("the weights of the validation rows are all 0: at least one must count.")
      plan$extra$vValidCaseWeights <- valid$weights
    }
  }
  if (!is.null(tuning$patience)) plan$extra$iPatience <- as.integer(tuning$patience)
  if (!is.null(tuning$start))
    plan$extra$vStartWeights <- start_weights(tuning$start, plan$triplets, names, encoding, control)
  plan$progress <- if (is.null(tuning$progress)) progress_default() else tuning$progress
  plan
}

# Training and validation parts of a triplet matrix: `held` marks the rows
# (0-based cases 0, 1, ...) that go to validation. Cases are renumbered in
# their order within each part, so the triplets keep their order (by
# variable, then by case) and the training part is exactly the triplets of
# the training rows alone.
split_triplets <- function(triplets, y, held) {
  case <- triplets[, 1] + 1
  part <- function(keep) {
    number <- cumsum(keep) - 1
    rows <- keep[case]
    t <- triplets[rows, , drop = FALSE]
    t[, 1] <- number[case[rows]]
    list(triplets = t, rows = sum(keep), y = y[keep])
  }
  list(train = part(!held), valid = part(held))
}

# The native routine counts 1 + the largest case number with a triplet as the
# validation cases: when the last rows have no triplet, a zero-valued triplet
# of variable 0 on the last row makes every row a case (a zero adds nothing to
# a prediction).
native_cases <- function(triplets, rows) {
  if (nrow(triplets) == 0 || max(triplets[, 1]) < rows - 1) triplets <- rbind(triplets, c(rows - 1, 0, 0))
  triplets
}

# Validation data given as data: encoded with the training encoding (its
# variables past `model$variables` left out), rows with a missing target or
# predictor left out. `model` holds the encoding and the variables.
# `family` codes the targets; `weights_of(validation)` gives the rows' case
# weights of a formula fit with weights (NULL: every row counts once).
validation_triplets <- function(validation, model, terms, family = "gaussian", weights_of = NULL) {
  if (identical(model$encoding$kind, "formula")) {
    weights <- if (!is.data.frame(validation)) validation$weights else if (!is.null(weights_of)) weights_of(validation)
    if (!is.data.frame(validation)) validation <- validation$data
    frame <- stats::model.frame(terms, validation, na.action = stats::na.pass)
    y <- stats::model.response(frame)
    encoded <- new_frame_triplets(validation, model)
    name <- "the response in `validation`"
    rows_of <- "`validation`"
  } else {
    encoded <- new_matrix_triplets(validation$x, model)
    y <- validation$y
    weights <- validation$weights
    name <- "`validation$y`"
    rows_of <- "`validation$x`"
  }
  missing <- is.na(y)
  missing[encoded$missing] <- TRUE
  if (all(missing)) stop_arg("`validation` has no complete row to score.")
  weights <- check_case_weights(weights, encoded$rows, "the validation weights", rows_of)
  y <- validation_targets(family, y, missing, encoded$rows, name, rows_of)
  if (any(missing)) {
    part <- split_triplets(encoded$triplets, y, missing)$train
    part$weights <- weights[!missing]
    return(part)
  }
  list(triplets = encoded$triplets, rows = length(y), y = y, weights = weights)
}

# Validation targets coded by the family; missing ones (rows left out) as 0.
validation_targets <- function(family, y, missing, rows, name, rows_of) {
  if (family == "gaussian") {
    if (!is.numeric(y) || length(y) != rows)
      stop_arg(name, " must be a numeric vector with one value per row of ", rows_of, " (", rows, "), not ",
               if (is.numeric(y)) show_value(y) else type_text(y), ".")
    y <- as.double(y)
    if (any(!is.finite(y) & !is.na(y)))
      stop_arg("the validation targets must be finite; entry ", which(!is.finite(y) & !is.na(y))[1],
               " is ", show_value(y[!is.finite(y) & !is.na(y)][1]), ".")
    y[missing] <- 0
    return(y)
  }
  if (length(y) == rows) y[missing] <- if (is.factor(y)) levels(y)[1] else FALSE
  family_response(family, y, rows, name, rows_of)$y
}

# A starting model's weights, when it was fitted on the same variables and
# has the factors of this fit.
start_weights <- function(start, triplets, names, encoding, control) {
  check_model(start)
  if (!identical(start$encoding$kind, encoding$kind) ||
      !identical(as.character(start$variable_names), as.character(names)) ||
      (identical(encoding$kind, "formula") && !identical(start$encoding$predictors, encoding$predictors))) {
    differ <- which(as.character(start$variable_names)[seq_along(names)] != as.character(names))
    where <- if (length(start$variable_names) != length(names)) {
      paste0("the data have ", length(names), " variables, `start` ", length(start$variable_names))
    } else if (length(differ)) {
      paste0("variable ", differ[1], " is ", show_value(names[differ[1]]), " in the data but ",
             show_value(start$variable_names[differ[1]]), " in `start`")
    } else "the variables are encoded differently"
    stop_arg("`start` was fitted on other variables than these data: ", where,
             ". A fit continues only on data encoded the same way.")
  }
  variables <- max(triplets[, 2]) + 1
  if (start$variables != variables)
    stop_arg("`start` has weights for ", start$variables, " variables, but these data have entries up to ",
             "variable ", variables, ": a fit continues only on data with the same variables.")
  factors <- as.integer(control$factors)
  factors <- factors[seq_len(max(c(0, which(factors > 0))))]
  if (!identical(as.integer(start$factors), factors))
    stop_arg("`start` has factors ", show_value(start$factors), ", but this fit asks for ",
             show_value(control$factors), ": give the starting model's factors.")
  start$weights
}

# Runs `train(extra)` with the plan's optional settings, under a progress bar
# when the plan asks for one. The bar lives in this frame, so it is closed
# whether the fit ends, fails or is interrupted.
with_progress <- function(plan, iter, train) {
  extra <- plan$extra
  if (isTRUE(plan$progress) && iter > 0) {
    bar <- new.env()
    bar$train <- NA_real_
    bar$valid <- NA_real_
    label <- measure_label(family_measure(plan$tuning$family))
    scores <- if (is.null(extra$mValidX)) paste("train", label, "{format(train, digits = 4)}") else
      paste("train", label, "{format(train, digits = 4)} | validation", label, "{format(valid, digits = 4)}")
    id <- cli::cli_progress_bar("Fitting", total = iter, .envir = environment(),
                                format = paste("{cli::pb_bar} sweep {cli::pb_current}/{cli::pb_total} |",
                                               scores, "| ETA {cli::pb_eta}"))
    frame <- environment()
    extra$fCallback <- function(sweep, train, valid) {
      assign("train", train, frame)
      assign("valid", valid, frame)
      cli::cli_progress_update(set = sweep, id = id, .envir = frame)
      TRUE
    }
  }
  train(extra)
}

# The model with what the plan adds: the trace as a data frame (when
# validation data were given), the sweep early stopping kept, the rows held
# out (their fitted values are their predictions, so that fitted() covers
# every row), the penalty. The training RMSE is that of the training rows.
finish_plan <- function(model, record, plan) {
  if (is.null(plan$tuning)) return(model)
  if (!identical(plan$tuning$penalty, "entry")) model$control$penalty <- plan$tuning$penalty
  if (!is.null(plan$extra$mValidX)) {
    trace <- record$trace
    model$trace <- if (is.null(trace$train.logloss)) {
      data.frame(sweep = as.integer(trace$sweep), train_rmse = trace$train.rmse, valid_rmse = trace$valid.rmse)
    } else {
      data.frame(sweep = as.integer(trace$sweep), train_logloss = trace$train.logloss,
                 valid_logloss = trace$valid.logloss, valid_auc = trace$valid.auc)
    }
  }
  if (!is.null(record$best.sweep)) model$best.sweep <- record$best.sweep
  if (!is.null(plan$held)) {
    model$validation_rows <- plan$held
    fitted <- numeric(length(plan$held) + plan$rows)
    fitted[-plan$held] <- model$fitted.values
    held <- plan$valid$triplets
    held <- held[held[, 2] < model$variables, , drop = FALSE]
    eta <- call_predict(model, held, plan$valid$rows, model_family(model) == "gaussian")
    fitted[plan$held] <- family_mean(model_family(model), eta)
    model$fitted.values <- fitted
    if (!is.null(model$linear.predictors)) {
      linear <- numeric(length(fitted))
      linear[-plan$held] <- model$linear.predictors
      linear[plan$held] <- eta
      model$linear.predictors <- linear
    }

  }
  model
}

#' Learning curve of a fitted factorization machine
#'
#' Draws the training and validation RMSE (for a binomial fit the log-loss)
#' after each sweep of a fit made with validation data
#' (`fm_train(..., validation = )`), and marks the sweep whose weights the
#' model keeps when the fit stopped early.
#'
#' @param x A model fitted by [fm_train()] with `validation`.
#' @param log Which axes are logarithmic, as for [plot()]: `""` (the default)
#'   or `"x"`, `"y"`, `"xy"`.
#' @param ... Further graphical parameters passed to [plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(400, 1, 0.3), 100, 4)
#' y <- drop(x %*% c(1, -1, 2, 0)) + rnorm(100, sd = 0.3)
#' fit <- fm_train(x, y, factors = c(1, 2), iter = 15, validation = 0.25)
#' fit$trace
#' plot(fit)
#' @export
plot.veltrano_fm <- function(x, log = "", ...) {
  trace <- x$trace
  if (is.null(trace))
    stop_arg("the model has no trace: fit it with `validation` (a fraction of the rows or ",
             "validation data) to record the RMSE after every sweep.")
  measure <- family_measure(model_family(x))
  train <- trace[[paste0("train_", measure)]]
  valid <- trace[[paste0("valid_", measure)]]
  values <- c(train, valid)
  graphics::plot(trace$sweep, train, type = "b", pch = 16, col = "#0072B2", log = log,
                 ylim = range(values[is.finite(values)]), xlab = "sweep", ylab = measure_label(measure),
                 main = "Learning curve", ...)
  graphics::lines(trace$sweep, valid, type = "b", pch = 17, col = "#D55E00")
  if (!is.null(x$best.sweep)) graphics::abline(v = x$best.sweep, lty = 2, col = "grey40")
  graphics::legend("topright", c("training", "validation", if (!is.null(x$best.sweep)) "kept sweep"),
                   col = c("#0072B2", "#D55E00", "grey40"), pch = c(16, 17, NA),
                   lty = c(1, 1, if (!is.null(x$best.sweep)) 2), bg = "white")
  invisible(x)
}

# The training-control arguments every fm_train() method takes.
tuning_names <- c("family", "weights", "validation", "patience", "progress", "start", "penalty")
