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

fit_seeded <- function(...) {
  set.seed(1)
  fm_train(..., factors = c(1, 2, 1), lambda = 0.01, iter = 30, init_sd = 0.5, scale = FALSE)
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
  at_best <- fm_train(d$x[train, ], d$y[train], factors = c(1, 2, 1), lambda = 0.01, iter = best, init_sd = 0.5, scale = FALSE)
  expect_identical(stopped$weights, at_best$weights)
})

test_that("a validation fraction holds out rows drawn before the weights", {
  d <- tuning_fixture()
  held_fit <- fit_seeded(d$x, d$y, validation = 0.25)
  set.seed(1)
  held <- sort(sample.int(60, 15))
  expect_identical(held_fit$validation_rows, held)
  rest <- fm_train(d$x[-held, ], d$y[-held], factors = c(1, 2, 1), lambda = 0.01, iter = 30, init_sd = 0.5, scale = FALSE)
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
  again <- fm_train(d$x, d$y, factors = c(1, 2, 1), lambda = 0.01, iter = 0, start = first)
  expect_identical(.Random.seed, seed)
  expect_identical(again$weights, first$weights)
  more <- fm_train(d$x, d$y, factors = c(1, 2, 1), lambda = 0.01, iter = 5, start = first)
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
  expect_s3_class(fm(validation = 0.5), "veltrano_fm")
})

test_that("penalties per weight are fits of entries scaled by a power of count / mean count", {
  d <- tuning_fixture()
  counts <- colSums(d$x != 0)
  for (penalty in c("weight", "sqrt")) {
    scale <- if (penalty == "weight") sqrt(counts / mean(counts)) else sqrt(sqrt(counts / mean(counts)))
    scaled <- fit_seeded(sweep(d$x, 2, scale, "*"), d$y)
    per_weight <- fit_seeded(d$x, d$y, penalty = penalty)
    expect_identical(per_weight$weights, scaled$weights, info = penalty)
    expect_identical(per_weight$penalty_scale, unname(scale), info = penalty)
    expect_identical(predict(per_weight, d$x[1:5, ]), predict(scaled, sweep(d$x[1:5, ], 2, scale, "*")),
                     info = penalty)
    expect_identical(per_weight$settings$penalty, penalty)
  }
  # A column without a training entry gets no weight in prediction.
  empty <- cbind(d$x, extra = 0, last = 1)
  fit <- fit_seeded(empty, d$y, penalty = "sqrt")
  expect_identical(fit$penalty_scale[14], 0)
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
  fold <- fm_train(d$x[!held, ], d$y[!held], factors = c(1, 2), lambda = 0.01, iter = 6,
                   validation = list(x = d$x[held, ], y = d$y[held]))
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
