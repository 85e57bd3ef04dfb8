# Formulas: the terms of a training formula, the one model frame a formula
# fit builds (subset, weights and na.action passed to model.frame(), as lm()
# does), and the environments a model keeps. Only the columns the terms use
# are in the frame, so a missing value elsewhere drops nothing.

# The terms of a training formula: a response, at least one predictor, no
# interaction and no offset. `.` and `-` are resolved as lm() resolves them,
# and the terms are rebuilt from the remaining term labels, so that a
# variable a `-` removed (`y ~ . - b`, `y ~ a + b - b`) is no column of the
# model frame: neither encoded nor looked at for missing values.
formula_terms <- function(formula, data) {
  if (!inherits(formula, "formula"))
    stop_arg("`formula` must be a formula such as `rating ~ user + item`, not ", show_value(formula), ".")
  terms <- used_terms(stats::terms(formula, data = data))
  if (attr(terms, "response") == 0)
    stop_arg("`formula` has no response: write it as `target ~ predictors`.")
  if (attr(terms, "intercept") == 0)
    stop_arg("`formula` removes the intercept (`- 1` or `+ 0`), which is not supported: the model ",
             "always has an intercept, fitted from the data; drop `- 1` or `+ 0`.")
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

# Terms holding only the variables of their term labels (and the response).
used_terms <- function(terms) {
  labels <- attr(terms, "term.labels")
  if (attr(terms, "response") == 0 || length(labels) == 0 || any(attr(terms, "order") > 1) ||
      !is.null(attr(terms, "offset")))
    return(terms)
  variables <- as.list(attr(terms, "variables"))[-1]
  if (length(variables) == length(labels) + 1) return(terms)
  rebuilt <- stats::reformulate(labels, response = variables[[attr(terms, "response")]],
                                intercept = attr(terms, "intercept") == 1)
  environment(rebuilt) <- environment(terms)
  stats::terms(rebuilt)
}

# The one model frame of a formula fit: the rows `subset` selects (a logical
# vector or row numbers, evaluated in `data` by the caller), with the case
# `weights` (one per row of `data`, or NULL) as the column "(weights)", less
# the rows `na.action` drops for a missing target, predictor or weight.
# na.fail, na.pass and an unset option leave every row in: the checks of
# the fit then stop at the first missing value, naming it. When rows were
# dropped, a message says how many, and the frame's attribute "na.action"
# holds their positions among the selected rows (named by their row names),
# of class "omit" or "exclude" as fitted() and residuals() read it. With
# `extra_rows` (extra_row_numbers()), the frame's column "(extra)" gives the
# rows of `extra` that it keeps.
formula_frame <- function(terms, data, subset, weights, na.action, extra_rows = NULL) {
  rows <- if (!is.null(subset)) subset_rows(subset, nrow(data))
  action <- na_action_function(na.action)
  # na.omit() and na.exclude() copy every column even when nothing is
  # missing: they are applied after the frame is built, and only when a
  # column has a missing value, which gives the same frame
  later <- identical(action, stats::na.omit) || identical(action, stats::na.exclude)
  # subset and weights go into the call as values: model.frame() evaluates
  # them in `data` and the formula's environment, not in this frame
  call <- call("model.frame", with_specials(terms), data = quote(data),
               na.action = if (is.null(action) || later) stats::na.pass else action)
  if (!is.null(rows)) call$subset <- rows
  if (!is.null(weights)) call$weights <- weights
  if (!is.null(extra_rows)) call$extra <- extra_rows
  frame <- eval(call, list(model.frame = stats::model.frame, data = data))
  if (later && any(vapply(frame, function(column) is.atomic(column) && has_missing(column), NA))) {
    frame_terms <- attr(frame, "terms")
    frame <- action(frame)
    attr(frame, "terms") <- frame_terms
  }
  omitted <- attr(frame, "na.action")
  if (length(omitted)) {
    mark <- class(omitted)
    class(omitted) <- if (length(mark) == 1 && mark %in% c("omit", "exclude")) mark else "omit"
    attr(frame, "na.action") <- omitted
    message(length(omitted), if (length(omitted) == 1) " row" else " rows",
            " of `data` with a missing target or predictor", if (!is.null(extra_rows)) " (or `extra` value)",
            " left out by `na.action`.")
  }
  frame
}

# `subset` as the row numbers it selects: a logical vector (NA counts as
# FALSE, as in lm()) or row numbers, positive or negative.
subset_rows <- function(subset, rows) {
  if (is.logical(subset)) {
    if (length(subset) != rows)
      stop_arg("`subset` has ", length(subset), " values, but `data` has ", rows,
               " rows: give one TRUE or FALSE per row, or row numbers.")
    return(which(subset))
  }
  if (!is.numeric(subset) || anyNA(subset) || any(subset != trunc(subset)) ||
      any(abs(subset) > rows) || any(subset < 0) && any(subset > 0))
    stop_arg("`subset` must be a logical vector or row numbers of `data`, not ", show_value(subset), ".")
  seq_len(rows)[subset]
}

# The na.action as a function, or NULL when it leaves every row in.
na_action_function <- function(na.action) {
  if (is.null(na.action)) return(NULL)
  action <- if (is.character(na.action) && length(na.action) == 1) {
    get0(na.action, mode = "function")
  } else na.action
  if (!is.function(action))
    stop_arg("`na.action` must be a function such as na.omit or na.fail, or its name, not ",
             show_value(na.action), ".")
  if (identical(action, stats::na.fail) || identical(action, stats::na.pass)) NULL else action
}

check_complete_frame <- function(frame) {
  for (label in names(frame)) {
    if (!has_missing(frame[[label]])) next
    bad <- which(is.na(frame[[label]]))
    if (length(bad))
      stop_arg("predictor `", label, "` is missing (NA) in row ", bad[1], " of `data`.")
  }
}

# The training data of a model frame as fit_model() takes them (`data`),
# with the encoding of its predictors and their variables' names. `data` is
# the data frame the frame was built from, `family` codes the response.
# `counted`, when given, marks the rows whose statistics the scaling takes
# (the training rows of a validation fraction). `extra`: the extra matrix
# (extra_matrix()) of every row of `data`, or NULL.
frame_data <- function(frame, terms, data, ids, scale, family, counted = NULL, extra = NULL) {
  response <- family$response(frame[[1]], nrow(frame), paste0("the response `", names(frame)[1], "`"), "`data`")
  weights <- stats::model.weights(frame)
  predictors <- frame_predictors(frame)
  check_complete_frame(predictors)
  encoding <- frame_encoding(predictors, ids, scale, weights, counted)
  # as columns, which the native fit reads in place; as triplets with extra
  # columns or a multi() column
  encoded <- if (is.null(extra)) frame_columns(predictors, encoding, finite = TRUE)
  if (is.null(encoded)) encoded <- frame_triplets(predictors, encoding, finite = TRUE)
  predictors_terms <- stats::delete.response(terms)
  width <- sum(encoding_width(encoding))
  names <- encoding_names(encoding)
  model_encoding <- list(kind = "formula", terms = predictors_terms, predictors = encoding,
                         columns = formula_columns(predictors_terms, data), ncol = width)
  if (!is.null(extra)) {
    encoded <- add_extra_training(encoded, extra, frame[["(extra)"]], width, scale, weights)
    model_encoding$extra <- encoded$extra
    model_encoding$ncol <- width + ncol(extra)
    names <- c(names, if (is.null(colnames(extra))) character(ncol(extra)) else colnames(extra))
  }
  list(data = fit_data(encoded, response, weights), names = names, encoding = model_encoding)
}

# The predictor columns of a model frame: all but the response, the
# weights and the rows of `extra`.
frame_predictors <- function(frame) {
  predictors <- frame[-attr(attr(frame, "terms"), "response")]
  predictors[setdiff(names(predictors), c("(weights)", "(extra)"))]
}

# The case weights of another data frame (validation data): the `weights`
# expression of the fit evaluated in it, or those of list(data = , weights = ).
frame_weights <- function(expr, env) {
  force(env)
  function(data) {
    if (is.list(data) && !is.data.frame(data)) return(data$weights)
    w <- eval(expr, data, env)
    if (length(w) != nrow(data))
      stop_arg("`weights` gives ", length(w), " values for the ", nrow(data), " rows of `validation`: ",
               "name a column found in both data frames, or give `validation = list(data = , weights = )`.")
    w
  }
}

# The given rows of a data frame, with the row selection of a plain data
# frame whatever its class.
data_rows <- function(data, rows) {
  if (inherits(data, "data.table")) data <- as.data.frame(data)
  data[rows, , drop = FALSE]
}

# What a model keeps of the place it was fitted in: nothing. Its terms
# evaluate in base R's environment, so a model fitted inside a function does
# not hold that function's frame, and every variable of the formula comes
# from the data given to predict(), never from wherever the model is used.
# Functions of base R (log(), sqrt(), I()) are found there; others on the
# search path, as for any code run at top level.
detached_terms <- function(terms) {
  environment(terms) <- baseenv()
  terms
}

# The variables of the terms that the data must hold: each one the data have,
# and each one they lack unless it is a constant of base R (pi, T, letters),
# which a formula may use as such.
formula_columns <- function(terms, data) {
  variables <- all.vars(terms)
  base <- vapply(variables, exists, TRUE, envir = baseenv(), inherits = FALSE)
  variables[variables %in% names(data) | !base]
}

# A formula fit with what it keeps beyond the fit itself (the response's
# name, the rows `na.action` left out and, with `model = TRUE`, the model
# frame) and without the environments it captured: the terms of its
# encoding, of its model frame and any formula object in its call (as
# do.call() writes one).
formula_model <- function(fit, frame, model) {
  fit$response <- names(frame)[1]
  if (!is.null(attr(frame, "na.action"))) fit$na.action <- attr(frame, "na.action")
  if (model) {
    attr(frame, "terms") <- detached_terms(attr(frame, "terms"))
    fit$model <- frame
  }
  fit$encoding$terms <- detached_terms(fit$encoding$terms)
  for (k in seq_along(fit$call)[-1]) {
    if (inherits(fit$call[[k]], "formula")) environment(fit$call[[k]]) <- baseenv()
  }
  fit
}
