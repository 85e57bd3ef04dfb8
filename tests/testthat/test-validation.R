# Validation data and the trace: what the fit scores, where the targets come
# from, which rows the scaling statistics see, and R's seed when a call with a
# validation fraction fails. Each case here once gave a wrong score silently.

validation_fixture <- function() {
  set.seed(11)
  n <- 60
  frame <- data.frame(a = factor(seq_len(n) %% 5), b = factor(seq_len(n) %% 7), u = 50 + 10 * seq_len(n) / n)
  eta <- (seq_len(n) %% 5 - 2) - (seq_len(n) %% 7 - 3) / 2
  frame$liked <- factor(ifelse(stats::runif(n) < 1 / (1 + exp(-eta)), "yes", "no"), c("no", "yes"))
  frame$y <- eta + stats::rnorm(n, sd = 0.3)
  frame
}

fit_valid <- function(...) {
  set.seed(1)
  fm_train(..., factors = c(1, 2), lambda = 0.05, iter = 6, init_sd = 0.3)
}

test_that("binomial validation targets are coded by the training classes, whatever their level order", {
  d <- validation_fixture()
  train <- d[1:40, ]
  valid <- d[41:60, ]
  reversed <- transform(valid, liked = factor(as.character(liked), c("yes", "no")))
  as_text <- transform(valid, liked = as.character(liked))
  same <- fit_valid(liked ~ a + b, data = train, family = "binomial", validation = valid)
  expect_identical(fit_valid(liked ~ a + b, data = train, family = "binomial", validation = reversed)$trace,
                   same$trace)
  expect_identical(fit_valid(liked ~ a + b, data = train, family = "binomial", validation = as_text)$trace,
                   same$trace)
  # a validation part of one class only is scored (its AUC is NA)
  only_yes <- fit_valid(liked ~ a + b, data = train, family = "binomial",
                        validation = droplevels(valid[valid$liked == "yes", ]))
  expect_identical(only_yes$trace$valid_auc, rep(NA_real_, 6))
  # the matrix method codes a factor validation$y by the training levels too
  x <- model.matrix(~ a + b - 1, d)
  on_matrix <- fit_valid(x[1:40, ], d$liked[1:40], family = "binomial",
                         validation = list(x = x[41:60, ], y = factor(as.character(d$liked[41:60]), c("yes", "no"))))
  expect_identical(on_matrix$trace,
                   fit_valid(x[1:40, ], d$liked[1:40], family = "binomial",
                             validation = list(x = x[41:60, ], y = d$liked[41:60]))$trace)
  unknown <- transform(valid, liked = factor(ifelse(liked == "yes", "yes", "maybe")))
  expect_error(fit_valid(liked ~ a + b, data = train, family = "binomial", validation = unknown),
               "the response in `validation` has the value \"maybe\" in row 1, which is not one of the training classes \"no\" and \"yes\".",
               fixed = TRUE)
  expect_error(fit_valid(liked ~ a + b, data = train, family = "binomial", validation = transform(valid, liked = liked == "yes")),
               "the response in `validation` must be labelled by the training classes \"no\" and \"yes\" (a factor or character vector), not a logical vector.",
               fixed = TRUE)
})

test_that("a validation data frame must hold the response: it is never taken from elsewhere", {
  d <- validation_fixture()
  y <- rep(1000, 20)
  predictors <- d[41:60, c("a", "b")]
  expect_error(fit_valid(y ~ a + b, data = d[1:40, ], validation = predictors),
               "`validation` lacks the column \"y\" of the response `y`: validation data must hold their own targets.",
               fixed = TRUE)
  expect_error(fit_valid(log(y + 10) ~ a + b, data = d[1:40, ], validation = predictors),
               "`validation` lacks the column \"y\" of the response `log(y + 10)`: validation data must hold their own targets.",
               fixed = TRUE)
  expect_error(fit_valid(y ~ a + b, data = d[1:40, ], validation = list(data = predictors)),
               "`validation` lacks the column \"y\" of the response `y`", fixed = TRUE)
  # with the column, its own values are scored
  with_y <- fit_valid(y ~ a + b, data = d[1:40, ], validation = d[41:60, ])
  expect_identical(with_y$trace$valid_rmse[6], sqrt(mean((predict(with_y, d[41:60, ]) - d$y[41:60])^2)))
})

