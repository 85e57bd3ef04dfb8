#' Cross-validate factors, lambda and iter
#'
#' Splits the rows into `folds` folds and, for every point of the grid of
#' `factors` and `lambda`, fits one model per fold on the other folds with
#' the held-out fold as its validation data. Each fit records the validation
#' score after every sweep (see the `validation` argument of [fm_train()]):
#' the RMSE for `family = "gaussian"`, the log-loss (and the AUC) for
#' `"binomial"`, weighted by the case weights when there are any. One fit of
#' `iter` sweeps so scores every number of sweeps from 1 to `iter` without
#' refits. The best grid point and number of sweeps are those of the lowest
#' mean score over the folds, and the model is refitted with them on all the
#' data.
#'
#' @section Reproducibility:
#' The folds and one seed per fit are drawn from `seed`; every fit sets its
#' own seed before it starts, so the results are identical whatever the
#' number of `workers`. R's random-number state is left as it was after
#' `seed` was drawn.
#'
#' @param x A formula `target ~ predictors` (with `data`) or a data matrix of
#'   any kind [fm_train()] accepts (with `y`).
#' @param y For a matrix `x`: the targets, one per row. For a formula `x`,
#'   the data frame may come here, as the second argument
#'   (`fm_cv(medv ~ ., Boston)`), as for [fm_train()].
#' @param data For a formula `x`: the data frame.
#' @param ... Further arguments of [fm_train()] used by every fit: `ids`,
#'   `init_sd`, `intercept`, `penalty`, `na.action`, and for a formula
#'   `extra` (one row per row of `data`: each fit and each held-out fold
#'   gets its rows). `validation`,
#'   `patience`, `start`, `subset` and `model` are refused.
#' @param family `"gaussian"` (the default) or `"binomial"`, in any form
#'   [fm_train()] takes (`binomial`, `binomial()`).
#' @param weights Case weights, one per row, as for [fm_train()] (for a
#'   formula, evaluated in `data` first); `NULL` (the default) for none. Each
#'   fit is weighted by its training rows' weights and scored by the
#'   weighted score of its held-out rows.
#' @param factors The grid's factor counts: one vector as [fm_train()] takes
#'   it, or a list of them. `NULL` (the default): the family's default of
#'   [fm_train()], `c(1, 32)`.
#' @param lambda The grid's penalties: one vector (a value for every order,
#'   or one per order) or a list of them. `NULL` (the default): the family's
#'   default, `c(0.1, 0.15, 0.05)` for gaussian.
#' @param iter The largest number of sweeps scored: a whole number of 1 or
#'   more. `NULL` (the default): the family's default, `20`.
#' @param folds The number of folds: a whole number from 2 to the number of
#'   rows. Default `5`.
#' @param seed The seed of the folds and of the fits: a whole number, or
#'   `NULL` (the default) to draw one from R's generator, so that
#'   [set.seed()] fixes the result.
#' @param workers The number of fits run at once: a whole number of 1 or
#'   more, at most the number of cores. Default `1`. More than one uses
#'   forked processes ([parallel::mclapply()]) where R offers them and a
#'   socket cluster otherwise.
#' @param threads The threads of each fit: `NULL` (the default) for as many
#'   as leave `threads` times `workers` within the cores (at most the default
#'   of [fm_train()]), or a whole number whose product with `workers` is at
#'   most the number of cores. Results do not depend on it.
#' @param progress Whether a progress bar over the fits is shown: `TRUE`,
#'   `FALSE`, or `NULL` (the default) for interactive sessions only (never
#'   under `R CMD check`).
#' @param refit Whether the best settings are refitted on all the data:
#'   `TRUE` (the default) or `FALSE`.
#' @return An object of class `veltrano_cv`: a list with `cv`, a data frame
#'   with one row per grid point and sweep (`point`, `factors`, `lambda` as
#'   text, `sweep`, `rmse` the mean validation RMSE over the folds, `se` its
#'   standard error, `sd` / sqrt(folds); for binomial `logloss` in place of
#'   `rmse`, and `auc`, the mean validation AUC); `grid`, the grid points (a
#'   list of `factors` and `lambda`); `folds`, the fold of each row;
#'   `fold_rmse` (binomial: `fold_logloss`), an array point x fold x sweep of
#'   the validation scores; `best`, a list (`point`, `factors`, `lambda`,
#'   `iter`, `rmse` or `logloss` and `auc`, `se`); `fit`, the refit (or
#'   `NULL`); `family`, `seed` and the `call`. Use [print()][print.veltrano_cv]
#'   and [plot()][plot.veltrano_cv] on it.
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(600, 1, 0.3), 150, 4)
#' y <- drop(x %*% c(1, -1, 2, 0)) + rnorm(150, sd = 0.3)
#' cv <- fm_cv(x, y, factors = c(1, 2), lambda = list(0.01, 0.1, 1), iter = 10,
#'             folds = 3, seed = 1)
#' cv
#' cv$best
#' plot(cv)
#' @export
fm_cv <- function(x, y = NULL, data = NULL, ..., family = c("gaussian", "binomial"), weights = NULL,
                  factors = NULL, lambda = NULL, iter = NULL, folds = 5, seed = NULL, workers = 1,
                  threads = NULL, progress = NULL, refit = TRUE) {
  refused <- intersect(dots_names(...), c("validation", "patience", "start", "subset", "model"))
  if (length(refused))
    stop_arg("fm_cv() sets `", refused[1], "` itself or does not support it: leave it out.")
  # fm_cv(y ~ ., df): the data frame as the second argument, as fm_train() takes it
  if (inherits(x, "formula") && is.null(data) && is.data.frame(y)) {
    data <- y
    y <- NULL
  }
  family <- as_family(family)
  measure <- family$measure
  defaults <- family_defaults(family)
  if (is.null(factors)) factors <- defaults$factors
  if (is.null(lambda)) lambda <- defaults$lambda
  if (is.null(iter)) iter <- defaults$iter
  grid <- cv_grid(factors, lambda)
  check_count(iter, "iter")
  if (iter < 1) stop_arg("`iter` must be 1 or more for cross-validation, not ", show_value(iter), ".")
  check_count(workers, "workers")
  if (workers < 1 || workers > max(1, parallel::detectCores(), na.rm = TRUE))
    stop_arg("`workers` must be from 1 to the number of cores (", parallel::detectCores(), "), not ",
             show_value(workers), ".")
  threads <- cv_threads(threads, workers)
  if (!is.null(progress)) check_flag(progress, "progress")
  check_flag(refit, "refit")
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) || seed != trunc(seed)))
    stop_arg("`seed` must be a single whole number or NULL, not ", show_value(seed), ".")
  if (inherits(x, "formula") && is.data.frame(data)) weights <- eval(substitute(weights), data, parent.frame())
  source <- cv_source(x, y, data, family, weights)
  rows <- source$rows
  check_count(folds, "folds")
  if (folds < 2 || folds > rows)
    stop_arg("`folds` must be from 2 to the number of rows (", rows, "), not ", show_value(folds), ".")

  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1)
  kind <- RNGkind()
  state <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(state)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", state, globalenv()))
  set.seed(seed)
  fold_of <- sample(rep_len(seq_len(folds), rows))
  seeds <- sample.int(.Machine$integer.max, length(grid) * folds + 1)

  one_fit <- function(position) {
    point <- (position - 1) %/% folds + 1
    fold <- (position - 1) %% folds + 1
    set.seed(seeds[position], kind = kind[1], normal.kind = kind[2], sample.kind = kind[3])
    held <- fold_of == fold
    fit <- source$fit(!held, held, grid[[point]]$factors, grid[[point]]$lambda, iter, ..., threads = threads)
    score <- fit$trace[[paste0("valid_", measure)]]
    length(score) <- iter
    auc <- fit$trace$valid_auc
    if (!is.null(auc)) length(auc) <- iter
    c(score, auc)
  }
  positions <- seq_len(length(grid) * folds)
  show <- if (is.null(progress)) progress_default() else progress
  scores <- run_fits(positions, one_fit, workers, show)
  per_fold <- function(k) aperm(array(unlist(lapply(scores, function(s) s[(k - 1) * iter + seq_len(iter)])),
                                      c(iter, folds, length(grid))), c(3, 2, 1))
  fold_scores <- per_fold(1)
  fold_auc <- if ("valid_auc" %in% family$valid_scores) per_fold(2)
  as_text <- function(v) paste(vapply(v, format, ""), collapse = ", ")
  labels <- vapply(grid, function(g) as_text(g$factors), "")
  lambdas <- vapply(grid, function(g) as_text(g$lambda), "")
  cv <- do.call(rbind, lapply(seq_along(grid), function(g) {
    values <- matrix(fold_scores[g, , ], folds, iter)
    part <- data.frame(point = g, factors = labels[g], lambda = lambdas[g], sweep = seq_len(iter),
                       score = colMeans(values), se = apply(values, 2, stats::sd) / sqrt(folds))
    names(part)[5] <- measure
    if (!is.null(fold_auc)) part$auc <- colMeans(matrix(fold_auc[g, , ], folds, iter))
    part
  }))
  best_row <- which.min(cv[[measure]])
  if (length(best_row) == 0) stop_arg("no fit gave a finite validation ", family$measure_label, ".")
  b <- cv[best_row, ]
  best <- list(point = b$point, factors = grid[[b$point]]$factors, lambda = grid[[b$point]]$lambda,
               iter = b$sweep)
  best[[measure]] <- b[[measure]]
  best$se <- b$se
  if (!is.null(fold_auc)) best$auc <- b$auc
  fit <- NULL
  if (refit) {
    set.seed(seeds[length(seeds)], kind = kind[1], normal.kind = kind[2], sample.kind = kind[3])
    fit <- source$fit(rep(TRUE, rows), NULL, best$factors, best$lambda, best$iter, ...)
    fit$call <- refit_call(match.call(), best, inherits(x, "formula"))
  }
  result <- list(cv = cv, grid = grid, folds = fold_of, fold_scores = fold_scores, best = best, fit = fit,
                 family = family$family, seed = seed, call = match.call())
  names(result)[4] <- paste0("fold_", measure)
  structure(result, class = "veltrano_cv")
}

