# Training control of fm_train() (validation, trace, early stopping, warm
# start, per-weight penalty) and fm_cv().

# 60 rows of two one-hot variables and a numeric one (fitted unscaled: these
# tests compare with fits on the data as given); with no penalty the
# validation RMSE is lowest after a few sweeps.
tuning_fixture <- function() {
  set.seed(3)
  n <- 60
  x <- cbind(outer(seq_len(n) %% 5, 0:4, "==") + 0, outer(seq_len(n) %% 7, 0:6, "==") + 0, seq_len(n) / n)
  colnames(x) <- paste0("v", seq_len(ncol(x)))
  y <- seq_len(n) %% 5 - (seq_len(n) %% 7) / 2 + 0.3 * rnorm(n)
  list(x = x, y = y)
}

fit_seeded <- function(..., penalty = "entry") {
  set.seed(1)
  quiet_overfit(fm_train(..., factors = c(1, 2, 1), lambda = 0.01, iter = 30, init_sd = 0.5, scale = FALSE,
                         penalty = penalty))
}

test_that("monitoring and early stopping leave the weights of the plain fit, bit for bit", {
  d <- tuning_fixture()
  train <- 1:40
  valid <- list(x = d$x[41:60, ], y = d$y[41:60])
  plain <- fit_seeded(d$x[train, ], d$y[train])
  monitored <- fit_seeded(d$x[train, ], d$y[train], validation = valid)
  expect_identical(monitored$weights, plain$weights)
  expect_named(monitored$trace, c("sweep", "train_rmse", "valid_rmse"))
  expect_identical(monitored$trace$sweep, 1:30)
  expect_identical(monitored$trace$valid_rmse[30],
                   sqrt(mean((predict(plain, valid$x) - valid$y)^2)))

  stopped <- fit_seeded(d$x[train, ], d$y[train], validation = valid, patience = 3)
  best <- stopped$best.sweep
  expect_true(best < 30 && nrow(stopped$trace) == best + 3)
  expect_identical(best, which.min(monitored$trace$valid_rmse))
  set.seed(1)
  at_best <- quiet_overfit(fm_train(d$x[train, ], d$y[train], factors = c(1, 2, 1), lambda = 0.01, iter = best,
                                    init_sd = 0.5, scale = FALSE, penalty = "entry"))
  expect_identical(stopped$weights, at_best$weights)
})

test_that("a validation fraction holds out rows drawn before the weights", {
  d <- tuning_fixture()
  held_fit <- fit_seeded(d$x, d$y, validation = 0.25)
  set.seed(1)
  held <- sort(sample.int(60, 15))
  expect_identical(held_fit$validation_rows, held)
  rest <- fm_train(d$x[-held, ], d$y[-held], factors = c(1, 2, 1), lambda = 0.01, iter = 30, init_sd = 0.5, scale = FALSE,
                   penalty = "entry")
  expect_identical(held_fit$weights, rest$weights)
  expect_identical(held_fit$trace$valid_rmse[30], sqrt(mean((predict(rest, d$x[held, ]) - d$y[held])^2)))
  # fitted() covers every row; the training RMSE only the training rows.
  expect_length(fitted(held_fit), 60)
  expect_identical(held_fit$rmse, sqrt(mean((fitted(rest) - d$y[-held])^2)))
})

test_that("validation data of a formula fit are encoded like the training data", {
  frame <- data.frame(user = rep(c("a", "b", "c"), 6), item = rep(c("p", "q", "r", "s", "t", "u"), 3),
                      rating = c(4, 3, 5, 2, 4, 1, 5, 3, 4, 2, 3, 5, 1, 4, 2, 3, 5, 4))
  valid <- data.frame(item = c("q", "zz", "p"), user = c("c", "a", "new"), rating = c(2, 3, 4))
  set.seed(2)
  fit <- fm_train(rating ~ user + item, data = frame, factors = c(1, 2), iter = 4, validation = valid)
  expect_identical(fit$trace$valid_rmse[4], sqrt(mean((predict(fit, valid, unseen = "ignore") - valid$rating)^2)))
})

