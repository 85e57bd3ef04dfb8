# What fm_cv() adds around its fits: the folds (the user's, or drawn,
# stratified by class for binomial), the search it runs when no grid is
# given, the one-standard-error choice, the fits on a future plan, the
# warnings of the fits gathered once per call, and the methods that use the
# refit.

# The fold of each row: the user's `foldid` (whole numbers 1 to K, each
# used, K at least 2), or `folds` folds drawn from R's generator. For a
# family that stratifies (its `stratify`: the binomial's classes 0 and 1)
# each class is dealt out over the folds on its own, so that every fold
# holds about the same share of events.
cv_folds <- function(rows, folds, foldid = NULL, y = NULL, family = fm_family("gaussian"), weights = NULL) {
  if (!is.null(foldid)) {
    if (!is.numeric(foldid) || length(foldid) != rows || anyNA(foldid) || any(foldid != trunc(foldid)) ||
        any(foldid < 1))
      stop_arg("`foldid` must give a whole number of 1 or more for each of the ", rows, " rows, not ",
               show_value(foldid), ".")
    k <- max(foldid)
    if (k < 2 || !all(seq_len(k) %in% foldid))
      stop_arg("`foldid` must use every fold from 1 to its largest (", k, "), and at least 2 folds.")
    return(as.integer(foldid))
  }
  # With case weights of 0, the rows that count are dealt out apart from the
  # others, so that every fold has a row to be scored on.
  counted <- if (is.null(weights)) rep(TRUE, rows) else weights > 0
  classes <- if (!is.null(family$stratify) && !is.null(y)) family$stratify else NA
  if (all(counted) && length(classes) == 1) return(sample(rep_len(seq_len(folds), rows)))
  fold_of <- integer(rows)
  start <- 0L
  for (counts in unique(c(TRUE, FALSE)[c(any(counted), any(!counted))])) {
    for (class in classes) {
      at <- which(counted == counts & (if (is.na(class)) TRUE else y == class))
      # each group continues the deal where the last one ended
      fold_of[at] <- sample(((start + seq_along(at) - 1L) %% folds) + 1L)
      start <- (start + length(at)) %% folds
    }
  }
  fold_of
}

# The grid point and sweep fm_cv() reports: the lowest mean score, or with
# choice "1se" the most penalised point (largest lambda of order 2, then of
# order 1, fewest factors, fewest sweeps) whose mean score is within one
# standard error of the lowest, as cv.glmnet's lambda.1se.
cv_choose <- function(cv, grid, family, choice) {
  measure <- family$measure
  best_row <- which.min(cv[[measure]])
  if (length(best_row) == 0) stop_arg("no fit gave a finite validation ", family$measure_label, ".")
  if (choice == "min") return(best_row)
  limit <- cv[[measure]][best_row] + cv$se[best_row]
  near <- which(!is.na(cv[[measure]]) & cv[[measure]] <= limit)
  lambdas <- t(vapply(grid, function(g) lambda_per_order(g$lambda, 3)[1:3], numeric(3)))
  size <- vapply(grid, function(g) sum(g$factors), 0)
  point <- cv$point[near]
  near[order(-lambdas[point, 2], -lambdas[point, 1], size[point], cv$sweep[near])][1]
}

# Whether the fits go to a future plan the user has set (anything but the
# sequential one); future is only suggested.
future_plan_set <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# fit(position) for every position on the workers of the user's future plan,
# in order; tick(done, result) after each. Every fit sets its own seed.
run_fits_future <- function(positions, fit, tick) {
  futures <- vector("list", length(positions))
  results <- vector("list", length(positions))
  collected <- 0L
  collect <- function(upto, wait) {
    while (collected < upto && (wait || future::resolved(futures[[collected + 1L]]))) {
      collected <<- collected + 1L
      results[[collected]] <<- future::value(futures[[collected]])
      futures[collected] <<- list(NULL)
      tick(collected, results[[collected]])
    }
  }
  for (p in seq_along(positions)) {
    position <- positions[p]
    futures[[p]] <- future::future(fit(position), seed = TRUE, packages = "Veltrano",
                                   globals = list(fit = fit, position = position))
    collect(p - 1L, FALSE)
  }
  collect(length(positions), TRUE)
  results
}

