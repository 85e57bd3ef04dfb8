# Families and case weights in the R layer: responses, predictions, the
# accessors of a binomial fit, weighted fits, the weighted trace and fm_cv.

# 80 rows of two one-hot variables (5 and 7 levels) and a numeric one, with a
# 0/1 target that depends on both categories.
family_fixture <- function() {
  set.seed(5)
  n <- 80
  x <- cbind(outer(seq_len(n) %% 5, 0:4, "==") + 0, outer(seq_len(n) %% 7, 0:6, "==") + 0, seq_len(n) / n)
  colnames(x) <- paste0("v", seq_len(ncol(x)))
  eta <- (seq_len(n) %% 5 - 2) - (seq_len(n) %% 7 - 3) / 2
  y01 <- as.double(stats::runif(n) < 1 / (1 + exp(-eta)))
  list(x = x, y = y01 + eta / 4, y01 = y01)
}

fit_at <- function(...) {
  set.seed(1)
  fm_train(..., factors = c(1, 2, 1), lambda = 0.05, iter = 8, init_sd = 0.3)
}

test_that("binomial responses: a two-level factor, a logical or 0/1 numbers, anything else an error", {
  d <- family_fixture()
  levels01 <- c("no", "yes")
  as_factor <- factor(levels01[d$y01 + 1], levels01)
  numeric_fit <- fit_at(d$x, d$y01, family = "binomial")
  for (y in list(as_factor, d$y01 == 1, as.integer(d$y01)))
    expect_identical(fit_at(d$x, y, family = "binomial")$weights, numeric_fit$weights)
  expect_identical(fit_at(d$x, as_factor, family = stats::binomial())$weights, numeric_fit$weights)
  # glm()'s forms of a family: the function, its value, its name
  for (family in list(binomial, stats::binomial(), quote(binomial))) {
    fit <- eval(bquote(fit_at(d$x, as_factor, family = .(family))))
    expect_identical(fit$weights, numeric_fit$weights)
    expect_identical(fit$family, "binomial")
  }
  expect_identical(fit_at(d$x, d$y, family = gaussian)$weights, fit_at(d$x, d$y)$weights)
  x <- d$x[1:3, ]
  cases <- list(
    list("three levels", factor(c("a", "b", "c")),
         "`y` must be a factor with two levels for family = \"binomial\" (the second is the event), but it has 3: c(\"a\", \"b\", \"c\")."),
    list("not 0 or 1", c(0, 1, 0.5), "`y` must hold 0 or 1 for family = \"binomial\"; entry 3 is 0.5."),
    list("missing", c(TRUE, NA, FALSE), "`y` must not be missing; entry 2 is NA."),
    list("character", c("a", "b", "a"),
         "`y` must be a two-level factor, a logical vector or 0/1 numbers for family = \"binomial\", not a character vector."),
    list("Date", as.Date("2024-01-01") + 0:2,
         "`y` must be a two-level factor, a logical vector or 0/1 numbers for family = \"binomial\", not an object of class Date."),
    list("short", c(0, 1), "`y` has 2 values, but `x` has 3 rows: give one target per row.")
  )
  for (case in cases)
    expect_error(fm_train(x, case[[2]], family = "binomial"), case[[3]], fixed = TRUE, info = case[[1]])
  frame <- data.frame(u = c("a", "b", "a"), r = c(1, 2, 3))
  expect_error(fm_train(r ~ u, data = frame, family = "binomial"),
               "the response `r` must hold 0 or 1 for family = \"binomial\"; entry 2 is 2.", fixed = TRUE)
  others <- list(
    list("family", quote(fm_train(x, c(0, 1, 0), family = "poisson")), "`family` must be \"gaussian\" or \"binomial\", not \"poisson\"."),
    list("family function", quote(fm_train(x, c(0, 1, 0), family = mean)),
         "`family` must be \"gaussian\" or \"binomial\", or the family function or object of one, not a function that gives no family."),
    list("poisson function", quote(fm_train(x, c(0, 1, 0), family = poisson)),
         "`family` must be \"gaussian\" or \"binomial\" (identity and logit links), not the poisson family with the log link."),
    list("link", quote(fm_train(x, c(0, 1, 0), family = stats::binomial("probit"))),
         "`family` must be \"gaussian\" or \"binomial\" (identity and logit links), not the binomial family with the probit link."),
    list("negative weight", quote(fm_train(x, c(0, 1, 0), weights = c(1, -1, 1))), "`weights` must be finite numbers of 0 or more; entry 2 is -1."),
    list("NA weight", quote(fm_train(x, c(0, 1, 0), weights = c(1, 1, NA))), "`weights` must be finite numbers of 0 or more; entry 3 is NA."),
    list("short weights", quote(fm_train(x, c(0, 1, 0), weights = c(1, 1))), "`weights` has 2 values, but `x` has 3 rows: give one weight per row."),
    list("zero weights", quote(fm_train(x, c(0, 1, 0), weights = c(0, 0, 0))), "`weights` are all 0: at least one row must count."),
    list("text weights", quote(fm_train(x, c(0, 1, 0), weights = c("1", "2", "1"))), "`weights` must be a numeric vector of case weights, one per row, not a character vector."),
    list("class of a regression", quote(predict(numeric_fit0, x, type = "class")),
         "`type = \"class\"` needs a binomial fit; this model is gaussian: predict \"response\" or \"link\"."),
    list("unknown type", quote(predict(numeric_fit, x, type = "prob")), "`type` must be \"response\", \"link\" or \"class\", not \"prob\"."),
    list("residual type", quote(residuals(numeric_fit, type = "pearson")), "`type` must be \"deviance\" or \"response\", not \"pearson\".")
  )
  numeric_fit0 <- fit_at(d$x, d$y)
  for (case in others) expect_error(eval(case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
})

test_that("a binomial fit predicts probabilities, linear predictors and classes, and its accessors follow", {
  d <- family_fixture()
  liked <- factor(ifelse(d$y01 == 1, "yes", "no"))
  fit <- fit_at(d$x, liked, family = "binomial")
  link <- predict(fit, d$x, type = "link")
  p <- predict(fit, d$x)
  expect_identical(p, 1 / (1 + exp(-link)))
  expect_equal(fitted(fit), p, tolerance = 1e-12)
  expect_identical(predict(fit, d$x, type = "class"), factor(ifelse(p > 0.5, "yes", "no"), c("no", "yes")))
  expect_identical(predict(fit_at(d$x, d$y01 == 1, family = "binomial"), d$x[1:4, ], type = "class"), p[1:4] > 0.5)
  expect_identical(predict(fit, d$x, truncate = FALSE), p)
  # no clamp: the linear predictor runs past the 0/1 target range
  expect_true(any(abs(link) > 1))
  expect_equal(residuals(fit, type = "response"), d$y01 - fitted(fit), tolerance = 1e-12)
  deviance <- residuals(fit)
  expect_equal(sum(deviance^2) / 2 / nobs(fit), fit$logloss, tolerance = 1e-10)
  expect_identical(sign(deviance), sign(d$y01 - fitted(fit)))
  expect_identical(names(glance(fit)), c("nobs", "logloss", "auc", "factors", "lambda", "iter"))
  expect_identical(glance(fit)$auc, fit$auc)
  expect_gt(fit$auc, 0.8)
  augmented <- augment(fit, data = data.frame(d$x), type.predict = "class")
  expect_identical(augmented$.fitted, predict(fit, type = "class"))
  expect_identical(augmented$.resid, deviance)
})

test_that("the reference AUC counts pairs by their weights and ties by one half", {
  expect_identical(reference_auc(c(0, 1, 0, 1), c(0.1, 0.4, 0.4, 0.9)), 0.875)
  # weight 2 on a case is that case twice
  expect_identical(reference_auc(c(0, 1, 0, 1), c(0.1, 0.4, 0.4, 0.9), c(1, 2, 1, 1)),
                   reference_auc(c(0, 1, 1, 0, 1), c(0.1, 0.4, 0.4, 0.4, 0.9)))
  expect_identical(reference_auc(c(1, 1), c(0.2, 0.3)), NA_real_)
})

test_that("the training AUC of the native scorer is R's, within rounding", {
  d <- family_fixture()
  w <- rep_len(c(1, 2, 0.5, 0), 80)
  for (weights in list(NULL, w)) {
    fit <- fit_at(d$x, d$y01, family = "binomial", weights = weights)
    expect_equal(fit$auc, reference_auc(d$y01, fit$linear.predictors, weights), tolerance = 1e-12)
    set.seed(4)
    held <- fm_train(d$x, d$y01, family = "binomial", weights = weights, validation = 0.25, factors = c(1, 2), iter = 3)
    train <- -held$validation_rows
    expect_equal(held$auc, reference_auc(d$y01[train], held$linear.predictors[train], weights[train]),
                 tolerance = 1e-12)
  }
})

test_that("weights of 1 give the unweighted fit bit for bit, in every method and family", {
  d <- family_fixture()
  frame <- data.frame(a = factor(seq_len(80) %% 5), b = factor(seq_len(80) %% 7), y = d$y, y01 = d$y01, w = 1)
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") d$y else d$y01
    plain <- fit_at(d$x, y, family = family)
    weighted <- fit_at(d$x, y, family = family, weights = rep(1, 80))
    expect_identical(weighted$weights, plain$weights, info = family)
    expect_identical(fitted(weighted), fitted(plain), info = family)
    expect_identical(weights(weighted), rep(1, 80), info = family)
    expect_null(weights(plain))
    form <- if (family == "gaussian") y ~ a + b else y01 ~ a + b
    expect_identical(fit_at(form, data = frame, family = family, weights = w)$weights,
                     fit_at(form, data = frame, family = family)$weights, info = family)
  }
})

test_that("integer weights fit like repeated rows, for both losses", {
  d <- family_fixture()
  counts <- rep_len(c(1, 0, 2, 3), 80)
  repeated <- rep(seq_len(80), counts)
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") d$y else d$y01
    weighted <- fit_at(d$x, y, family = family, weights = counts)
    copies <- fit_at(d$x[repeated, ], y[repeated], family = family)
    expect_equal(weighted$weights, copies$weights, tolerance = 1e-9, info = family)
    expect_equal(predict(weighted, d$x), predict(copies, d$x), tolerance = 1e-9, info = family)
    expect_identical(nobs(weighted), sum(counts > 0))
  }
  # the standardisation of a numeric column counts each row with its weight too
  frame <- data.frame(a = factor(seq_len(80) %% 5), b = factor(seq_len(80) %% 7), z = d$x[, 13], y = d$y, n = counts)
  by_formula <- fit_at(y ~ a + b + z, data = frame, weights = n)
  expect_equal(by_formula$weights, fit_at(y ~ a + b + z, data = frame[repeated, ])$weights, tolerance = 1e-9)
  # rows left out by subset and na.action take their weights with them
  frame$y[2] <- NA
  kept <- suppressMessages(fit_at(y ~ a + b + z, data = frame, weights = n, subset = -1))
  expect_identical(kept$weights, fit_at(y ~ a + b + z, data = frame[-(1:2), ], weights = n)$weights)
})

