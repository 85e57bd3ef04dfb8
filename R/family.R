# Families: what a fit's loss means in R, as objects in the manner of glm()'s.
# A family has its name ("gaussian" or "binomial", as glm() names them), its
# link and inverse link, the native loss it fits, its response check and
# coding, the score it is tuned on, its deviance residuals and how its fits
# are judged and shown. Fitting, prediction, the trace, the accessors and
# cross-validation read them here; no other file asks which family it has.

# The family of a fit as an object, from what a user may write: its name, a
# stats family function (`binomial`) or object (`binomial()`), each with its
# canonical link, or a family object of this package. The default
# c("gaussian", "binomial") of the methods' signatures is gaussian.
as_family <- function(family) {
  if (inherits(family, "veltrano_family")) return(family)
  if (is.function(family)) {
    family <- tryCatch(family(), error = function(e) NULL)
    if (!inherits(family, "family"))
      stop_arg("`family` must be \"gaussian\" or \"binomial\", or the family function or object of one, ",
               "not a function that gives no family.")
  }
  if (inherits(family, "family")) {
    link <- c(gaussian = "identity", binomial = "logit")
    if (!family$family %in% names(link) || !identical(family$link, link[[family$family]]))
      stop_arg("`family` must be \"gaussian\" or \"binomial\" (identity and logit links), not the ",
               family$family, " family with the ", family$link, " link.")
    return(fm_family(family$family))
  }
  if (identical(family, names(family_makers))) return(fm_family("gaussian"))
  if (!is.character(family) || length(family) != 1 || is.na(family) || !family %in% names(family_makers))
    stop_arg("`family` must be \"gaussian\" or \"binomial\", not ", show_value(family), ".")
  fm_family(family)
}

# The family object of a name.
fm_family <- function(name) family_makers[[name]]()

# The family of a fitted model (check_model() gives every model one).
model_family <- function(model) fm_family(model$family)

gaussian_family <- function() {
  structure(list(
    family = "gaussian", link = "identity",
    linkfun = function(mu) mu, linkinv = function(eta) eta,
    loss = "squared",
    # predictions are clamped to the training targets' range by default
    clamps = TRUE,
    # cross-validation folds are drawn without regard to the response
    stratify = NULL,
    response = function(y, cases, name, rows_of) {
      check_y(y, cases, name, rows_of)
      if (is.matrix(y)) y <- as.vector(y)
      list(y = as.double(y), classes = NULL)
    },
    # validation targets: missing ones (rows left out) become 0
    valid_response = function(y, missing, rows, name, rows_of, classes = NULL) {
      if (!is.numeric(y) || length(y) != rows)
        stop_arg(name, " must be a numeric vector with one value per row of ", rows_of, " (", rows, "), not ",
                 if (is.numeric(y)) show_value(y) else type_text(y), ".")
      y <- as.double(y)
      bad <- which(!is.finite(y) & !is.na(y))
      if (length(bad))
        stop_arg("the validation targets must be finite; entry ", bad[1], " is ", show_value(y[bad[1]]), ".")
      y[missing] <- 0
      y
    },
    # a response evaluated in new data, as the fit's targets, or NULL
    new_response = function(target, model) if (is.numeric(target)) as.vector(target),
    # the score fits are tuned on, and its label; the model's training
    # scores (computed by the native fit), those of glance(), and the trace's
    # validation columns
    measure = "rmse", measure_label = "RMSE",
    scores = c("rmse", "rmse_unclamped"),
    glance_scores = "rmse",
    valid_scores = "valid_rmse",
    deviance_residuals = function(y, mu, eta, w) if (is.null(w)) y - mu else sqrt(w) * (y - mu),
    classes = NULL,
    fit_problem = gaussian_fit_problem,
    # the lines print() and summary() show of a model or its summary `x`
    score_lines = function(x, target, digits) {
      c("target range" = range_text(target, digits),
        "training RMSE" = rmse_text(x$rmse, x$rmse_unclamped, digits))
    }
  ), class = "veltrano_family")
}