test_that("a warm start leaves R's seed and starts from the model's weights", {
  d <- tuning_fixture()
  first <- fit_seeded(d$x, d$y)
  seed <- .Random.seed
  # (a start is refused on data scaled otherwise: `first` fitted them as given)
  again <- fm_train(d$x, d$y, factors = c(1, 2, 1), lambda = 0.01, iter = 0, start = first, scale = FALSE)
  expect_identical(.Random.seed, seed)
  expect_identical(again$weights, first$weights)
  more <- fm_train(d$x, d$y, factors = c(1, 2, 1), lambda = 0.01, iter = 5, start = first, scale = FALSE)
  expect_identical(.Random.seed, seed)
  expect_false(identical(more$weights, first$weights))
  expect_lte(more$rmse, first$rmse + 1e-12)
})

test_that("bad training-control arguments fail with their message", {
  d <- tuning_fixture()
  first <- fit_seeded(d$x, d$y)
  renamed <- d$x
  colnames(renamed)[2] <- "other"
  fm <- function(...) fm_train(d$x, d$y, factors = c(1, 2, 1), iter = 2, ...)
  cases <- list(
    list("fraction 1", quote(fm(validation = 1)), "`validation` as a fraction of the rows must lie strictly between 0 and 1, not 1."),
    list("validation as a matrix", quote(fm(validation = d$x)), "`validation` must be a fraction of the rows, a list(x = , y = ) of data like `x` and its targets, or NULL, not a 60 x 13 matrix of type double."),
    list("short validation targets", quote(fm(validation = list(x = d$x, y = 1))), "`validation$y` must be a numeric vector with one value per row of `validation$x` (60), not 1."),
    list("patience alone", quote(fm(patience = 2)), "`patience` needs validation data to stop on: give `validation` as well."),
    list("patience 0", quote(fm(validation = 0.5, patience = 0)), "`patience` must be a whole number of 1 or more, or NULL, not 0."),
    list("progress NA", quote(fm(progress = NA)), "`progress` must be TRUE or FALSE, not NA."),
    list("start not a model", quote(fm(start = 1)), "`start` must be a model fitted by fm_train(), not 1."),
    list("start of other factors", quote(fm_train(d$x, d$y, factors = c(1, 3), start = first)), "`start` has factors c(1, 2, 1), but this fit asks for c(1, 3): give the starting model's factors."),
    list("start on other columns", quote(fm_train(renamed, d$y, factors = c(1, 2, 1), start = first)), "`start` was fitted on other variables than these data: variable 2 is \"other\" in the data but \"v2\" in `start`. A fit continues only on data encoded the same way."),
    list("start on fewer columns", quote(fm_train(d$x[, -13], d$y, factors = c(1, 2, 1), start = first)), "`start` was fitted on other variables than these data: the data have 12 variables, `start` 13. A fit continues only on data encoded the same way."),
    list("penalty unknown", quote(fm(penalty = "case")), "`penalty` must be \"entry\", \"sqrt\" or \"weight\", not \"case\"."),
    list("plot without trace", quote(plot(first)), "the model has no trace: fit it with `validation` (a fraction of the rows or validation data) to record the RMSE after every sweep.")
  )
  for (case in cases) expect_error(eval(case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  expect_s3_class(quiet_overfit(fm(validation = 0.5)), "veltrano_fm")
})

test_that("the per-weight penalties are the native penalty counts, lambda converted for \"sqrt\"", {
  d <- tuning_fixture()
  m <- colSums(d$x != 0)
  for (penalty in c("weight", "sqrt")) {
    fit <- fit_seeded(d$x, d$y, penalty = penalty)
    factor <- if (penalty == "sqrt") sum(m) / sum(sqrt(m * mean(m))) else 1
    set.seed(1)
    record <- native_train(list(iIter = 30L, dStdev = 0.5, vK = c(1L, 2L, 1L), bIntercept = TRUE,
                                vLambda = rep(0.01, 3) * factor, mX = Veltrano:::matrix_triplets(d$x, "x")$triplets,
                                vY = d$y, sPenalty = penalty))
    expect_identical(fit$weights, record$weights, info = penalty)
    expect_null(fit$penalty_scale)
    expect_identical(fit$settings$penalty, penalty)
  }
  # A column without a training entry gets +0.0 weights in every form.
  empty <- cbind(d$x, extra = 0)
  for (penalty in c("entry", "sqrt", "weight")) {
    fit <- fit_seeded(empty, d$y, penalty = penalty)
    w <- c(coef(fit)["extra"], factor_weights(fit, order = 2)["extra", ], factor_weights(fit, order = 3)["extra", ])
    expect_identical(unique(sprintf("%a", w)), "0x0p+0", info = penalty)
  }
})

test_that("every penalty form's defaults fit a dense numeric column soundly", {
  # Sparse one-hot ids with a dense numeric column (a year): rescaling the
  # column's values by its count made its interaction weights start far too
  # large and the fit end worse than the mean.
  set.seed(4)
  n <- 2000
  d <- data.frame(user = factor(sample.int(150, n, TRUE)), item = factor(sample.int(300, n, TRUE)),
                  year = sample(1950:2010, n, TRUE))
  effect <- rnorm(150)[d$user] + rnorm(300)[d$item]
  d$y <- 3 + 0.5 * effect + 0.02 * (d$year - 1980) + rnorm(n, sd = 0.5)
  train <- d[1:1500, ]
  test <- d[1501:2000, ]
  mean_rmse <- sqrt(mean((test$y - mean(train$y))^2))
  for (penalty in c("entry", "sqrt", "weight")) {
    set.seed(1)
    fit <- fm_train(y ~ user + item + year, data = train, penalty = penalty)
    rmse <- sqrt(mean((predict(fit, test, unseen = "ignore") - test$y)^2))
    expect_lt(rmse, 0.8 * mean_rmse, label = penalty)
    expect_lt(fit$rmse, rmse * 1.5, label = penalty)
  }
})

# 150 + 150 documents of 25 words drawn from 1,200 (Zipf-like), each word's
# value its count; the target grows with the counts of the 10 most frequent
# words. The training half has about 5 words with an entry per document.
wide_fixture <- function() {
  set.seed(6)
  n <- 300
  words <- 1200
  x <- t(vapply(seq_len(n), function(i) tabulate(sample.int(words, 25, TRUE, prob = 1 / seq_len(words)), words),
                numeric(words)))
  y <- drop(x[, 1:10] %*% rep(0.3, 10)) + rnorm(n, sd = 0.6)
  list(x = x, y = y, train = 1:150, test = 151:300)
}

test_that("the default lambda grows on data with more variables than cases, and only there", {
  d <- wide_fixture()
  x <- d$x[d$train, ]
  ratio <- sum(colSums(x) > 0) / nrow(x)
  expect_gt(ratio, 4)
  events <- as.numeric(d$y > median(d$y[d$train]))
  share <- mean(events[d$train])
  constant <- list(gaussian = sqrt(mean((d$y[d$test] - mean(d$y[d$train]))^2)),
                   binomial = -mean(events[d$test] * log(share) + (1 - events[d$test]) * log(1 - share)))
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") d$y else events
    loss <- function(fit) {
      p <- predict(fit, d$x[d$test, ])
      if (family == "gaussian") sqrt(mean((p - y[d$test])^2)) else
        -mean(y[d$test] * log(p) + (1 - y[d$test]) * log(1 - p))
    }
    for (penalty in c("entry", "sqrt", "weight")) {
      defaults <- Veltrano:::family_defaults(family, penalty)
      set.seed(1)
      fit <- quiet_overfit(fm_train(x, y[d$train], family = family, penalty = penalty))
      expect_identical(fit$settings$lambda, defaults$lambda * ratio^defaults$growth, info = penalty)
      expect_lt(loss(fit), constant[[family]], label = paste(family, penalty))
      # the defaults as they are, on these data: worse than the share of events
      set.seed(1)
      plain <- quiet_overfit(fm_train(x, y[d$train], family = family, penalty = penalty, lambda = defaults$lambda))
      expect_identical(plain$settings$lambda, defaults$lambda)
      if (family == "binomial") expect_gt(loss(plain), constant$binomial, label = penalty)
    }
  }
  # a validation fraction: the ratio of the training rows
  set.seed(2)
  fit <- quiet_overfit(fm_train(x, d$y[d$train], validation = 0.5, iter = 1))
  kept <- x[-fit$validation_rows, ]
  expect_identical(fit$settings$lambda,
                   Veltrano:::family_defaults("gaussian")$lambda * (sum(colSums(kept) > 0) / nrow(kept))^2.5)
  # no more variables than cases: the defaults as they are
  narrow <- tuning_fixture()
  expect_identical(quiet_overfit(fm_train(narrow$x, narrow$y, iter = 1))$settings$lambda,
                   Veltrano:::family_defaults("gaussian")$lambda)
})

test_that("fm_cv gives identical results with one and two workers, and any threads", {
  d <- tuning_fixture()
  cv <- function(workers, threads = NULL) {
    fm_cv(d$x, d$y, factors = list(c(1, 2), c(1, 0, 1)), lambda = list(0.01, 0.3), iter = 6, folds = 3,
          seed = 7, workers = workers, threads = threads)
  }
  seed <- .Random.seed
  one <- cv(1, threads = 1)
  expect_identical(.Random.seed, seed)
  two <- cv(2, threads = 1)
  threaded <- cv(1, threads = 2)
  one$call <- two$call <- threaded$call <- NULL
  expect_identical(one, two)
  expect_identical(one, threaded)
  cores <- parallel::detectCores()
  expect_error(cv(1, threads = cores + 1),
               paste0("`threads` x `workers` must be at most the number of cores (", cores, "), not ", cores + 1,
                      " x 1."), fixed = TRUE)
  expect_identical(dim(one$fold_rmse), c(4L, 3L, 6L))
  expect_identical(one$cv$rmse[1:6], colMeans(one$fold_rmse[1, , ]))
  best <- which.min(one$cv$rmse)
  expect_identical(c(one$best$point, one$best$iter), c(one$cv$point[best], one$cv$sweep[best]))
  expect_identical(one$fit$settings$iter, one$best$iter)
  # Fold 2 of point 1 is a plain monitored fit of its training rows.
  held <- one$folds == 2
  set.seed(one$seed)
  invisible(sample(rep_len(1:3, 60)))
  seeds <- sample.int(.Machine$integer.max, 4 * 3 + 1)
  set.seed(seeds[2])
  fold <- quiet_overfit(fm_train(d$x[!held, ], d$y[!held], factors = c(1, 2), lambda = 0.01, iter = 6,
                   validation = list(x = d$x[held, ], y = d$y[held])))
  expect_identical(one$fold_rmse[1, 2, ], fold$trace$valid_rmse)
})

test_that("fm_cv prints its table and refuses what it sets itself", {
  d <- tuning_fixture()
  result <- fm_cv(d$x, d$y, factors = c(1, 2), lambda = list(0.01, 0.3), iter = 3, folds = 2, seed = 1)
  expect_snapshot(print(result), cran = TRUE)
  expect_error(fm_cv(d$x, d$y, validation = 0.2), "fm_cv() sets `validation` itself or does not support it: leave it out.", fixed = TRUE)
  expect_error(fm_cv(d$x, d$y, folds = 1), "`folds` must be from 2 to the number of rows (60), not 1.", fixed = TRUE)
  expect_error(fm_cv(y ~ x, data = NULL), "`data` is missing: give the data frame that the formula refers to.", fixed = TRUE)
})

test_that("fm_cv without a grid searches lambda paths, factor counts and forms, identically on any workers", {
  d <- tuning_fixture()
  search <- function(...) fm_cv(d$x, d$y, folds = 3, seed = 5, iter = 8, ...)
  one <- search()
  defaults <- Veltrano:::family_defaults("gaussian")
  plan <- Veltrano:::cv_search_plan
  grid <- one$grid
  mean_at_best <- tapply(one$cv$rmse, one$cv$point, min)
  # A path of one lambda: the multipliers of the plan, then one past an end
  # for each step the rule of the search takes; `first` is its first point.
  check_path <- function(first, start, orders, ties) {
    lambda <- function(p) grid[[p]]$lambda
    multiplier <- function(p) lambda(p)[orders[1]] / start[orders[1]]
    same_else <- function(p) identical(lambda(p)[-orders], start[-orders])
    p <- first + 2
    expect_equal(vapply(first:p, multiplier, 0), plan$path)
    repeat {
      on <- first:p
      m <- vapply(on, multiplier, 0)
      scored <- mean_at_best[on]
      beats <- function(end) scored[end] < min(scored[-end]) * (1 - plan$flat)
      lighter <- if (ties) scored[which.min(m)] <= min(scored) * (1 + plan$flat) else beats(which.min(m))
      further <- if (lighter) min(m) / plan$step else if (beats(which.max(m))) max(m) * plan$step
      if (is.null(further) || length(on) == 3 + plan$steps) break
      p <- p + 1
      expect_equal(multiplier(p), further)
      expect_true(same_else(p))
    }
    list(last = p, best = lambda(on[which.min(scored)]))
  }
  # the paths at a fraction of the default order-2 factors
  on_path <- c(1, defaults$factors[2] * plan$path_factors)
  two_three <- check_path(1, defaults$lambda, 2:3, TRUE)
  # the order-1 path starts at the best of the first, which it does not refit
  at <- two_three$best
  expect_identical(grid[[two_three$last + 1]]$lambda, c(at[1] * plan$path[1], at[2:3]))
  expect_identical(grid[[two_three$last + 2]]$lambda, c(at[1] * plan$path[3], at[2:3]))
  linear_last <- two_three$last + 2
  while (linear_last < length(grid) && identical(grid[[linear_last + 1]]$factors, on_path)) linear_last <- linear_last + 1
  expect_true(all(vapply(grid[seq_len(linear_last)], function(g) identical(g$factors, on_path), TRUE)))
  # then the default order-2 factors and twice them at the best point so far
  best_before <- function(p) grid[[which.min(mean_at_best[seq_len(p - 1)])]]
  at <- best_before(linear_last + 1)
  expect_identical(lapply(grid[linear_last + 1:2], `[[`, "lambda"), list(at$lambda, at$lambda))
  expect_identical(vapply(grid[linear_last + 1:2], function(g) g$factors[2], 0), defaults$factors[2] * plan$factors)
  # then the other penalty forms at their defaults
  expect_identical(lapply(grid[linear_last + 3:4], `[`, c("factors", "lambda", "penalty")),
                   lapply(c("entry", "weight"), function(p) c(Veltrano:::family_defaults("gaussian", p)[c("factors", "lambda")],
                                                              list(penalty = p))))
  expect_length(grid, linear_last + 4)
  expect_identical(one$fit$settings$penalty, one$best$penalty)
  # with a penalty given, the search keeps to it
  entry <- search(penalty = "entry")
  expect_identical(unique(vapply(entry$grid, function(g) is.null(g$penalty), TRUE)), TRUE)
  expect_identical(entry$fit$settings$penalty, "entry")
  # every fold of the search has one seed: the path's fold 1 at lambda x 1 is that plain fit
  set.seed(one$seed)
  invisible(sample(rep_len(1:3, 60)))
  seeds <- sample.int(.Machine$integer.max, 3 + 1)
  set.seed(seeds[1])
  held <- one$folds == 1
  fold <- quiet_overfit(fm_train(d$x[!held, ], d$y[!held], factors = grid[[2]]$factors, lambda = grid[[2]]$lambda,
                                 iter = 8, penalty = "sqrt", validation = list(x = d$x[held, ], y = d$y[held])))
  expect_identical(one$fold_rmse[2, 1, ], fold$trace$valid_rmse)
  two <- search(workers = 2)
  one$call <- two$call <- one$fit$call <- two$fit$call <- NULL
  expect_identical(one, two)
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  planned <- search()
  planned$call <- planned$fit$call <- NULL
  expect_identical(planned, one)
})

test_that("on wide data fm_cv's search starts from the default lambda fm_train() gives, and runs on past it", {
  d <- wide_fixture()
  x <- d$x[d$train, ]
  cv <- fm_cv(x, d$y[d$train], folds = 3, seed = 1, iter = 6, refit = FALSE)
  default_lambda <- function(penalty) {
    quiet_overfit(fm_train(x, d$y[d$train], penalty = penalty, iter = 0))$settings$lambda
  }
  expect_identical(cv$grid[[2]]$lambda, default_lambda("sqrt"))
  forms <- cv$grid[vapply(cv$grid, function(g) !identical(g$penalty, "sqrt"), TRUE)]
  expect_identical(lapply(forms, `[[`, "lambda"), lapply(c("entry", "weight"), default_lambda))
  # the given grid's default lambda is the scaled one too
  grid <- fm_cv(x, d$y[d$train], factors = c(1, 2), folds = 3, seed = 1, iter = 2, refit = FALSE)
  expect_identical(grid$grid[[1]]$lambda, default_lambda("sqrt"))
})

test_that("fm_cv honours foldid, stratifies binomial folds, chooses within one se, and warns once", {
  d <- tuning_fixture()
  foldid <- rep(c(2, 1, 3), 20)
  cv <- fm_cv(d$x, d$y, factors = c(1, 2), lambda = list(0.01, 0.3, 3), iter = 6, foldid = foldid, seed = 1)
  expect_identical(cv$folds, as.integer(foldid))
  held <- foldid == 3
  set.seed(cv$seed)
  seeds <- sample.int(.Machine$integer.max, 3 * 3 + 1)
  set.seed(seeds[3])
  fold <- quiet_overfit(fm_train(d$x[!held, ], d$y[!held], factors = c(1, 2), lambda = 0.01, iter = 6,
                   validation = list(x = d$x[held, ], y = d$y[held])))
  expect_identical(cv$fold_rmse[1, 3, ], fold$trace$valid_rmse)
  bad <- list(list(rep(1, 60), "`foldid` must use every fold from 1 to its largest (1), and at least 2 folds."),
              list(rep(c(1, 3), 30), "`foldid` must use every fold from 1 to its largest (3), and at least 2 folds."),
              list(1:3, "`foldid` must give a whole number of 1 or more for each of the 60 rows, not"))
  for (b in bad) expect_error(fm_cv(d$x, d$y, foldid = b[[1]], factors = 1, lambda = 0.1), b[[2]], fixed = TRUE)

  one_se <- fm_cv(d$x, d$y, factors = c(1, 2), lambda = list(0.01, 0.3, 3), iter = 6, foldid = foldid, seed = 1,
                  choice = "1se")
  within <- one_se$cv$rmse[one_se$cv$point == one_se$best$point & one_se$cv$sweep == one_se$best$iter]
  expect_lte(within, cv$best$rmse + cv$best$se)
  expect_gte(one_se$best$lambda, cv$best$lambda)

  events <- d$y > 0
  b <- fm_cv(d$x, events, family = "binomial", factors = c(1, 2), lambda = 0.1, iter = 3, folds = 4, seed = 2)
  per_fold <- table(b$folds, events)
  expect_lte(max(per_fold[, "TRUE"]) - min(per_fold[, "TRUE"]), 1)
  expect_lte(max(per_fold[, "FALSE"]) - min(per_fold[, "FALSE"]), 1)

  # a setting that makes every fit warn: one warning for the call, counting the fits
  warnings <- character(0)
  withCallingHandlers(fm_cv(d$x, d$y, factors = c(1, 2), lambda = 0.01, iter = 1, init_sd = 100, folds = 3, seed = 1,
                            scale = FALSE, refit = FALSE),
                      warning = function(w) {
                        warnings <<- c(warnings, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_length(warnings, 1)
  expect_match(warnings, "^3 of the 3 cross-validation fits warned \\(the first\\): the fit is worse than")
  expect_error(predict(b <- fm_cv(d$x, d$y, factors = 1, lambda = 0.1, iter = 2, folds = 2, seed = 1, refit = FALSE),
                       d$x), "the cross-validation has no refit: run fm_cv() with `refit = TRUE`.", fixed = TRUE)
})

test_that("a validation score above 1.3 times the training score and past its best warns of overfitting", {
  d <- tuning_fixture()
  train <- 1:40
  valid <- list(x = d$x[41:60, ], y = d$y[41:60])
  fit_quiet <- function(...) {
    found <- list()
    set.seed(1)
    fit <- withCallingHandlers(fm_train(d$x[train, ], d$y[train], validation = valid, factors = c(1, 2, 1),
                                        lambda = 0.01, init_sd = 0.5, scale = FALSE, penalty = "entry", ...),
                               warning = function(w) {
                                 found[[length(found) + 1]] <<- w
                                 invokeRestart("muffleWarning")
                               })
    list(fit = fit, warnings = found)
  }
  over <- fit_quiet(iter = 30)
  trace <- over$fit$trace
  ratio <- trace$valid_rmse[30] / trace$train_rmse[30]
  lowest <- min(trace$valid_rmse)
  expect_gt(ratio, 1.3)
  expect_gt(trace$valid_rmse[30], 1.01 * lowest)
  expect_length(over$warnings, 1)
  expect_s3_class(over$warnings[[1]], "veltrano_overfit_warning")
  expect_identical(conditionMessage(over$warnings[[1]]),
                   paste0("the fit overfits: its validation RMSE (", format(trace$valid_rmse[30], digits = 4), ") is ",
                          format(ratio, digits = 3), " times its training RMSE (", format(trace$train_rmse[30], digits = 4),
                          ") after sweep 30, and above its lowest (", format(lowest, digits = 4), ", after sweep ",
                          which.min(trace$valid_rmse), "). Try a larger `lambda`, or fewer `iter` (plot(fit) shows ",
                          "the validation RMSE by sweep; `patience` stops at its best)."))
  # stopped at its best sweep, the same fit draws nothing, though the gap is as large
  stopped <- fit_quiet(iter = 30, patience = 3)
  expect_length(stopped$warnings, 0)
  expect_gt(stopped$fit$trace$valid_rmse[stopped$fit$best.sweep] / stopped$fit$trace$train_rmse[stopped$fit$best.sweep], 1.3)
  # a penalty that keeps the two close draws nothing
  set.seed(1)
  calm <- withCallingHandlers(fm_train(d$x[train, ], d$y[train], factors = c(1, 2), lambda = 1, iter = 10,
                                       scale = FALSE, validation = valid),
                              veltrano_overfit_warning = function(w) stop("warned"))
  expect_lte(calm$trace$valid_rmse[10], 1.3 * calm$trace$train_rmse[10])
})

test_that("fm_cv takes a formula's data frame by name or as the second argument, as fm_train() does", {
  d <- tuning_fixture()
  frame <- data.frame(d$x[, 13, drop = FALSE], a = factor(seq_len(60) %% 5), b = factor(seq_len(60) %% 7), y = d$y)
  by_name <- fm_cv(y ~ ., data = frame, factors = c(1, 2), lambda = list(0.01, 0.3), iter = 3, folds = 2, seed = 1)
  by_position <- fm_cv(y ~ ., frame, factors = c(1, 2), lambda = list(0.01, 0.3), iter = 3, folds = 2, seed = 1)
  expect_identical(by_position[c("cv", "folds", "best")], by_name[c("cv", "folds", "best")])
  expect_identical(by_position$fit$weights, by_name$fit$weights)
  # the refit's call is one fm_train() evaluates to the same fit
  expect_identical(deparse(by_position$fit$call), deparse(quote(fm_train(y ~ ., data = frame, factors = c(1, 2),
                                                                          lambda = 0.01, iter = 3L))))
  expect_s3_class(eval(by_position$fit$call), "veltrano_fm")
})

test_that("fm_cv refuses a seed set.seed() cannot take and deals out rows that count to every fold", {
  d <- tuning_fixture()
  for (seed in list(1e10, -2^31, 2^31))
    expect_error(fm_cv(d$x, d$y, factors = c(1, 2), iter = 2, folds = 2, seed = seed),
                 paste0("`seed` must be a single whole number from -2147483647 to 2147483647 (as set.seed() takes it) ",
                        "or NULL, not ", format(seed, digits = 15), "."), fixed = TRUE)
  # 10 rows of weight above 0 among 60: 30 folds cannot all be scored, 5 can
  w <- c(rep(0, 50), rep(1, 10))
  expect_error(fm_cv(d$x, d$y, weights = w, factors = c(1, 2), iter = 2, folds = 30, seed = 1),
               "`folds` must be from 2 to the number of rows with a weight above 0 (10), not 30: each fold is scored by its rows' weights.",
               fixed = TRUE)
  for (folds in c(5, 10)) {
    cv <- fm_cv(d$x, d$y, weights = w, factors = c(1, 2), iter = 2, folds = folds, seed = 1)
    expect_true(all(tabulate(cv$folds[w > 0], folds) >= 1), info = folds)
    expect_true(all(is.finite(cv$fold_rmse)), info = folds)
  }
  # weights that all count draw the folds of unweighted data
  expect_identical(fm_cv(d$x, d$y, weights = rep(2, 60), factors = c(1, 2), iter = 2, folds = 3, seed = 4)$folds,
                   fm_cv(d$x, d$y, factors = c(1, 2), iter = 2, folds = 3, seed = 4)$folds)
})

test_that("a fit whose worker process dies is an error naming its grid point and fold", {
  skip_on_os("windows")
  skip_if(parallel::detectCores() < 2, "one core")
  d <- tuning_fixture()
  marker <- 0.123456789
  d$y[17] <- marker
  # The forked worker that holds row 17 out ends as the out-of-memory killer would end it.
  suppressMessages(trace("fm_train.matrix", where = asNamespace("Veltrano"), print = FALSE,
                         tracer = bquote(if (is.list(validation) && any(validation$y == .(marker)))
                           tools::pskill(Sys.getpid(), tools::SIGKILL))))
  on.exit(suppressMessages(untrace("fm_train.matrix", where = asNamespace("Veltrano"))))
  set.seed(7)
  fold <- sample(rep_len(1:3, 60))[17]
  expect_error(fm_cv(d$x, d$y, factors = list(c(1, 2), c(1, 1)), lambda = 0.01, iter = 3, folds = 3, seed = 7,
                     workers = 2, threads = 1),
               paste0("the fit of grid point 1 (factors c(1, 2), lambda 0.01), fold ", fold, ", delivered no result: ",
                      "its worker process ended without one, as when the system runs out of memory and ends it. ",
                      "Try fewer `workers`."), fixed = TRUE)
})