# The refit's call as a user would write it: fm_cv()'s data and other
# arguments with the best settings, the data unnamed (fm_train()'s methods
# name them `x` and `formula`) and a formula's data frame as `data`.
refit_call <- function(call, best, formula) {
  call[[1]] <- as.name("fm_train")
  given <- names(call)
  if (formula && "y" %in% given) given[given == "y"] <- "data"
  given[given == "x"] <- ""
  names(call) <- given
  call[c("folds", "seed", "workers", "threads", "progress", "refit")] <- NULL
  call$factors <- best$factors
  call$lambda <- best$lambda
  call$iter <- best$iter
  call
}

# The grid: every combination of the given factors and lambda values, factors
# varying slowest. A vector is one value; a list holds several.
cv_grid <- function(factors, lambda) {
  factors <- if (is.list(factors)) factors else list(factors)
  lambda <- if (is.list(lambda)) lambda else list(lambda)
  if (length(factors) == 0 || length(lambda) == 0)
    stop_arg("`factors` and `lambda` must each give at least one grid value.")
  grid <- list()
  for (f in factors) {
    check_factors(f)
    for (l in lambda) {
      check_lambda(l, f)
      grid[[length(grid) + 1]] <- list(factors = f, lambda = l)
    }
  }
  grid
}

# The data of a cross-validation and how one fit is made from them: `train`
# and `held` are logical vectors over the rows (`held` NULL for the refit).
# The weights (NULL, or one per row) and the family go to every fit; the
# formula fits get their weights as values, through do.call(), so that they
# are not looked up again in the data.
cv_source <- function(x, y, data, family, weights) {
  if (inherits(x, "formula")) {
    if (is.null(data)) stop_arg("`data` is missing: give the data frame that the formula refers to.")
    check_data_frame(data, "data")
    weights <- check_case_weights(weights, nrow(data), "`weights`", "`data`")
    formula <- x
    # `extra` (an argument of fm_train() in `...`): each fit gets its rows
    fit <- function(train, held, factors, lambda, iter, ..., extra = NULL) {
      extra <- extra_matrix(extra, nrow(data))
      validation <- if (!is.null(held)) {
        if (is.null(weights) && is.null(extra)) data_rows(data, which(held)) else
          list(data = data_rows(data, which(held)), weights = weights[held],
               extra = if (!is.null(extra)) extra[held, , drop = FALSE])
      }
      do.call(fm_train, list(formula, data = data_rows(data, which(train)), ..., family = family$family,
                             weights = weights[train], factors = factors, lambda = lambda, iter = iter,
                             extra = if (!is.null(extra)) extra[train, , drop = FALSE],
                             validation = validation, progress = FALSE))
    }
    return(list(rows = nrow(data), fit = fit))
  }
  if (is.data.frame(x))
    stop_arg("for a data frame, give a formula and `data`, e.g. fm_cv(y ~ ., data = df).")
  entries <- data_matrix(x, "x")
  family$response(y, nrow(entries), "`y`", "`x`")
  weights <- check_case_weights(weights, nrow(entries), "`weights`", "`x`")
  fit <- function(train, held, factors, lambda, iter, ..., extra = NULL) {
    if (!is.null(extra))
      stop_arg("`extra` is for a formula fit: for a matrix `x`, give every column in `x`.")
    fm_train(entries[train, , drop = FALSE], y[train], ..., family = family$family, weights = weights[train],
             factors = factors, lambda = lambda, iter = iter,
             validation = if (!is.null(held)) list(x = entries[held, , drop = FALSE], y = y[held],
                                                   weights = weights[held]),
             progress = FALSE)
  }
  list(rows = nrow(entries), fit = fit)
}