binomial_family <- function() {
  structure(list(
    family = "binomial", link = "logit",
    linkfun = function(mu) log(mu / (1 - mu)), linkinv = function(eta) 1 / (1 + exp(-eta)),
    loss = "logistic",
    # how the native fit majorises the log-loss: by one quadratic surrogate
    # per sweep, which reaches the per-update bound's test log-loss in well
    # under half the time (bench/logistic.R)
    majoriser = "sweep",
    clamps = FALSE,
    # the coded classes that cross-validation deals out over the folds one by
    # one, so that every fold holds about the same share of events
    stratify = c(0, 1),
    # 0/1 targets, with `classes` the labels of 0 and 1 (a two-level factor's
    # levels, the second being the event, as for glm(); FALSE and TRUE; 0 and
    # 1). `name` and `rows_of` are the words of the messages ("`y`", "`x`").
    response = binomial_response,
    # validation targets given as labels (a factor or character vector)
    # are coded by the training `classes`, whatever the order of their levels
    valid_response = function(y, missing, rows, name, rows_of, classes = NULL) {
      if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
      labels <- if (!is.null(classes)) as.character(classes)
      if (is.factor(classes) && !is.factor(y) && !is.character(y))
        stop_arg(name, " must be labelled by the training classes ", show_labels(labels),
                 " (a factor or character vector), not ", type_text(y), ".")
      if (!is.null(labels) && (is.factor(y) || is.character(y)) && length(y) == rows) {
        code <- match(as.character(y), labels) - 1
        bad <- which(is.na(code) & !missing)
        if (length(bad))
          stop_arg(name, " has the value ", show_value(as.character(y[bad[1]])), " in row ", bad[1],
                   ", which is not one of the training classes ", show_labels(labels), ".")
        code[missing] <- 0
        return(as.double(code))
      }
      if (length(y) == rows) y[missing] <- if (is.factor(y)) levels(y)[1] else FALSE
      binomial_response(y, rows, name, rows_of)$y
    },
    new_response = function(target, model) {
      if (is.factor(target)) return(ifelse(is.na(target), NA_real_, as.double(target == levels(model$classes)[2])))
      if (is.logical(target) || is.numeric(target)) as.double(target)
    },
    measure = "logloss", measure_label = "log-loss",
    scores = c("logloss", "auc"),
    glance_scores = c("logloss", "auc"),
    valid_scores = c("valid_logloss", "valid_auc"),
    deviance_residuals = function(y, mu, eta, w) {
      deviance <- 2 * case_logloss(y, eta)
      if (!is.null(w)) deviance <- w * deviance
      sign(y - mu) * sqrt(deviance)
    },
    # the event's label where its probability exceeds 1/2
    classes = function(model, p) model$classes[1 + (p > 0.5)],
    fit_problem = binomial_fit_problem,
    score_lines = function(x, target, digits) {
      c("classes" = paste0(x$classes[1], ", ", x$classes[2], " (event)"),
        "training log-loss" = format(x$logloss, digits = digits),
        "training AUC" = format(x$auc, digits = digits))
    }
  ), class = "veltrano_family")
}

family_makers <- list(gaussian = gaussian_family, binomial = binomial_family)

show_labels <- function(labels) paste(encodeString(labels, quote = "\""), collapse = " and ")

binomial_response <- function(y, cases, name, rows_of) {
  if (is.matrix(y) && ncol(y) == 1) y <- drop(y)
  kind <- if (is.factor(y)) "factor" else if (is.logical(y)) "logical" else if (is.numeric(y) && !is.object(y)) "numeric"
  if (is.null(kind) || is.matrix(y))
    stop_arg(name, " must be a two-level factor, a logical vector or 0/1 numbers for family = \"binomial\", not ",
             if (is.matrix(y)) show_value(y) else type_text(y), ".")
  if (length(y) != cases)
    stop_arg(name, " has ", length(y), " values, but ", rows_of, " has ", cases,
             " rows: give one target per row.")
  if (kind == "factor" && nlevels(y) != 2)
    stop_arg(name, " must be a factor with two levels for family = \"binomial\" (the second is the event), ",
             "but it has ", nlevels(y), ": ", show_value(levels(y)), ".")
  if (anyNA(y)) stop_arg(name, " must not be missing; entry ", which(is.na(y))[1], " is NA.")
  if (kind == "numeric") {
    bad <- which(y != 0 & y != 1)
    if (length(bad))
      stop_arg(name, " must hold 0 or 1 for family = \"binomial\"; entry ", bad[1], " is ",
               show_value(y[bad[1]]), ".")
  }
  classes <- switch(kind, factor = factor(levels(y), levels(y)), logical = c(FALSE, TRUE), numeric = c(0, 1))
  list(y = if (kind == "factor") as.double(as.integer(y) - 1L) else as.double(y), classes = classes)
}