# The value of expr with its warnings caught: list(value, warnings). The
# overfitting warning of a fold is dropped: the cross-validation compares
# the validation scores itself.
with_warnings_caught <- function(expr) {
  caught <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    if (!inherits(w, "veltrano_overfit_warning")) caught <<- c(caught, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = caught)
}

# One warning per kind of message of the fits (messages that differ only in
# their figures are one kind), saying how many fits gave it and showing the
# first.
warn_fits_once <- function(messages, fits) {
  if (length(messages) == 0) return(invisible())
  kind <- gsub("[0-9]+([.][0-9]+)?", "#", messages)
  for (k in unique(kind)) {
    same <- kind == k
    figures <- if (length(unique(messages[same])) > 1) " (the first)" else ""
    warning(sum(same), " of the ", fits, " cross-validation fits warned", figures, ": ", messages[same][1],
            call. = FALSE)
  }
}

#' Predict, coefficients and tidy summaries of a cross-validation's refit
#'
#' The refit (`$fit`, fitted on all the data with the chosen settings) used
#' as [predict()][predict.veltrano_fm], [coef()][coef.veltrano_fm] and
#' [tidy()][tidy.veltrano_fm] use a model.
#'
#' @param object,x A result of [fm_cv()] with a refit.
#' @param ... Passed on to the method for the refit (`newdata`, `type`,
#'   `truncate`, `threads` for `predict()`).
#' @return What the method gives for the refit.
#' @name veltrano_cv-refit
NULL

cv_refit <- function(object) {
  if (is.null(object$fit))
    stop_arg("the cross-validation has no refit: run fm_cv() with `refit = TRUE`.")
  object$fit
}

#' @rdname veltrano_cv-refit
#' @method predict veltrano_cv
#' @export
predict.veltrano_cv <- function(object, ...) stats::predict(cv_refit(object), ...)

#' @rdname veltrano_cv-refit
#' @method coef veltrano_cv
#' @export
coef.veltrano_cv <- function(object, ...) stats::coef(cv_refit(object), ...)

#' @rdname veltrano_cv-refit
#' @method tidy veltrano_cv
#' @export
tidy.veltrano_cv <- function(x, ...) tidy(cv_refit(x), ...)

# The search of fm_cv() without a grid, from the defaults of the family and
# the penalty form `form` (a form's lambda is lambda_of(form): the default
# scaled for wide data as fm_train() scales it), in steps that each fit
# every fold of their points. At the defaults' order-2 factor count times
# `path_factors` (the paths cost a fraction of a default fit's time): a path
# of the lambda of orders 2 and 3 (the default times each of `path`), run on
# by factors of `step` (at most `steps` times) past its heavier end while
# that end scores best by more than `flat` (relatively), or past its lighter
# end while that end scores within `flat` of the best: data which want
# penalties far from the defaults' reach them, and order-2 weights that the
# penalty holds at zero (whose scores then hardly differ with lambda) are
# freed by lighter ones. Then a path of the order-1 lambda at the best of
# the first, run on past an end that scores best by more than `flat`. Then
# the defaults' order-2 factor count times each of `factors` at the best
# point so far; then, with `other_forms` (no penalty given by the user), the
# defaults of the other penalty forms. Where a path runs only steers the
# search: the choice is the lowest mean score of all points. Every point is
# scored at every sweep up to the search's iter by one fit per fold.
# evaluate(points) gives the fold scores of the points (R/cv.R).
cv_search_plan <- list(path = 2^(-1:1), step = 4, steps = 4, flat = 1e-3, path_factors = 0.5, factors = c(1, 2))

