# The one low-level fit behind every fm_train() method, as lm.fit() is
# behind lm(): encoded data in, a fitted model out. The plan (validation
# rows held out or validation data encoded, the penalty form's lambda
# factor, a warm start), the native call under an optional progress bar, and the model with
# the package version it was fitted by. check_model() upgrades models of
# earlier releases to the present form in one step (upgrade_model()).

# `data`: the training data encoded (triplets, rows, variables), with the
# targets coded by the family (`y`, `classes`) and the case `weights` (or
# NULL). `encoding` and `names`: what encodes new data the same way and the
# variables' names. `settings` from fit_settings(), `control` from
# fit_control(). `valid_of`: for a formula fit, the terms and the weights of
# validation data (see validation_data()). The fit is the same at every
# number of threads.
fit_model <- function(data, encoding, names, settings, control, call, valid_of = NULL) {
  check_has_entries(if (is.null(data$columns)) nrow(data$triplets) else data$entries,
                    if (encoding$kind == "formula") "data" else "x", data$rows)
  check_model_size(data$variables, settings$factors)
  family <- as_family(settings$family)
  plan <- fit_plan(data, encoding, names, settings, control, family, valid_of)
  train <- plan$train
  valid <- plan$valid
  record <- with_progress(control$progress, settings$iter, family, !is.null(valid), function(callback) {
    native_train(train, settings, valid, control$patience, plan$start, callback, control$threads,
                 plan$lambda_factor, plan$keep)
  })
  model <- c(unclass(record)[1:6], list(variable_names = names, encoding = encoding, settings = settings,
                                        family = family$family))
  model$classes <- data$classes
  model[family$scores] <- record[family$scores]
  model$call <- call
  model$version <- package_version_text()
  class(model) <- c("veltrano_fm", "FMmodel")
  model$linear.predictors <- record$linear.predictors
  model$fitted.values <- if (is.null(record$fitted.values)) family$linkinv(record$linear.predictors) else
    record$fitted.values
  model$y <- data$y
  model$prior.weights <- data$weights
  if (!is.null(valid)) model$trace <- validation_trace(record$trace)
  model$best.sweep <- record$best.sweep
  if (!is.null(plan$keep)) model$kept <- list(sweeps = record$kept.sweeps, weights = record$kept.weights)
  # c(setup, sweeps): the threads the fit ran on, of those it was allowed
  model$threads.used <- record$threads.used
  if (!is.null(plan$held)) model <- with_held_rows(model, plan$held, valid, family, data$rows)
  warn_poor_fit(model)
  model
}

# What the native fit gets: the training data (`train`) less a validation
# fraction's rows, or with validation data encoded (`valid`, NULL without;
# `held`, the rows held out), the factor of the penalty form's lambda
# (R/penalty.R), the `start` weights of a warm start and the sweeps whose
# weights are kept (`keep`).
fit_plan <- function(data, encoding, names, settings, control, family, valid_of) {
  # a validation fraction's split works on triplets
  if (is_fraction(control$validation)) data <- with_triplets(data)
  plan <- list(train = data)
  if (is_fraction(control$validation)) {
    held <- if (is.null(control$held)) held_rows(control$validation, data$rows) else control$held
    plan <- hold_out(data, control$validation, held)
    plan$train$variables <- max(plan$train$triplets[, 2]) + 1
  } else if (!is.null(control$validation)) {
    plan$valid <- validation_data(control$validation, list(encoding = encoding, variables = data$variables,
                                                           terms = valid_of$terms, classes = data$classes),
                                  family, valid_of$weights)
  }
  train <- plan$train
  if (!is.null(train$weights) && !any(train$weights > 0))
    stop_arg("the weights of the training rows are all 0: at least one row must count.")
  plan$lambda_factor <- penalty_factor(settings$penalty, train, train$weights)
  valid <- plan$valid
  if (!is.null(valid)) {
    # variables past the training data's last have no weight
    plan$valid$triplets <- valid$triplets[valid$triplets[, 2] < train$variables, , drop = FALSE]
    if (!is.null(valid$weights) && !any(valid$weights > 0))
      stop_arg("the weights of the validation rows are all 0: at least one must count.")
  }
  if (!is.null(control$start))
    plan$start <- start_weights(control$start, plan$train$variables, names, encoding, settings)
  if (isTRUE(fit_scope$keep)) plan$keep <- seq_len(max(settings$iter - 1, 0))
  plan
}

# Whether fits keep the weights after every sweep but the last (model$kept:
# the sweeps reached and their weights), so that one fit predicts at any
# smaller number of sweeps, bit for bit as a fit of that many sweeps; set
# around a fit by keeping_sweeps() (the parsnip engine's submodels).
fit_scope <- new.env(parent = emptyenv())

keeping_sweeps <- function(expr) {
  old <- fit_scope$keep
  fit_scope$keep <- TRUE
  on.exit(fit_scope$keep <- old)
  expr
}

