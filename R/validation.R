# Validation data: the rows a fit scores after every sweep. They are either a
# fraction of the training rows, held out (drawn from R's generator before
# the weights), or data of the training kind, encoded once with the training
# encoding. Either way they end as triplets, rows, coded targets and case
# weights, ready for the native call.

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

is_fraction <- function(validation) is.numeric(validation) && length(validation) == 1

# The rows held out by a validation fraction (a logical vector over the
# `rows` rows, or NULL for other validation): drawn from R's generator before
# anything is encoded, so that the scaling statistics are those of the
# training rows, and before the weights.
held_rows <- function(validation, rows) {
  if (!is_fraction(validation)) return(NULL)
  held <- logical(rows)
  held[sample.int(rows, max(1, round(validation * rows)))] <- TRUE
  if (all(held)) stop_arg("`validation` = ", validation, " leaves no row for training.")
  held
}

# Runs `expr`; when it fails, R's random-number state is put back as it was
# before, so that a refused fit has drawn nothing (a validation fraction's
# rows are drawn before the last checks).
restoring_seed <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  withCallingHandlers(expr, error = function(e) {
    if (had) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
}

# The training data less the rows `held` (held_rows()) of a validation
# fraction: `data` holds the triplets, rows, targets `y` and case `weights`
# (or NULL). Returns the training part and the held-out part (with `held`,
# the rows' numbers).
hold_out <- function(data, fraction, held) {
  parts <- split_triplets(data$triplets, held)
  if (nrow(parts$train) == 0) stop_arg("`validation` = ", fraction, " leaves no entry for training.")
  part <- function(triplets, keep) {
    list(triplets = triplets, rows = sum(keep), y = data$y[keep],
         weights = if (!is.null(data$weights)) data$weights[keep])
  }
  train <- part(parts$train, !held)
  train$classes <- data$classes
  list(train = train, valid = part(parts$valid, held), held = which(held))
}

# Training and validation parts of a triplet matrix: `held` marks the rows
# (0-based cases 0, 1, ...) that go to validation. Cases are renumbered in
# their order within each part, so the triplets keep their order (by
# variable, then by case) and the training part is exactly the triplets of
# the training rows alone.
split_triplets <- function(triplets, held) {
  case <- triplets[, 1] + 1
  part <- function(keep) {
    number <- cumsum(keep) - 1
    rows <- keep[case]
    t <- triplets[rows, , drop = FALSE]
    t[, 1] <- number[case[rows]]
    t
  }
  list(train = part(!held), valid = part(held))
}

# Validation data given as data, encoded with the training encoding (its
# variables past `model$variables` left out) and coded by `family` (binomial
# labels by the training `model$classes`); rows with a missing target or
# predictor are left out, and so are rows with an infinite value (with a
# warning: they have no prediction, as for predict()). `model` holds the
# encoding, the variables, the terms and the classes;
# `weights_of(validation)` gives the rows' case weights of a formula fit with
# weights (NULL: every row counts once).
validation_data <- function(validation, model, family, weights_of = NULL) {
  if (identical(model$encoding$kind, "formula")) {
    weights <- if (!is.data.frame(validation)) validation$weights else if (!is.null(weights_of)) weights_of(validation)
    extra <- if (!is.data.frame(validation)) validation$extra
    if (!is.data.frame(validation)) validation <- validation$data
    check_validation_response(model$terms, validation)
    encoded <- new_frame_triplets(validation, model, extra)
    y <- encoded$response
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
  known <- encoded$triplets[, 2] < model$variables
  infinite <- unique(encoded$triplets[known & is.infinite(encoded$triplets[, 3]), 1]) + 1
  if (length(infinite)) {
    one <- length(infinite) == 1
    warning("`validation` holds an infinite value in ", format(length(infinite), big.mark = ","),
            if (one) " row" else " rows", " (the first is row ", min(infinite), "): ",
            if (one) "it is" else "they are", " left out of the validation scores.", call. = FALSE)
    missing[infinite] <- TRUE
  }
  if (all(missing)) stop_arg("`validation` has no complete row to score.")
  weights <- check_case_weights(weights, encoded$rows, "the validation weights", rows_of)
  y <- family$valid_response(y, missing, encoded$rows, name, rows_of, model$classes)
  if (any(missing)) {
    return(list(triplets = split_triplets(encoded$triplets, missing)$train, rows = sum(!missing),
                y = y[!missing], weights = weights[!missing]))
  }
  list(triplets = encoded$triplets, rows = length(y), y = y, weights = weights)
}

# A validation data frame must hold the variables of the response: the
# targets come from it, never from the environment of the formula.
check_validation_response <- function(terms, validation) {
  response <- attr(terms, "variables")[[1 + attr(terms, "response")]]
  absent <- setdiff(formula_columns(response, validation), names(validation))
  if (length(absent))
    stop_arg("`validation` lacks the column ", show_value(absent[1]), " of the response `",
             paste(deparse(response), collapse = " "), "`: validation data must hold their own targets.")
}