# The threads of each fit of a cross-validation: threads times workers stays
# within the cores.
cv_threads <- function(threads, workers) {
  cores <- max(1, parallel::detectCores(), na.rm = TRUE)
  if (is.null(threads)) return(max(1L, min(as.integer(default_threads()), cores %/% workers)))
  check_threads(threads)
  if (threads * workers > cores)
    stop_arg("`threads` x `workers` must be at most the number of cores (", cores, "), not ", threads, " x ",
             workers, ".")
  threads
}

# fit(position) for every position, `workers` at a time, with a progress
# bar over the fits. Each fit sets its own seed, so the order in which the
# workers run them does not matter.
run_fits <- function(positions, fit, workers, progress) {
  if (progress) id <- cli::cli_progress_bar("Cross-validating", total = length(positions))
  tick <- function(done) if (progress) cli::cli_progress_update(set = done, id = id)
  if (workers == 1) {
    results <- vector("list", length(positions))
    for (p in seq_along(positions)) {
      results[[p]] <- fit(positions[p])
      tick(p)
    }
    return(results)
  }
  if (.Platform$OS.type == "windows") {
    cluster <- parallel::makePSOCKcluster(workers)
    on.exit(parallel::stopCluster(cluster))
    parallel::clusterCall(cluster, function() requireNamespace("Veltrano", quietly = TRUE))
    return(parallel::parLapply(cluster, positions, fit))
  }
  results <- list()
  for (batch in split(positions, ceiling(seq_along(positions) / workers))) {
    part <- parallel::mclapply(batch, fit, mc.cores = workers, mc.preschedule = FALSE)
    failed <- vapply(part, inherits, TRUE, "try-error")
    if (any(failed)) stop(attr(part[[which(failed)[1]]], "condition"))
    results <- c(results, part)
    tick(length(results))
  }
  results
}

