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
#' mean score over the folds (or, with `choice = "1se"`, the most penalised
#' within one standard error of it), and the model is refitted with them on
#' all the data.
#'
#' @section The search without a grid:
#' With neither `factors` nor `lambda` given, `fm_cv()` searches the
#' settings that matter, starting from the defaults of the family and the
#' penalty form (see section Defaults of [fm_train()]; on data with more
#' variables than cases their `lambda` is scaled up as [fm_train()] scales
#' it), every point scored at every number of sweeps up to `iter` (default
#' 1.25 times the default `iter`). At half the default order-2 factor count
#' (so that the paths cost a fraction of the defaults' fits): first a path
#' of the `lambda` of orders 2 and 3, the default times 1/2, 1 and 2, run on
#' by factors of 4 (at most 4 times) past its heavier end while that end
#' scores best by more than 0.1%, or past its lighter end while that end
#' scores within 0.1% of the best, so that data which want a penalty far
#' heavier or lighter than the defaults' reach it (and order-2 weights that
#' a penalty holds at zero, whose scores then hardly differ with it, are
#' freed); then a path of the order-1 `lambda` alike at the best of the
#' first (run on past an end that scores best by more than 0.1%). Then the
#' default order-2 factor count and twice it at the best point so far; then,
#' unless `penalty` is given, the defaults of the two other penalty forms: 9
#' points or more, each fitted once per fold. The choice is the point and
#' sweep of the lowest mean score of all. The points of the search share
#' one seed per fold, so that they differ by their settings alone.
#' `cv$grid` lists them in the order fitted, `cv$cv$penalty` and
#' `cv$best$penalty` name their forms. On MovieLens and the other data sets
#' of the package's suite the search costs about 30 to 120 times one fit
#' with the earlier defaults (`bench/targets.R`).
#'
#' @section Reproducibility:
#' The folds and the seeds of the fits are drawn from `seed`; every fit sets
#' its own seed before it starts, so the results are identical whatever the
#' number of `workers` and `threads`, and on any future plan. R's
#' random-number state is left as it was after `seed` was drawn.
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
#'   it, or a list of them. `NULL` (the default) with `lambda` `NULL`:
#'   searched (section The search without a grid); `NULL` alone: the default
#'   of the family and penalty form (its `lambda` scaled for the data as
#'   [fm_train()] scales it).
#' @param lambda The grid's penalties: one vector (a value for every order,
#'   or one per order) or a list of them. `NULL` (the default): as `factors`.
#' @param iter The largest number of sweeps scored: a whole number of 1 or
#'   more. `NULL` (the default): the family's and form's `iter` for a grid,
#'   1.25 times it (rounded up) for the search.
#' @param folds The number of folds: a whole number from 2 to the number of
#'   rows (with `weights`, of rows with a weight above 0, which are dealt out
#'   to the folds apart from those of weight 0, so that every fold is
#'   scored). Default `5`.
#' @param seed The seed of the folds and of the fits: a whole number that
#'   [set.seed()] takes (at most 2147483647 in size), or
#'   `NULL` (the default) to draw one from R's generator, so that
#'   [set.seed()] fixes the result.
#' @param workers The number of fits run at once when no future plan is
#'   set: a whole number of 1 or more, at most the number of cores. Default
#'   `1`. More than one uses forked processes ([parallel::mclapply()]) where
#'   R offers them and a socket cluster otherwise. With a plan of the future
#'   package set (`future::plan(future::multisession, workers = 4)`, or a
#'   cluster), the fits run on its workers instead.
#' @param threads The threads of each fit: `NULL` (the default) for as many
#'   as leave `threads` times `workers` within the cores (at most the default
#'   of [fm_train()]), or a whole number whose product with `workers` is at
#'   most the number of cores. Results do not depend on it.
#' @param progress Whether a progress bar over the fits (the fits done and
#'   the best mean score of the points fitted so far) is shown: `TRUE`,
#'   `FALSE`, or `NULL` (the default) for interactive sessions only (never
#'   under `R CMD check`).
#' @param refit Whether the best settings are refitted on all the data:
#'   `TRUE` (the default) or `FALSE`. [predict()][predict.veltrano_cv],
#'   `coef()` and `tidy()` on the result use the refit.
#' @param foldid The fold of each row, as [glmnet::cv.glmnet()] takes it:
#'   whole numbers from 1 to the number of folds, each used; `NULL` (the
#'   default) to draw `folds` folds from `seed`, for `family = "binomial"`
#'   class by class, so that every fold holds about the same share of
#'   events. `folds` is then ignored.
#' @param choice `"min"` (the default): the point and number of sweeps of the
#'   lowest mean score; `"1se"`: of those whose mean score is within one
#'   standard error of the lowest, the one with the largest lambda of order 2
#'   (then of order 1), the fewest factors and the fewest sweeps.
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
                  threads = NULL, progress = NULL, refit = TRUE, foldid = NULL, choice = c("min", "1se")) {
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
  penalty <- list(...)$penalty
  if (!is.null(penalty)) penalty <- check_penalty(penalty)
  defaults <- family_defaults(family, penalty)
  # With neither factors nor lambda given, the defaults are searched.
  search <- is.null(factors) && is.null(lambda)
  default_lambda <- is.null(lambda)
  if (is.null(factors)) factors <- defaults$factors
  if (is.null(lambda)) lambda <- defaults$lambda
  if (is.null(iter)) iter <- if (search) cv_search_iter(defaults) else defaults$iter
  grid <- cv_grid(factors, lambda)
  choice <- match.arg(choice)
  check_count(iter, "iter")
  if (iter < 1) stop_arg("`iter` must be 1 or more for cross-validation, not ", show_value(iter), ".")
  check_count(workers, "workers")
  if (workers < 1 || workers > max(1, parallel::detectCores(), na.rm = TRUE))
    stop_arg("`workers` must be from 1 to the number of cores (", parallel::detectCores(), "), not ",
             show_value(workers), ".")
  threads <- cv_threads(threads, workers)
  if (!is.null(progress)) check_flag(progress, "progress")
  check_flag(refit, "refit")
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) || seed != trunc(seed) ||
                         abs(seed) > .Machine$integer.max))
    stop_arg("`seed` must be a single whole number from -2147483647 to 2147483647 (as set.seed() takes it) or NULL, ",
             "not ", show_value(seed), ".")
  if (inherits(x, "formula") && is.data.frame(data)) weights <- eval(substitute(weights), data, parent.frame())
  source <- cv_source(x, y, data, family, weights)
  rows <- source$rows
  check_count(folds, "folds")
  if (folds < 2 || folds > rows)
    stop_arg("`folds` must be from 2 to the number of rows (", rows, "), not ", show_value(folds), ".")
  # every fold needs a row that counts, to be scored on
  counted <- if (is.null(source$weights)) rows else sum(source$weights > 0)
  if (folds > counted)
    stop_arg("`folds` must be from 2 to the number of rows with a weight above 0 (", counted, "), not ",
             show_value(folds), ": each fold is scored by its rows' weights.")

  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1)
  kind <- RNGkind()
  state <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(state)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", state, globalenv()))
  set.seed(seed)
  fold_of <- cv_folds(rows, folds, foldid, source$y, family, source$weights)
  folds <- max(fold_of)
  # A given grid: one seed per fit. The search: one seed per fold, shared by
  # its points, so that they differ by their settings alone.
  seeds <- if (search) sample.int(.Machine$integer.max, folds + 1) else
    sample.int(.Machine$integer.max, length(grid) * folds + 1)
  form <- if (is.null(penalty)) default_penalty(family$family) else penalty
  # the defaults' lambda scaled for wide data as fm_train() scales it on all
  # the rows, so that the search centres where a default fit would be
  if (default_lambda) {
    lambda_of <- cv_default_lambda(source, rows, family, ...)
    if (!search) grid <- cv_grid(factors, lambda_of(form))
  }

  one_fit <- function(position, point) {
    fold <- (position - 1) %% folds + 1
    set.seed(if (search) seeds[fold] else seeds[position], kind = kind[1], normal.kind = kind[2],
             sample.kind = kind[3])
    held <- fold_of == fold
    run <- with_warnings_caught(point_fit(source$fit, !held, held, point, iter, ..., threads = threads))
    score <- run$value$trace[[paste0("valid_", measure)]]
    length(score) <- iter
    auc <- run$value$trace$valid_auc
    if (!is.null(auc)) length(auc) <- iter
    list(scores = c(score, auc), warnings = run$warnings)
  }
  show <- if (is.null(progress)) progress_default() else progress
  bar <- cv_progress(show, if (search) NA else length(grid) * folds, family, folds)
  # The fits of the points (a list of grid points), every fold of each: an
  # array point x fold x sweep of the scores, and of the AUC for binomial.
  fitted_count <- 0L
  warnings <- character(0)
  evaluate <- function(points) {
    positions <- seq_len(length(points) * folds)
    fit_position <- function(position) one_fit(position + fitted_count * folds,
                                               points[[(position - 1) %/% folds + 1]])
    results <- run_fits(positions, fit_position, workers, bar$tick)
    # A fit whose worker process ended without a result (killed, as the system
    # does when it runs out of memory) is an error, never a shorter table.
    delivered <- vapply(results, function(r) is.list(r) && is.double(r$scores) &&
                          length(r$scores) == iter * length(family$valid_scores), TRUE)
    if (!all(delivered)) {
      p <- positions[!delivered][1]
      point <- points[[(p - 1) %/% folds + 1]]
      stop_arg("the fit of grid point ", fitted_count + (p - 1) %/% folds + 1, " (factors ",
               show_value(point$factors), ", lambda ", show_value(point$lambda), "), fold ", (p - 1) %% folds + 1,
               ", delivered no result: its worker process ended without one, as when the system runs out of ",
               "memory and ends it. Try fewer `workers`.")
    }
    fitted_count <<- fitted_count + length(points)
    warnings <<- c(warnings, unlist(lapply(results, `[[`, "warnings")))
    scores <- lapply(results, `[[`, "scores")
    per_fold <- function(k) aperm(array(unlist(lapply(scores, function(s) s[(k - 1) * iter + seq_len(iter)])),
                                        c(iter, folds, length(points))), c(3, 2, 1))
    list(scores = per_fold(1), auc = if ("valid_auc" %in% family$valid_scores) per_fold(2))
  }
  if (search) {
    found <- cv_search(family, form, evaluate, other_forms = is.null(penalty), lambda_of = lambda_of)
    grid <- found$grid
    fold_scores <- found$scores
    fold_auc <- found$auc
  } else {
    found <- evaluate(grid)
    fold_scores <- found$scores
    fold_auc <- found$auc
  }
  bar$done()
  warn_fits_once(warnings, fitted_count * folds)
  as_text <- function(v) paste(vapply(v, format, ""), collapse = ", ")
  labels <- vapply(grid, function(g) as_text(g$factors), "")
  lambdas <- vapply(grid, function(g) as_text(g$lambda), "")
  forms <- vapply(grid, function(g) if (is.null(g$penalty)) NA_character_ else g$penalty, "")
  cv <- do.call(rbind, lapply(seq_along(grid), function(g) {
    values <- matrix(fold_scores[g, , ], folds, iter)
    part <- data.frame(point = g, factors = labels[g], lambda = lambdas[g], sweep = seq_len(iter),
                       score = colMeans(values), se = apply(values, 2, stats::sd) / sqrt(folds))
    names(part)[5] <- measure
    if (!is.null(fold_auc)) part$auc <- colMeans(matrix(fold_auc[g, , ], folds, iter))
    if (!all(is.na(forms))) part$penalty <- forms[g]
    part
  }))
  b <- cv[cv_choose(cv, grid, family, choice), ]
  best <- list(point = b$point, factors = grid[[b$point]]$factors, lambda = grid[[b$point]]$lambda,
               iter = b$sweep)
  best[[measure]] <- b[[measure]]
  best$se <- b$se
  if (!is.null(fold_auc)) best$auc <- b$auc
  best$penalty <- grid[[b$point]]$penalty
  fit <- NULL
  if (refit) {
    set.seed(seeds[length(seeds)], kind = kind[1], normal.kind = kind[2], sample.kind = kind[3])
    fit <- point_fit(source$fit, rep(TRUE, rows), NULL, best, best$iter, ...)
    fit$call <- refit_call(match.call(), best, inherits(x, "formula"))
    if (!is.null(best$penalty)) fit$call$penalty <- best$penalty
  }
  result <- list(cv = cv, grid = grid, folds = fold_of, fold_scores = fold_scores, best = best, fit = fit,
                 family = family$family, seed = seed, call = match.call())
  names(result)[4] <- paste0("fold_", measure)
  structure(result, class = "veltrano_cv")
}

