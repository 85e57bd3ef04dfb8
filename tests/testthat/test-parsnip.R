# The tidymodels engine; run by `make test-tidymodels`, skipped without the
# packages.

# Skips the calling test without the packages. Loading tune asks the system
# for its time zone when TZ is unset, which warns on machines without
# timedatectl: TZ is set for the calling test, which does not depend on it.
skip_without_tidymodels <- function(packages, frame = parent.frame()) {
  if (!nzchar(Sys.getenv("TZ"))) {
    Sys.setenv(TZ = "UTC")
    do.call(on.exit, list(quote(Sys.unsetenv("TZ")), add = TRUE), envir = frame)
  }
  for (p in packages) skip_if_not_installed(p)
}

test_that("factorization_machine() fits, predicts and tunes through parsnip and tune", {
  skip_without_tidymodels(c("parsnip", "tune", "workflows", "rsample", "dials"))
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
  skip_without_tidymodels(c("parsnip", "tune", "workflows", "dials"))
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

test_that("one fit predicts at every smaller iter, bit for bit a fit of that many sweeps, and tune uses it", {
  skip_without_tidymodels(c("parsnip", "tune", "workflows", "rsample"))
  set.seed(1)
  d <- data.frame(u = factor(sample(letters[1:8], 150, TRUE)), i = factor(sample(LETTERS[1:9], 150, TRUE)))
  d$r <- as.integer(d$u) %% 3 + as.integer(d$i) %% 4 + rnorm(150)
  d$liked <- factor(ifelse(d$r > 2.5, "yes", "no"))
  new <- d[c(1:6, 150), ]
  at <- function(model, formula, iter, seed = 2, ...) {
    set.seed(seed)
    parsnip::fit(parsnip::set_engine(model(iter), "veltrano", ...), formula, data = d)
  }
  # Per mode and prediction type, with a threaded fit and with early stopping
  # (the best sweep up to each iter, by the fit's own rule: a smaller iter
  # can stop at another sweep).
  regression <- function(iter) factorization_machine(factors = 3, iter = iter)
  classification <- function(iter) factorization_machine("classification", factors = 3, iter = iter)
  cases <- list(
    list("numeric", regression, r ~ u + i, "numeric", list()),
    list("threads", regression, r ~ u + i, "numeric", list(threads = 2)),
    list("early stopping", regression, r ~ u + i, "numeric", list(validation = 0.3, patience = 2, init_sd = 0.5)),
    list("class", classification, liked ~ u + i, "class", list()),
    list("prob", classification, liked ~ u + i, "prob", list())
  )
  for (case in cases) {
    one <- do.call(at, c(list(case[[2]], case[[3]], 12), case[[5]]))
    multi <- parsnip::multi_predict(one, new, type = case[[4]], iter = c(12, 1, 7, 3))
    expect_identical(nrow(multi), nrow(new), info = case[[1]])
    for (k in c(1L, 3L, 7L, 12L)) {
      alone <- predict(do.call(at, c(list(case[[2]], case[[3]], k), case[[5]])), new, type = case[[4]])
      from_one <- do.call(rbind, lapply(multi$.pred, function(p) p[p$iter == k, names(alone)]))
      expect_identical(from_one, alone, info = paste(case[[1]], k))
    }
    expect_identical(multi$.pred[[1]]$iter, c(1L, 3L, 7L, 12L), info = case[[1]])
  }
  stopped <- at(regression, r ~ u + i, 12, validation = 0.3, patience = 2, init_sd = 0.5)
  expect_lt(nrow(stopped$fit$trace), 12)
  # Bad iter values, and a fit that kept only its last sweep.
  one <- at(regression, r ~ u + i, 5)
  for (bad in list(0, 6, 2.5, NA, "3", numeric(0))) {
    expect_error(parsnip::multi_predict(one, new, iter = bad),
                 paste0("`iter` must be whole numbers from 1 to the fit's 5 sweeps, not ", Veltrano:::show_value(bad), "."),
                 fixed = TRUE)
  }
  last <- at(regression, r ~ u + i, 5, keep_sweeps = FALSE)
  expect_null(last$fit$kept)
  expect_identical(last$fit$weights, one$fit$weights)
  expect_error(parsnip::multi_predict(last, new, iter = 2),
               "the fit kept only the weights of its last sweep (fitted with the engine's `keep_sweeps = FALSE`, or by an earlier release): predictions after 2 sweeps need a fit that keeps them.",
               fixed = TRUE)
  expect_identical(parsnip::multi_predict(last, new, iter = 5)$.pred[[2]]$.pred, predict(one, new)$.pred[2])

  # tune fits each point of the other parameters once, with its largest iter.
  fm_model <- factorization_machine(factors = tune::tune(), iter = tune::tune())
  grid <- expand.grid(factors = c(2, 4), iter = c(3, 8, 5))
  expect_identical(tune::min_grid(fm_model, grid),
                   tibble::tibble(factors = c(2, 4), iter = c(8, 8), .submodels = list(list(iter = c(3, 5)), list(iter = c(3, 5)))))
  expect_identical(tune::min_grid(fm_model, grid[grid$iter == 3, ])$.submodels, list(list(), list()))
  fits <- 0
  trace(Veltrano::factorization_machine_fit, function() fits <<- fits + 1, print = FALSE)
  on.exit(untrace(Veltrano::factorization_machine_fit), add = TRUE)
  wf <- workflows::add_model(workflows::add_formula(workflows::workflow(), r ~ u + i), fm_model)
  set.seed(3)
  folds <- rsample::vfold_cv(d, v = 3)
  result <- tune::tune_grid(wf, folds, grid = grid)
  expect_identical(fits, 2 * 3)
  metrics <- tune::collect_metrics(result)
  expect_identical(nrow(metrics[metrics$.metric == "rmse" & !is.na(metrics$mean), ]), 6L)
})

test_that("the engine's arguments left out are fm_train()'s defaults for the mode's family and penalty form", {
  skip_without_tidymodels("parsnip")
  set.seed(1)
  d <- data.frame(u = factor(sample(letters[1:8], 100, TRUE)), i = factor(sample(LETTERS[1:9], 100, TRUE)))
  d$r <- as.integer(d$u) %% 3 + as.integer(d$i) %% 4 + rnorm(100)
  d$liked <- factor(ifelse(d$r > 2.5, "yes", "no"))
  same_fit <- function(model, formula, ...) {
    set.seed(4)
    engine <- parsnip::fit(model, formula, data = d)$fit
    set.seed(4)
    direct <- fm_train(formula, data = d, progress = FALSE, ...)
    expect_identical(engine$weights, direct$weights)
    expect_identical(engine$settings, direct$settings)
  }
  same_fit(factorization_machine(), r ~ u + i)
  same_fit(factorization_machine("classification"), liked ~ u + i, family = "binomial")
  same_fit(parsnip::set_engine(factorization_machine(), "veltrano", penalty_type = "weight"), r ~ u + i,
           penalty = "weight")
  # a penalty given replaces its order's lambda only
  lambda <- Veltrano:::family_defaults("binomial", "entry")$lambda
  same_fit(parsnip::set_engine(factorization_machine("classification", penalty = 0.3), "veltrano",
                               penalty_type = "entry"),
           liked ~ u + i, family = "binomial", penalty = "entry", lambda = c(lambda[1], 0.3, lambda[3]))
})