cv_search_iter <- function(defaults) as.integer(ceiling(1.25 * defaults$iter))

cv_search <- function(family, form, evaluate, other_forms = TRUE, plan = cv_search_plan,
                      lambda_of = function(form) family_defaults(family, form)$lambda) {
  grid <- list()
  scores <- NULL
  auc <- NULL
  keys <- character(0)
  add <- function(points) {
    points <- points[!vapply(points, point_key, "") %in% keys]
    points <- points[!duplicated(vapply(points, point_key, ""))]
    if (length(points) == 0) return(invisible())
    found <- evaluate(points)
    grid <<- c(grid, points)
    keys <<- c(keys, vapply(points, point_key, ""))
    scores <<- bind_points(scores, found$scores)
    if (!is.null(found$auc)) auc <<- bind_points(auc, found$auc)
  }
  point_means <- function() {
    means <- apply(scores, c(1, 3), mean)
    means[!is.finite(means)] <- Inf
    apply(means, 1, min)
  }
  best_point <- function() which.min(point_means())
  # The lambda of `orders` times each multiplier, from `lambda`, run on past
  # an end as the comment above says (past the lighter one when nearly tied
  # only with `ties`); the best lambda of the path.
  lambda_path <- function(penalty, factors, lambda, orders, ties) {
    point_at <- function(m) {
      l <- lambda_per_order(lambda, 3)
      l[orders] <- l[orders] * m
      list(factors = factors, lambda = l, penalty = penalty)
    }
    multipliers <- plan$path
    add(lapply(multipliers, point_at))
    path_scores <- function() point_means()[match(vapply(multipliers, function(m) point_key(point_at(m)), ""), keys)]
    beats <- function(scored, end) scored[end] < min(scored[-end]) * (1 - plan$flat)
    for (i in seq_len(plan$steps)) {
      scored <- path_scores()
      lightest <- which.min(multipliers)
      heaviest <- which.max(multipliers)
      further <- if (if (ties) scored[lightest] <= min(scored) * (1 + plan$flat) else beats(scored, lightest))
        multipliers[lightest] / plan$step else if (beats(scored, heaviest)) multipliers[heaviest] * plan$step
      if (is.null(further)) break
      multipliers <- c(multipliers, further)
      add(list(point_at(further)))
    }
    point_at(multipliers[which.min(path_scores())])$lambda
  }
  defaults <- family_defaults(family, form)
  # the points name their form only when the search picks it (else the
  # user's `penalty` goes to every fit)
  tag <- if (other_forms) form
  scaled_factors <- function(f) {
    factors <- defaults$factors
    factors[2] <- max(1, round(factors[2] * f))
    factors
  }
  on_path <- scaled_factors(plan$path_factors)
  lambda_path(tag, on_path, lambda_path(tag, on_path, lambda_of(form), 2:3, TRUE), 1, FALSE)
  at <- grid[[best_point()]]
  add(lapply(plan$factors, function(f) list(factors = scaled_factors(f), lambda = at$lambda, penalty = tag)))
  if (other_forms) {
    add(lapply(setdiff(penalty_forms, form), function(other) {
      d <- family_defaults(family, other)
      list(factors = d$factors, lambda = lambda_of(other), penalty = other)
    }))
  }
  list(grid = grid, scores = scores, auc = auc)
}

point_key <- function(point) {
  paste(c(point$penalty, "|", format(point$factors), "|", format(signif(point$lambda, 12))), collapse = " ")
}

# Arrays point x fold x sweep stacked along the points.
bind_points <- function(a, b) {
  if (is.null(a)) return(b)
  d <- dim(a)
  out <- array(NA_real_, c(d[1] + dim(b)[1], d[2], d[3]))
  out[seq_len(d[1]), , ] <- a
  out[d[1] + seq_len(dim(b)[1]), , ] <- b
  out
}