test_that("validation rows without a finite prediction are left out of the scores with a warning", {
  d <- validation_fixture()
  x <- cbind(model.matrix(~ a + b - 1, d), u = d$u)
  clean <- list(x = x[41:60, ], y = d$y[41:60])
  reference <- fit_valid(x[1:40, ], d$y[1:40], scale = FALSE, validation = list(x = clean$x[-3, ], y = clean$y[-3]))
  for (value in c(Inf, -Inf)) {
    bad <- clean
    bad$x[3, "u"] <- value
    expect_warning(fit <- fit_valid(x[1:40, ], d$y[1:40], scale = FALSE, validation = bad),
                   "`validation` holds an infinite value in 1 row (the first is row 3): it is left out of the validation scores.",
                   fixed = TRUE)
    expect_identical(fit$trace, reference$trace, info = value)
  }
  # a finite value too large for the arithmetic gives a prediction that is not a number
  huge <- clean
  huge$x[3, "u"] <- 1e308
  huge$x[3, "a1"] <- 1e308
  expect_warning(fit <- fit_valid(x[1:40, ], d$y[1:40], scale = FALSE, validation = huge, patience = 2),
                 "1 validation row has a prediction that is not a number (its values are too large for the model's arithmetic): the validation scores leave it out.",
                 fixed = TRUE)
  expect_true(all(is.finite(fit$trace$valid_rmse)))
  # binomial: the same for log-loss and AUC
  liked <- d$liked == "yes"
  expect_warning(binomial <- fit_valid(x[1:40, ], liked[1:40], scale = FALSE, family = "binomial",
                                       validation = list(x = huge$x, y = liked[41:60])),
                 "1 validation row has a prediction that is not a number", fixed = TRUE)
  expect_true(all(is.finite(binomial$trace$valid_logloss)) && all(is.finite(binomial$trace$valid_auc)))
})

test_that("a failed fit with a validation fraction leaves R's seed as it was", {
  d <- validation_fixture()
  x <- model.matrix(~ a + b - 1, d)
  set.seed(1)
  other <- fm_train(x[, -1], d$y, factors = c(1, 2), iter = 2)
  one <- replace(numeric(60), 7, 1)
  cases <- list(
    list("start on other variables", quote(fm_train(x, d$y, factors = c(1, 2), validation = 0.2, start = other))),
    list("start with other factors", quote(fm_train(x[, -1], d$y, factors = c(1, 3), validation = 0.2, start = other))),
    list("training weights all 0", quote(fm_train(x, d$y, factors = c(1, 2), validation = 0.99, weights = one))),
    list("formula: training weights all 0", quote(fm_train(y ~ a + b, data = d, factors = c(1, 2), validation = 0.99,
                                                           weights = one)))
  )
  for (case in cases) {
    set.seed(3)
    before <- .Random.seed
    expect_error(eval(case[[2]]), info = case[[1]])
    expect_identical(.Random.seed, before, info = case[[1]])
  }
})

test_that("a matrix fit starts only from a model of the same scaling, as a formula fit does", {
  d <- validation_fixture()
  x <- cbind(model.matrix(~ a + b - 1, d), u = d$u)
  set.seed(1)
  scaled <- fm_train(x, d$y, factors = c(1, 2), iter = 3)
  unscaled <- fm_train(x, d$y, factors = c(1, 2), iter = 3, scale = FALSE)
  wide <- x
  wide[, "u"] <- 4 * x[, "u"]
  message <- paste0("`start` was fitted on data scaled otherwise (`scale` or the columns' training statistics ",
                    "differ): a fit continues only on data scaled the same way.")
  expect_error(fm_train(x, d$y, factors = c(1, 2), scale = FALSE, start = scaled), message, fixed = TRUE)
  expect_error(fm_train(x, d$y, factors = c(1, 2), start = unscaled), message, fixed = TRUE)
  expect_error(fm_train(wide, d$y, factors = c(1, 2), start = scaled), message, fixed = TRUE)
  expect_identical(fm_train(x, d$y, factors = c(1, 2), iter = 0, start = scaled)$weights, scaled$weights)
})

test_that("the scaling statistics are those of the training rows, not of the rows held out", {
  d <- validation_fixture()
  held <- fit_valid(y ~ a + b + u, data = d, validation = 0.5)
  rows <- setdiff(seq_len(60), held$validation_rows)
  u <- held$encoding$predictors[[3]]
  expect_identical(c(u$center, u$scale), c(mean(d$u[rows]), sd(d$u[rows])))
  # the fit of the training rows alone, with R's stream where the held rows' draw left it
  set.seed(1)
  invisible(sample.int(60, 30))
  expect_identical(held$weights, fm_train(y ~ a + b + u, data = d[rows, ], factors = c(1, 2), lambda = 0.05, iter = 6,
                                          init_sd = 0.3)$weights)
  x <- cbind(model.matrix(~ a + b - 1, d), u = c(rep(1, 30), rep(100, 30)))
  on_matrix <- fit_valid(x, d$y, validation = 0.5)
  rows <- setdiff(seq_len(60), on_matrix$validation_rows)
  expect_identical(on_matrix$encoding$scale[ncol(x)],
                   2^round(log2(sqrt(sum(x[rows, "u"]^2) / (length(rows) - 1)))))
})
