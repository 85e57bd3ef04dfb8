# The tidymodels engine; run by `make test-tidymodels`, skipped without the
# packages.

test_that("fm_regression() fits, predicts and tunes through parsnip and tune", {
  # Loading tune asks the system for its time zone when TZ is unset, which
  # warns on machines without timedatectl; the test does not depend on it.
  if (!nzchar(Sys.getenv("TZ"))) {
    Sys.setenv(TZ = "UTC")
    on.exit(Sys.unsetenv("TZ"), add = TRUE)
  }
  skip_if_not_installed("parsnip")
  skip_if_not_installed("tune")
  skip_if_not_installed("workflows")
  skip_if_not_installed("rsample")
  skip_if_not_installed("dials")
  set.seed(1)
  d <- data.frame(u = factor(sample(letters[1:8], 120, TRUE)), i = factor(sample(LETTERS[1:9], 120, TRUE)))
  d$r <- as.integer(d$u) %% 3 + as.integer(d$i) %% 4 + rnorm(120)
  model <- parsnip::set_engine(fm_regression(factors = 3, penalty = 0.05, iter = 6), "veltrano",
                              penalty_type = "sqrt")
  set.seed(2)
  fitted <- parsnip::fit(model, r ~ u + i, data = d)
  set.seed(2)
  linear <- Veltrano:::family_defaults("gaussian", "sqrt")$lambda[1]
  direct <- fm_train(r ~ u + i, data = d, factors = c(1, 3), lambda = c(linear, 0.05, 0.05), iter = 6,
                     penalty = "sqrt")
  expect_identical(fitted$fit$weights, direct$weights)
  expect_identical(predict(fitted, d[1:4, ])$.pred, predict(direct, d[1:4, ]))

  tuned <- parsnip::set_engine(fm_regression(factors = tune::tune(), penalty = tune::tune(), iter = 5), "veltrano")
  wf <- workflows::add_model(workflows::add_formula(workflows::workflow(), r ~ u + i), tuned)
  set.seed(3)
  result <- tune::tune_grid(wf, rsample::vfold_cv(d, v = 3), grid = expand.grid(factors = c(2, 4), penalty = c(0.01, 0.1)))
  best <- tune::select_best(result, metric = "rmse")
  expect_true(best$factors %in% c(2, 4) && best$penalty %in% c(0.01, 0.1))
  expect_identical(nrow(tune::collect_metrics(result)), 8L)
})

test_that("fm_regression() refuses an unknown mode", {
  skip_if_not_installed("parsnip")
  expect_error(fm_regression(mode = "censored regression"),
               "`mode` must be \"regression\" or \"classification\", not \"censored regression\".", fixed = TRUE)
})

test_that("fm_regression() classifies: a binomial fit, classes and probabilities", {
  skip_if_not_installed("parsnip")
  set.seed(1)
  d <- data.frame(u = factor(sample(letters[1:8], 120, TRUE)), i = factor(sample(LETTERS[1:9], 120, TRUE)))
  d$liked <- factor(ifelse(as.integer(d$u) %% 3 + as.integer(d$i) %% 4 + rnorm(120) > 2.5, "yes", "no"))
  model <- parsnip::set_engine(fm_regression("classification", factors = 3, iter = 6), "veltrano")
  set.seed(2)
  fitted <- parsnip::fit(model, liked ~ u + i, data = d)
  set.seed(2)
  direct <- fm_train(liked ~ u + i, data = d, family = "binomial", factors = c(1, 3), iter = 6)
  expect_identical(fitted$fit$weights, direct$weights)
  expect_identical(predict(fitted, d[1:4, ])$.pred_class, predict(direct, d[1:4, ], type = "class"))
  expect_identical(predict(fitted, d[1:4, ], type = "prob")$.pred_yes, predict(direct, d[1:4, ]))
})