# The default lambda of each penalty form on these data, scaled for wide
# data (wide_data_scale()) exactly as fm_train() scales it on all the rows:
# a function of the form, which finds each form's once, by one fit of no
# sweeps with that form's default lambda. Data that leave one form's
# default as it is have no more variables than cases, and leave every
# form's so: the others need no fit.
cv_default_lambda <- function(source, rows, family, ...) {
  given <- "penalty" %in% dots_names(...)
  found <- list()
  narrow <- FALSE
  function(form) {
    defaults <- family_defaults(family, form)$lambda
    if (narrow) return(defaults)
    if (is.null(found[[form]])) {
      point <- list(factors = 1, lambda = NULL, penalty = if (!given) form)
      found[[form]] <<- suppressWarnings(point_fit(source$fit, rep(TRUE, rows), NULL, point, 0, ...))$settings$lambda
      narrow <<- identical(found[[form]], defaults)
    }
    found[[form]]
  }
}

# fit(train, held, factors, lambda, iter, ...) for a grid point, with the
# point's penalty form when it has one (the search's points do).
point_fit <- function(fit, train, held, point, iter, ...) {
  if (is.null(point$penalty)) return(fit(train, held, point$factors, point$lambda, iter, ...))
  fit(train, held, point$factors, point$lambda, iter, ..., penalty = point$penalty)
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
    # the response coded by the family, for folds stratified by class
    response <- tryCatch(family$response(eval(formula[[2]], data, environment(formula)), nrow(data),
                                         "the response", "`data`")$y, error = function(e) NULL)
    return(list(rows = nrow(data), fit = fit, y = response, weights = weights))
  }
  if (is.data.frame(x))
    stop_arg("for a data frame, give a formula and `data`, e.g. fm_cv(y ~ ., data = df).")
  entries <- data_matrix(x, "x")
  response <- family$response(y, nrow(entries), "`y`", "`x`")$y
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
  list(rows = nrow(entries), fit = fit, y = response, weights = weights)
}