# Case weights: NULL (every row counts once) or one finite number of 0 or
# more per row, not all 0.
check_case_weights <- function(weights, rows, name = "`weights`", rows_of = "the data") {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || is.object(weights) || is.matrix(weights) && ncol(weights) != 1)
    stop_arg(name, " must be a numeric vector of case weights, one per row, not ", type_text(weights), ".")
  if (length(weights) != rows)
    stop_arg(name, " has ", length(weights), " values, but ", rows_of, " has ", rows,
             " rows: give one weight per row.")
  bad <- which(!is.finite(weights) | weights < 0)
  if (length(bad))
    stop_arg(name, " must be finite numbers of 0 or more; entry ", bad[1], " is ",
             show_value(weights[bad[1]]), ".")
  if (!any(weights > 0)) stop_arg(name, " are all 0: at least one row must count.")
  as.double(weights)
}

# The log-loss of each case from its linear predictor, without overflow:
# log(1 + exp(-eta)) for an event, log(1 + exp(eta)) otherwise.
case_logloss <- function(y, eta) {
  z <- ifelse(y == 1, -eta, eta)
  ifelse(z > 0, z + log1p(exp(-z)), log1p(exp(z)))
}

weighted_mean <- function(x, w) {
  if (is.null(w)) return(mean(x))
  w <- scaled_weights(w)
  sum(w * x) / sum(w)
}

# Case weights times the power of two that brings the largest into [1, 2)
# (in two steps, as 2^1074 itself overflows). A ratio of weighted sums, every
# score and every update of the fit, keeps its bits, since each sum is that
# of the weights as given times the same power of two, exactly; but no sum
# overflows (weights near 1e308) or vanishes (near 5e-324). So uniform
# weights of any size fit like weights of 1.
scaled_weights <- function(w) {
  if (is.null(w)) return(NULL)
  top <- max(w)
  if (!(top > 0) || !is.finite(top)) return(w)
  e <- -floor(log2(top))
  half <- e %/% 2
  w * 2^half * 2^(e - half)
}

# Case weights as counts of copies, for the statistics of `scale`: as given,
# unless they total less than one copy (whose spread means nothing) or more
# than a double holds; those count one copy each on average (R's mean() sums
# in extended precision, so uniform weights of any size become exactly 1).
count_weights <- function(w) {
  if (is.null(w)) return(NULL)
  total <- sum(w)
  if (is.finite(total) && total >= 1) w else w / mean(w)
}

# Residuals of the training rows: "response", the target less the mean;
# "deviance", the signed square root of each case's (weighted) deviance, as
# glm() gives them.
family_residuals <- function(family, y, mu, eta, w, type) {
  if (type == "response") y - mu else family$deviance_residuals(y, mu, eta, w)
}

# The poor-fit warning of a binomial fit (see poor_fit_problem()): linear
# predictors that are not numbers, or a training log-loss above that of the
# training share of events.
binomial_fit_problem <- function(model) {
  nan <- sum(is.na(model$linear.predictors))
  if (nan > 0)
    return(paste0("the fit broke down: ", format(nan, big.mark = ","), " of its ",
                  format(length(model$linear.predictors), big.mark = ","),
                  " linear predictors are not numbers (NaN). Try scaling the data, a smaller `init_sd` ",
                  "or a larger `lambda`."))
  rows <- if (is.null(model$validation_rows)) seq_along(model$y) else -model$validation_rows
  y <- model$y[rows]
  w <- if (is.null(model$prior.weights)) NULL else model$prior.weights[rows]
  share <- weighted_mean(y, w)
  if (share == 0 || share == 1) return(NULL)
  baseline <- -(share * log(share) + (1 - share) * log(1 - share))
  if (isTRUE(model$logloss > baseline * (1 + sqrt(.Machine$double.eps))))
    return(paste0("the fit is worse than predicting the training share of events: its training log-loss is ",
                  format(model$logloss / baseline, digits = 3), " times that of the share. ",
                  "Try a larger `lambda`, a smaller `init_sd`, or more `iter`."))
  NULL
}
