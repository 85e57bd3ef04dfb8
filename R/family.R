# Families: what a fit's loss means in R. A family has its name ("gaussian"
# or "binomial", as glm() names them), the native loss it fits, its response
# check and coding, the inverse link from the linear predictor to the mean,
# the scores of held-out data and the deviance residuals. Fitting,
# prediction, the trace and cross-validation all read them here.

families <- c(gaussian = "squared", binomial = "logistic")

# `family` as its name: one of the names, or a stats family object with its
# canonical link (gaussian(), binomial()).
check_family <- function(family) {
  if (inherits(family, "family")) {
    link <- c(gaussian = "identity", binomial = "logit")
    if (!family$family %in% names(link) || !identical(family$link, link[[family$family]]))
      stop_arg("`family` must be \"gaussian\" or \"binomial\" (identity and logit links), not the ",
               family$family, " family with the ", family$link, " link.")
    return(family$family)
  }
  if (is.character(family) && identical(family, names(families))) return("gaussian")
  if (!is.character(family) || length(family) != 1 || is.na(family) || !family %in% names(families))
    stop_arg("`family` must be \"gaussian\" or \"binomial\", not ", show_value(family), ".")
  family
}

# The family of a fitted model; models of earlier releases are gaussian.
model_family <- function(model) if (is.null(model$family)) "gaussian" else model$family

native_loss <- function(family) families[[family]]

# The response as the fit's targets: `y` numeric for gaussian; for binomial,
# 0/1 with `classes` the labels of 0 and 1 (a two-level factor's levels, the
# second being the event, as for glm(); FALSE and TRUE; 0 and 1). `name` and
# `rows_of` are the words of the messages, e.g. "`y`" and "`x`".
family_response <- function(family, y, cases, name, rows_of) {
  if (family == "gaussian") {
    check_y(y, cases, name, rows_of)
    if (is.matrix(y)) y <- as.vector(y)
    return(list(y = as.double(y), classes = NULL))
  }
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

# The mean (the prediction on the response scale) from the linear predictor.
family_mean <- function(family, eta) {
  if (family == "binomial") 1 / (1 + exp(-eta)) else eta
}

# The log-loss of each case from its linear predictor, without overflow:
# log(1 + exp(-eta)) for an event, log(1 + exp(eta)) otherwise.
case_logloss <- function(y, eta) {
  z <- ifelse(y == 1, -eta, eta)
  ifelse(z > 0, z + log1p(exp(-z)), log1p(exp(z)))
}

weighted_mean <- function(x, w) if (is.null(w)) mean(x) else sum(w * x) / sum(w)

# The area under the ROC curve of `score` for the 0/1 targets `y`, each case
# counted with its weight, ties counted one half: the weighted share of
# (event, non-event) pairs the score orders correctly. NA without both kinds.
weighted_auc <- function(y, score, w = NULL) {
  if (is.null(w)) w <- rep(1, length(y))
  keep <- w > 0 & !is.na(score)
  y <- y[keep]
  score <- score[keep]
  w <- w[keep]
  events <- sum(w[y == 1])
  others <- sum(w[y == 0])
  if (events == 0 || others == 0) return(NA_real_)
  group <- match(score, sort(unique(score)))
  pos <- tabulate_weights(group[y == 1], w[y == 1], max(group))
  neg <- tabulate_weights(group[y == 0], w[y == 0], max(group))
  below <- cumsum(neg) - neg
  sum(pos * (below + neg / 2)) / (events * others)
}

tabulate_weights <- function(group, w, groups) {
  sums <- numeric(groups)
  if (length(group)) {
    s <- rowsum(w, group)
    sums[as.integer(rownames(s))] <- s[, 1]
  }
  sums
}

# The scores of predictions `eta` (linear predictors) of targets `y`, with
# case weights `w` (NULL: all 1): RMSE for gaussian (of `eta` as given, so
# clamped predictions give the clamped RMSE), log-loss and AUC for binomial.
family_scores <- function(family, y, eta, w = NULL) {
  if (family == "gaussian") return(list(rmse = sqrt(weighted_mean((y - eta)^2, w))))
  list(logloss = weighted_mean(case_logloss(y, eta), w), auc = weighted_auc(y, eta, w))
}

# The name of the score a family's fits are tuned on, and its label.
family_measure <- function(family) if (family == "gaussian") "rmse" else "logloss"
measure_label <- function(measure) c(rmse = "RMSE", logloss = "log-loss")[[measure]]

# Residuals of the training rows: "response", the target less the mean;
# "deviance", the signed square root of each case's (weighted) deviance, as
# glm() gives them.
family_residuals <- function(family, y, mu, eta, w, type) {
  response <- y - mu
  if (type == "response") return(response)
  if (family == "gaussian") return(if (is.null(w)) response else sqrt(w) * response)
  deviance <- 2 * case_logloss(y, eta)
  if (!is.null(w)) deviance <- w * deviance
  sign(response) * sqrt(deviance)
}

# Predictions of class: the event's label where its probability exceeds 1/2.
family_classes <- function(model, p) {
  classes <- model$classes
  out <- classes[1 + (p > 0.5)]
  out
}

# The penalty form a family's fits take when `penalty` is left out.
default_penalty <- function(family) "sqrt"

# The defaults of fm_train() and fm_cv() per family and penalty form, chosen
# on the suite of bench/suite.R (see ?fm_train, section Defaults): per family
# and form, the candidate with the lowest mean over the suite's sets of (test
# loss / the best test loss of any candidate on that set) among those at
# least as good on MovieLens as the earlier defaults; the binomial "entry"
# keeps the earlier defaults (no candidate of the suite reached them). Order
# 3 was not in the suite: its lambda is that of order 2 ("entry": the earlier
# 0.05). An argument left out takes its family's and form's value.
defaults_table <- list(
  gaussian = list(
    entry = list(factors = c(1, 64), lambda = c(0.05, 0.1, 0.05), iter = 46, init_sd = 0.03),
    sqrt = list(factors = c(1, 64), lambda = c(0.2, 0.2, 0.2), iter = 20, init_sd = 0.03),
    weight = list(factors = c(1, 16), lambda = c(0.2, 0.8, 0.8), iter = 50, init_sd = 0.03)),
  binomial = list(
    entry = list(factors = c(1, 32), lambda = c(0.05, 0.08, 0.05), iter = 20, init_sd = 0.1),
    sqrt = list(factors = c(1, 16), lambda = c(0.05, 0.8, 0.8), iter = 25, init_sd = 0.03),
    weight = list(factors = c(1, 64), lambda = c(0.05, 3.2, 3.2), iter = 15, init_sd = 0.1)))

family_defaults <- function(family, penalty = default_penalty(family)) defaults_table[[family]][[penalty]]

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