# The threads of each fit of a cross-validation: threads times workers stays
# within the cores.
cv_threads <- function(threads, workers) {
  cores <- available_cores()
  if (is.null(threads)) return(max(1L, min(as.integer(default_threads()), cores %/% workers)))
  check_threads(threads)
  if (threads * workers > cores)
    stop_arg("`threads` x `workers` must be at most the number of cores (", cores, "), not ", threads, " x ",
             workers, ".")
  threads
}

# fit(position) for every position: on the workers of the user's future
# plan when one is set, else `workers` at a time (forked processes where R
# offers them, a socket cluster otherwise); tick(done, result) after each.
# Each fit sets its own seed, so where and in which order they run does not
# matter.
run_fits <- function(positions, fit, workers, tick = function(done, result) NULL) {
  if (future_plan_set()) return(run_fits_future(positions, fit, tick))
  if (workers == 1) {
    results <- vector("list", length(positions))
    for (p in seq_along(positions)) {
      results[[p]] <- fit(positions[p])
      tick(p, results[[p]])
    }
    return(results)
  }
  if (.Platform$OS.type == "windows") {
    cluster <- parallel::makePSOCKcluster(workers)
    on.exit(parallel::stopCluster(cluster))
    parallel::clusterCall(cluster, function() requireNamespace("Veltrano", quietly = TRUE))
    results <- parallel::parLapply(cluster, positions, fit)
    for (p in seq_along(results)) tick(p, results[[p]])
    return(results)
  }
  results <- list()
  for (batch in split(positions, ceiling(seq_along(positions) / workers))) {
    # A fit whose process died leaves NULL, which fm_cv() reports as an error.
    part <- withCallingHandlers(parallel::mclapply(batch, fit, mc.cores = workers, mc.preschedule = FALSE),
                                warning = function(w) {
                                  if (grepl("did not deliver", conditionMessage(w))) invokeRestart("muffleWarning")
                                })
    failed <- vapply(part, inherits, TRUE, "try-error")
    if (any(failed)) stop(attr(part[[which(failed)[1]]], "condition"))
    for (r in part) {
      results[length(results) + 1] <- list(r)
      tick(length(results), r)
    }
  }
  results
}