# The model with the rows a validation fraction held out: their fitted
# values are their predictions, so that fitted() covers every row.
with_held_rows <- function(model, held, valid, family, rows) {
  model$validation_rows <- held
  eta <- native_predict(model, valid$triplets, valid$rows, family$clamps)
  fitted <- numeric(rows)
  fitted[-held] <- model$fitted.values
  fitted[held] <- family$linkinv(eta)
  model$fitted.values <- fitted
  if (!is.null(model$linear.predictors)) {
    linear <- numeric(rows)
    linear[-held] <- model$linear.predictors
    linear[held] <- eta
    model$linear.predictors <- linear
  }
  model
}

# The version of the loaded package (read from its namespace, not from disk).
package_version_text <- function() unname(getNamespaceVersion(topenv()))

# A starting model's weights, when it was fitted on the same variables (the
# training data's `variables`: 1 + the last with an entry) and has the
# factors of this fit.
start_weights <- function(start, variables, names, encoding, settings) {
  start <- check_model(start)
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
    if (where == "the variables are encoded differently" && identical(encoding$kind, "formula") &&
        identical(unscaled(start$encoding$predictors), unscaled(encoding$predictors))) scaled_otherwise()
    stop_arg("`start` was fitted on other variables than these data: ", where,
             ". A fit continues only on data encoded the same way.")
  }
  if (start$variables != variables)
    stop_arg("`start` has weights for ", start$variables, " variables, but these data have entries up to ",
             "variable ", variables, ": a fit continues only on data with the same variables.")
  factors <- as.integer(settings$factors)
  factors <- factors[seq_len(max(c(0, which(factors > 0))))]
  if (!identical(as.integer(start$factors), factors))
    stop_arg("`start` has factors ", show_value(start$factors), ", but this fit asks for ",
             show_value(settings$factors), ": give the starting model's factors.")
  if (identical(encoding$kind, "matrix") && !identical(start$encoding$scale, encoding$scale)) scaled_otherwise()
  start$weights
}

scaled_otherwise <- function() {
  stop_arg("`start` was fitted on data scaled otherwise (`scale` or the columns' training statistics differ): ",
           "a fit continues only on data scaled the same way.")
}

# A formula encoding without its columns' scaling statistics.
unscaled <- function(predictors) lapply(predictors, function(e) e[setdiff(names(e), c("center", "scale"))])

# The trace of the native fit, with a warning when its scores left out
# validation rows whose prediction is not a number.
validation_trace <- function(trace) {
  skipped <- attr(trace, "skipped")
  if (is.null(skipped)) return(trace)
  attr(trace, "skipped") <- NULL
  one <- skipped == 1
  warning(format(skipped, big.mark = ","), if (one) " validation row has a prediction that is not a number (its" else
            " validation rows have predictions that are not numbers (their",
          " values are too large for the model's arithmetic): the validation scores leave ",
          if (one) "it" else "them", " out.", call. = FALSE)
  trace
}

# Runs `train(callback)`, with a callback that drives a progress bar when
# `progress` asks for one (else NULL). The bar lives in this frame, so it is
# closed whether the fit ends, fails or is interrupted.
with_progress <- function(progress, iter, family, validated, train) {
  if (!isTRUE(progress) || iter == 0) return(train(NULL))
  train_score <- NA_real_
  valid_score <- NA_real_
  label <- family$measure_label
  scores <- if (!validated) paste("train", label, "{format(train_score, digits = 4)}") else
    paste("train", label, "{format(train_score, digits = 4)} | validation", label, "{format(valid_score, digits = 4)}")
  id <- cli::cli_progress_bar("Fitting", total = iter, .envir = environment(),
                              format = paste("{cli::pb_bar} sweep {cli::pb_current}/{cli::pb_total} |",
                                             scores, "| ETA {cli::pb_eta}"))
  frame <- environment()
  train(function(sweep, train, valid) {
    assign("train_score", train, frame)
    assign("valid_score", valid, frame)
    cli::cli_progress_update(set = sweep, id = id, .envir = frame)
    TRUE
  })
}

# A model of an earlier release in the present form. Models of the first
# release (0.1.0) and of development versions before models recorded their
# version kept their settings as `settings` (the first) or `control`, had no
# `family` (they are gaussian) and no column types in a formula encoding
# (the checks of new columns then took numbers for every column, as an id
# column takes them now).
upgrade_model <- function(model) {
  if (!is.null(model$version)) return(model)
  given <- if (is.null(model$control)) model$settings else model$control
  settings <- c(list(family = if (is.null(model$family)) "gaussian" else model$family),
                given[c("factors", "lambda", "iter", "init_sd", "intercept")],
                list(penalty = if (is.null(given$penalty)) "entry" else given$penalty))
  model$control <- NULL
  model$settings <- settings
  model$family <- settings$family
  if (identical(model$encoding$kind, "formula")) {
    model$encoding$predictors <- lapply(model$encoding$predictors, function(e) {
      if (is.null(e$type)) e$type <- if (is.null(e$levels)) "numeric" else "id"
      e
    })
  }
  model$version <- "0.1.0"
  model
}