#' Print and plot a cross-validation
#'
#' `print()` shows each grid point at its best number of sweeps and the best
#' settings. `plot()` draws the mean validation RMSE with error bars of one
#' standard error, against the sweeps (one line per grid point) or, at each
#' point's best sweep, against the `lambda` of one order.
#'
#' @param x A result of [fm_cv()].
#' @param type `"sweeps"` (the default) or `"lambda"`.
#' @param order For `type = "lambda"`: the order whose lambda is the x axis,
#'   1 to 3; default 2. Grid points that differ otherwise are drawn as
#'   separate lines.
#' @param digits Significant digits shown; default `getOption("digits") - 3`.
#' @param ... Further graphical parameters passed to [plot()]; not used by
#'   `print()`.
#' @return `x`, invisibly.
#' @name veltrano_cv-methods
NULL

#' @rdname veltrano_cv-methods
#' @method print veltrano_cv
#' @export
print.veltrano_cv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Cross-validation of a factorization machine\n\n")
  print_call(x$call)
  cv <- x$cv
  m <- fm_family(x$family)$measure
  label <- fm_family(x$family)$measure_label
  at_best <- do.call(rbind, lapply(split(cv, cv$point), function(p) p[which.min(p[[m]]), ]))
  shown <- data.frame(factors = at_best$factors, lambda = at_best$lambda, iter = at_best$sweep,
                      score = format(at_best[[m]], digits = digits), se = format(at_best$se, digits = digits),
                      best = ifelse(at_best$point == x$best$point, "*", ""))
  names(shown)[4] <- m
  if (!is.null(at_best$auc)) shown$auc <- format(at_best$auc, digits = digits)
  cat(length(unique(x$folds)), " folds, ", length(x$grid), " grid points, sweeps 1 to ", max(cv$sweep),
      "; each point at its best number of sweeps:\n\n", sep = "")
  print(shown, row.names = FALSE)
  cat("\nBest: factors ", paste(x$best$factors, collapse = ", "), ", lambda ",
      paste(x$best$lambda, collapse = ", "), ", iter ", x$best$iter, "; CV ", label, " ",
      format(x$best[[m]], digits = digits), " (se ", format(x$best$se, digits = digits), ")",
      if (!is.null(x$fit)) "; refitted on all the data as `$fit`", "\n", sep = "")
  invisible(x)
}