# The progress bar of a cross-validation: fits done (of `total`, NA when a
# search decides as it goes) and the best mean validation score of the grid
# points whose folds have all been fitted. tick() takes what one_fit()
# returns; every fold of a point arrives before the next point's.
cv_progress <- function(show, total, family, folds) {
  state <- new.env()
  state$done <- 0L
  state$best <- NA_real_
  state$sum <- NULL
  state$count <- 0L
  if (show) {
    id <- cli::cli_progress_bar(
      format = paste0("Cross-validating {cli::pb_current} fits{if (is.na(cli::pb_total)) '' else paste0(' of ', ",
                      "cli::pb_total)} | best CV ", family$measure_label, " so far {best_text} | {cli::pb_elapsed}"),
      total = total, .envir = state)
    state$best_text <- "-"
  }
  tick <- function(done, result) {
    state$done <- state$done + 1L
    scores <- result$scores[seq_len(length(result$scores) / (1 + ("valid_auc" %in% family$valid_scores)))]
    state$sum <- if (is.null(state$sum)) scores else state$sum + scores
    state$count <- state$count + 1L
    if (state$count == folds) {
      mean_scores <- state$sum / folds
      if (any(is.finite(mean_scores))) state$best <- min(state$best, mean_scores, na.rm = TRUE)
      state$sum <- NULL
      state$count <- 0L
    }
    if (show) {
      state$best_text <- if (is.na(state$best)) "-" else format(state$best, digits = 4)
      cli::cli_progress_update(set = state$done, id = id, .envir = state)
    }
  }
  list(tick = tick, done = function() if (show) cli::cli_progress_done(id = id, .envir = state),
       state = state)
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
  if (!is.null(at_best$penalty)) shown <- cbind(penalty = at_best$penalty, shown)
  if (!is.null(at_best$auc)) shown$auc <- format(at_best$auc, digits = digits)
  cat(length(unique(x$folds)), " folds, ", length(x$grid), " grid points, sweeps 1 to ", max(cv$sweep),
      "; each point at its best number of sweeps:\n\n", sep = "")
  print(shown, row.names = FALSE)
  cat("\nBest: ", if (!is.null(x$best$penalty)) paste0("penalty ", x$best$penalty, ", "), "factors ",
      paste(x$best$factors, collapse = ", "), ", lambda ",
      paste(vapply(x$best$lambda, format, ""), collapse = ", "), ", iter ", x$best$iter, "; CV ", label, " ",
      format(x$best[[m]], digits = digits), " (se ", format(x$best$se, digits = digits), ")",
      if (!is.null(x$fit)) "; refitted on all the data as `$fit`", "\n", sep = "")
  invisible(x)
}
