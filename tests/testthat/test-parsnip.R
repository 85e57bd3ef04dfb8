# The tidymodels engine; run by `make test-tidymodels`, skipped without the
# packages.

test_that("factorization_machine() fits, predicts and tunes through parsnip and tune", {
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
  model <- parsnip::set_engine(factorization_machine(factors = 3, penalty = 0.05, iter = 6), "veltrano",
                               penalty_type = "sqrt")
  set.seed(2)
  fitted <- parsnip::fit(model, r ~ u + i, data = d)
  set.seed(2)
  linear <- Veltrano:::family_defaults("gaussian", "sqrt")$lambda[1]
  direct <- fm_train(r ~ u + i, data = d, factors = c(1, 3), lambda = c(linear, 0.05, 0.05), iter = 6,
                     penalty = "sqrt")
  expect_identical(fitted$fit$weights, direct$weights)
  expect_identical(predict(fitted, d[1:4, ])$.pred, predict(direct, d[1:4, ]))
  # the engine's predictions are silent about levels the fit never saw
  new <- data.frame(u = factor("z", levels = c(levels(d$u), "z")), i = d$i[1])
  expect_silent(expect_identical(predict(fitted, new)$.pred, predict(direct, new, unseen = "ignore")))

  tuned <- factorization_machine(factors = tune::tune(), penalty = tune::tune(), iter = 5)
  wf <- workflows::add_model(workflows::add_formula(workflows::workflow(), r ~ u + i), tuned)
  set.seed(3)
  result <- tune::tune_grid(wf, rsample::vfold_cv(d, v = 3), grid = expand.grid(factors = c(2, 4), penalty = c(0.01, 0.1)))
  best <- tune::select_best(result, metric = "rmse")
  expect_true(best$factors %in% c(2, 4) && best$penalty %in% c(0.01, 0.1))
  expect_identical(nrow(tune::collect_metrics(result)), 8L)
})

test_that("factorization_machine() refuses an unknown mode or engine", {
  skip_if_not_installed("parsnip")
  cases <- list(
    list(quote(factorization_machine(mode = "censored regression")),
         "`mode` must be \"regression\" or \"classification\", not \"censored regression\"."),
    list(quote(factorization_machine(mode = c("regression", "classification"))),
         "`mode` must be \"regression\" or \"classification\", not c(\"regression\", \"classification\")."),
    list(quote(factorization_machine(engine = "glmnet")), "`engine` must be \"veltrano\", not \"glmnet\"."),
    list(quote(factorization_machine(engine = NULL)), "`engine` must be \"veltrano\", not NULL.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  expect_s3_class(factorization_machine(), "factorization_machine")
})

test_that("fm_regression() is a deprecated alias: one warning per session, the same model", {
  skip_if_not_installed("parsnip")
  rm(list = ls(Veltrano:::deprecation), envir = Veltrano:::deprecation)
  k <- 4
  expect_warning(old <- fm_regression("classification", factors = k, iter = 6),
                 "`fm_regression()` is deprecated and will be removed in the next release: use `factorization_machine()`",
                 fixed = TRUE, class = "deprecatedWarning")
  expect_no_warning(again <- fm_regression(penalty = 0.2))
  new <- factorization_machine("classification", factors = k, iter = 6)
  expect_identical(old$mode, new$mode)
  expect_identical(old$engine, "veltrano")
  expect_identical(lapply(old$args, rlang::eval_tidy), lapply(new$args, rlang::eval_tidy))
  expect_identical(rlang::eval_tidy(again$args$penalty), 0.2)
  expect_identical(again$mode, "regression")
  # set_engine() as the alias was used before still works
  expect_identical(parsnip::set_engine(again, "veltrano")$engine, "veltrano")
})

test_that("factorization_machine() classifies: a binomial fit, classes and probabilities", {
  skip_if_not_installed("parsnip")
  set.seed(1)
  d <- data.frame(u = factor(sample(letters[1:8], 120, TRUE)), i = factor(sample(LETTERS[1:9], 120, TRUE)))
  d$liked <- factor(ifelse(as.integer(d$u) %% 3 + as.integer(d$i) %% 4 + rnorm(120) > 2.5, "yes", "no"))
  model <- factorization_machine("classification", factors = 3, iter = 6)
  set.seed(2)
  fitted <- parsnip::fit(model, liked ~ u + i, data = d)
  set.seed(2)
  direct <- fm_train(liked ~ u + i, data = d, family = "binomial", factors = c(1, 3), iter = 6)
  expect_identical(fitted$fit$weights, direct$weights)
  expect_identical(predict(fitted, d[1:4, ])$.pred_class, predict(direct, d[1:4, ], type = "class"))
  expect_identical(predict(fitted, d[1:4, ], type = "prob")$.pred_yes, predict(direct, d[1:4, ]))
})

test_that("the engine's tunable parameters have the model's ranges, and ids go by name through a workflow", {
  if (!nzchar(Sys.getenv("TZ"))) {
    Sys.setenv(TZ = "UTC")
    on.exit(Sys.unsetenv("TZ"), add = TRUE)
  }
  skip_if_not_installed("parsnip")
  skip_if_not_installed("tune")
  skip_if_not_installed("workflows")
  skip_if_not_installed("dials")
  tuned <- factorization_machine(factors = tune::tune(), penalty = tune::tune(), penalty_linear = tune::tune(),
                                 iter = tune::tune())
  params <- tune::extract_parameter_set_dials(tuned)
  ranges <- lapply(params$object, function(p) dials::range_get(p, original = TRUE))
  names(ranges) <- params$id
  expect_identical(unlist(ranges$factors), c(lower = 4, upper = 256))
  expect_equal(unlist(ranges$penalty), c(lower = 0.01, upper = 5))
  expect_equal(unlist(ranges$penalty_linear), c(lower = 0.01, upper = 5))
  expect_identical(unlist(ranges$iter), c(lower = 5L, upper = 60L))
  # add_formula() hands integer id columns over as doubles: named in the
  # engine's ids they are categories, and unnamed they draw the ids warning
  set.seed(1)
  d <- data.frame(userId = sample.int(30, 300, TRUE), movieId = sample.int(40, 300, TRUE))
  d$r <- d$userId %% 3 + d$movieId %% 4 + rnorm(300)
  fm_model <- parsnip::set_engine(factorization_machine(factors = 2, iter = 3), "veltrano", ids = c("userId", "movieId"))
  wf <- workflows::add_model(workflows::add_formula(workflows::workflow(), r ~ userId + movieId), fm_model)
  fitted <- workflows::extract_fit_engine(parsnip::fit(wf, d))
  expect_identical(length(fitted$variable_names), length(unique(d$userId)) + length(unique(d$movieId)))
  plain <- workflows::add_model(workflows::add_formula(workflows::workflow(), r ~ userId + movieId),
                                factorization_machine(factors = 2, iter = 3))
  expect_warning(parsnip::fit(plain, d), "the whole-number columns `userId` (30 distinct values), `movieId`",
                 fixed = TRUE)
})