test_that("the trace scores validation rows by their weighted log-loss and AUC", {
  d <- family_fixture()
  train <- 1:60
  valid <- 61:80
  w <- rep_len(c(1, 2, 0.5), 80)
  fit <- fit_at(d$x[train, ], d$y01[train], family = "binomial", weights = w[train],
                validation = list(x = d$x[valid, ], y = d$y01[valid], weights = w[valid]))
  expect_identical(names(fit$trace), c("sweep", "train_logloss", "valid_logloss", "valid_auc"))
  last <- fit$trace[8, ]
  eta <- predict(fit, d$x[valid, ], type = "link")
  expect_equal(last$valid_logloss, weighted.mean(ifelse(d$y01[valid] == 1, log1p(exp(-eta)), log1p(exp(eta))), w[valid]),
               tolerance = 1e-12)
  expect_equal(last$valid_auc, reference_auc(d$y01[valid], eta, w[valid]), tolerance = 1e-12)
  expect_equal(last$train_logloss, fit$logloss, tolerance = 1e-12)
  gaussian <- fit_at(d$x[train, ], d$y[train], weights = w[train],
                     validation = list(x = d$x[valid, ], y = d$y[valid], weights = w[valid]))
  expect_equal(gaussian$trace$valid_rmse[8],
               sqrt(sum(w[valid] * (d$y[valid] - predict(gaussian, d$x[valid, ]))^2) / sum(w[valid])), tolerance = 1e-12)
  # a validation fraction takes the held-out rows' weights along
  set.seed(9)
  held <- fm_train(d$x, d$y01, family = "binomial", weights = w, validation = 0.25, factors = c(1, 2), iter = 3)
  rows <- held$validation_rows
  expect_equal(held$trace$valid_auc[3], reference_auc(d$y01[rows], predict(held, d$x[rows, ], type = "link"), w[rows]),
               tolerance = 1e-12)
  expect_identical(weights(held), w)
})

test_that("fm_cv chooses by the weighted held-out log-loss for binomial", {
  d <- family_fixture()
  frame <- data.frame(a = factor(seq_len(80) %% 5), b = factor(seq_len(80) %% 7), liked = d$y01 == 1,
                      w = rep_len(c(1, 2), 80))
  cv <- fm_cv(liked ~ a + b, data = frame, family = "binomial", weights = w, factors = c(1, 2),
              lambda = list(0.01, 1), iter = 4, folds = 3, seed = 1)
  expect_identical(names(cv$cv), c("point", "factors", "lambda", "sweep", "logloss", "se", "auc"))
  expect_identical(dim(cv$fold_logloss), c(2L, 3L, 4L))
  expect_identical(cv$best$logloss, min(cv$cv$logloss))
  expect_identical(cv$fit$family, "binomial")
  expect_identical(weights(cv$fit), frame$w)
  expect_output(print(cv), "CV log-loss")
})
