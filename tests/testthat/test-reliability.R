# Degenerate fits, formula variables from the environment, and the messages
# for data the package cannot use: each case here once passed silently or
# ended in a message that did not say what was wrong.

test_that("a fit that broke down, learnt nothing or ended worse than the mean says so", {
  cases <- list(
    list("overflowing targets", diag(3), rep(1e308, 3), list(),
         "the fit broke down: 3 of its 3 fitted values are not numbers (NaN) and every factor weight is zero"),
    list("overflowing data", diag(3) * 1e300, c(1, 2, 3) * 1e10, list(scale = FALSE),
         "the fit broke down: 3 of its 3 fitted values are not numbers (NaN)"),
    # 1e-300 squared underflows: the clamped RMSE shows 0, yet every fitted
    # value is the smallest target.
    list("tiny targets", diag(3), c(1, 2, 3) * 1e-300, list(),
         "the fit is worse than predicting the training mean: its training RMSE is 1.58 times"),
    list("factors that cannot move", diag(3), c(1, 2, 3), list(factors = c(0, 2), init_sd = 0),
         "every factor weight of the fit is zero, so it predicts one value for every case: with `init_sd = 0`"),
    list("a random intercept", cbind(c(1, 0, 2), 0), c(1, 2, 3), list(factors = 0, intercept = FALSE),
         "`intercept = FALSE` keeps the intercept's random start")
  )
  for (case in cases) {
    set.seed(1)
    expect_warning(do.call(fm_train, c(list(case[[2]], case[[3]]), case[[4]])), case[[5]], fixed = TRUE,
                   info = case[[1]])
  }
  # Equal targets are fitted exactly (RMSE 0, a correct answer), the fixture
  # well, and a fit of no sweeps is the initial model the user asked for.
  quiet <- list(list(diag(3), c(1, 1, 1) * 1e-300), list(diag(3), c(1, 1, 1)), list(diag(3), c(0, 0, 0)),
                list(cbind(c(1, 0, 1, 1), c(0, 1, 1, 0)), c(1, 2, 3.5, 1.2)),
                list(diag(3), c(1, 2, 3) * 1e6, iter = 0))
  for (case in quiet) {
    set.seed(1)
    expect_no_warning(do.call(fm_train, case))
  }
})

test_that("fitted values are in the order of the rows, also with rows without entries at the end", {
  # The fit moves the last row with entries behind the empty ones; its fitted
  # values are those of the rows as given, as predict() gives them.
  x <- rbind(cbind(c(1, 0, 2, 1), c(0, 1, 1, 2)), 0, 0)
  y <- c(1, 2, 3.5, 1.2, 10, 20)
  set.seed(1)
  fit <- fm_train(x, y, factors = c(1, 2))
  expect_equal(fitted(fit), predict(fit, x), tolerance = 1e-12)
  expect_identical(fitted(fit)[5], fitted(fit)[6])
})

test_that("summary() refuses an inconsistent model as print() does", {
  set.seed(1)
  fit <- fm_train(cbind(c(1, 0, 1, 1), c(0, 1, 1, 0)), c(1, 2, 3.5, 1.2), factors = c(1, 2))
  fit$variables <- NA
  expect_error(summary(fit), "`object` is not a consistent fitted model: `variables` must be a single whole number",
               fixed = TRUE)
})

test_that("every formula variable comes from newdata, never from the environment", {
  d <- data.frame(y = c(1, 2.5, 2, 4, 3.5, 5), u = c(1, 0, 2, 1, 3, 2), w = c(0, 1, 1, 2, 0, 1))
  w <- c(5, 5, 5, 5, 5, 5)
  set.seed(1)
  in_data <- fm_train(y ~ u + w, data = d, factors = c(1, 2))
  expect_error(predict(in_data, d[, "u", drop = FALSE]), "`newdata` lacks the column \"w\", which the model uses.",
               fixed = TRUE)
  # A variable that training took from the environment must be in newdata too.
  v <- d$w
  set.seed(1)
  from_env <- fm_train(y ~ u + v, data = d[c("y", "u")], factors = c(1, 2))
  expect_error(predict(from_env, d), "`newdata` lacks the column \"v\", which the model uses.", fixed = TRUE)
  expect_identical(predict(from_env, transform(d, v = w)), predict(in_data, d))
  # Functions of base R and its constants work at prediction, as in training.
  set.seed(1)
  logged <- fm_train(y ~ log(u + 1) + I(w * pi), data = d, factors = c(1, 2))
  set.seed(1)
  plain <- fm_train(y ~ lu + wp, data = data.frame(y = d$y, lu = log(d$u + 1), wp = d$w * pi), factors = c(1, 2))
  expect_identical(predict(logged, d[c("u", "w")]), predict(plain, data.frame(lu = log(d$u + 1), wp = d$w * pi)))
})

test_that("a model fitted inside a function keeps none of its frame", {
  fit_inside <- function(model) {
    big <- rnorm(1e6)
    local_square <- function(x) x^2
    d <- data.frame(y = c(1, 2.5, 2, 4, 3.5, 5), u = c(1, 0, 2, 1, 3, 2))
    list(plain = fm_train(y ~ u, data = d, factors = c(1, 2), model = model),
         local = fm_train(y ~ local_square(u), data = d, factors = c(1, 2)), d = d)
  }
  set.seed(1)
  out <- fit_inside(FALSE)
  expect_lt(length(serialize(out$plain, NULL)), 5000)
  set.seed(1)
  expect_lt(length(serialize(fit_inside(TRUE)$plain, NULL)), 10000)
  expect_identical(environment(out$plain$encoding$terms), baseenv())
  # A function known only inside that frame is not found at prediction.
  expect_error(predict(out$local, out$d), "could not find function \"local_square\"", fixed = TRUE)
})

test_that("data the package cannot use get messages that say why", {
  d <- data.frame(y = c(1, 2, 3), u = c(1, 2, 3), g = factor(c("a", "b", "a")))
  d$t <- as.difftime(c(1, 2, 3), units = "days")
  d$z <- complex(real = 1:3)
  cases <- list(
    list("0-row data frame", quote(fm_train(y ~ u + g, data = d[0, ])), "`data` has no rows: there is nothing to fit."),
    list("0-row matrix", quote(fm_train(matrix(0, 0, 2), numeric(0))), "`x` has no rows: there is nothing to fit."),
    list("difftime", quote(fm_train(y ~ t, data = d)),
         paste0("predictor `t` is of type difftime, which is not supported: give numbers, Dates, date-times ",
                "(POSIXct), factors, character or logical columns (say as.numeric(t, units = \"days\")).")),
    list("complex", quote(fm_train(y ~ z, data = d)),
         paste0("predictor `z` is of type complex, which is not supported: give numbers, Dates, date-times ",
                "(POSIXct), factors, character or logical columns.")),
    list("difftime at prediction", quote(predict(fit, transform(d, u = t))),
         "`newdata` predictor `u` must be numeric, as in training, not difftime.")
  )
  set.seed(1)
  fit <- fm_train(y ~ u + g, data = d, factors = c(1, 2))
  for (case in cases) expect_error(eval(case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
})

test_that("infinite values in newdata give NA with a warning, the other rows their predictions", {
  x <- cbind(c(1, 0, 2, 1), c(0, 1, 1, 2))
  set.seed(1)
  fit <- fm_train(x, c(1, 2, 3.5, 1.2), factors = c(1, 2))
  bad <- x
  bad[2, 1] <- Inf
  bad[4, 2] <- -Inf
  expect_warning(p <- predict(fit, bad), "`newdata` holds an infinite value in 2 rows (the first is row 2): their predictions are NA.",
                 fixed = TRUE)
  expect_identical(p, replace(predict(fit, x), c(2, 4), NA))
  d <- data.frame(y = c(1, 2.5, 2, 4), u = c(1, 0, 2, 1), g = c("a", "b", "a", "b"))
  set.seed(1)
  fit <- fm_train(y ~ u + g, data = d, factors = c(1, 2))
  expect_warning(p <- predict(fit, transform(d, u = c(1, Inf, 2, 1))),
                 "`newdata` holds an infinite value in 1 row (the first is row 2): its prediction is NA.", fixed = TRUE)
  expect_identical(p, replace(predict(fit, d), 2, NA))
})

test_that("running out of memory says what was being allocated, with the native message and class", {
  skip_if_not_installed("processx")
  skip_if_not(can_limit_memory(), "cannot limit the address space of a child R here")
  child <- function() {
    # 2 x 10^5 cases and 3000 factors of order 3: 14.4 GB of power sums.
    x <- matrix(1, 200000, 1)
    e <- tryCatch(Veltrano::fm_train(x, rep(1, 200000), factors = c(0, 0, 3000), iter = 1),
                  error = function(e) e)
    list(message = conditionMessage(e), class = class(e))
  }
  out <- run_limited(child, limit_kb = 1500000)
  expect_identical(out$message, paste0("std::bad_alloc: out of memory in the fit of 200,000 cases, 200,000 entries ",
                                       "and 1 variable, whose main storage is power sums 14.4 GB, ",
                                       "index of the entries 2.4 MB, weights 24 kB."))
  expect_identical(out$class[1], "std::bad_alloc")
})

test_that("uniform case weights of any size fit like no weights", {
  set.seed(5)
  x <- cbind(outer(seq_len(40) %% 4, 0:3, "==") + 0, u = seq_len(40) * 10)
  y <- seq_len(40) %% 4 + x[, "u"] / 200 + rnorm(40, sd = 0.1)
  liked <- y > median(y)
  for (family in c("gaussian", "binomial")) {
    target <- if (family == "gaussian") y else liked
    fit <- function(...) {
      set.seed(1)
      fm_train(x, target, factors = c(1, 2), iter = 5, family = family, ...)
    }
    plain <- fit()
    for (w in c(1e307, 5e-324, 3, 2^-1000)) {
      expect_no_warning(weighted <- fit(weights = rep(w, 40)))
      expect_equal(weighted$weights, plain$weights, tolerance = 1e-12, info = paste(family, w))
      expect_identical(weighted$encoding$scale, plain$encoding$scale, info = paste(family, w))
      expect_identical(weights(weighted), rep(w, 40))
    }
    # a power of two is no rounding at all, and the weights' ratios are what counts
    expect_identical(fit(weights = rep(2^-1074, 40))$weights, plain$weights)
    ratio <- rep_len(c(1, 3, 0, 2), 40)
    expect_identical(fit(weights = ratio * 2^-1000, scale = FALSE)$weights, fit(weights = ratio, scale = FALSE)$weights)
    expect_identical(fit(weights = ratio * 2^1000, scale = FALSE)$weights, fit(weights = ratio, scale = FALSE)$weights)
  }
  frame <- data.frame(y = y, g = factor(seq_len(40) %% 4), u = x[, "u"])
  set.seed(1)
  by_formula <- fm_train(y ~ g + u, data = frame, factors = c(1, 2), iter = 5)
  for (w in c(1e307, 5e-324)) {
    set.seed(1)
    weighted <- fm_train(y ~ g + u, data = frame, factors = c(1, 2), iter = 5, weights = rep(w, 40))
    expect_equal(weighted$weights, by_formula$weights, tolerance = 1e-6, info = w)
  }
})

test_that("the poor-fit warning compares a weighted fit with the weighted mean", {
  # two heavy rows at -10 and 10 among light zeros: the weighted mean is 0 and
  # its weighted RMSE 9.8, well above the unweighted spread of the targets (4.5)
  x <- matrix(1, 10, 1)
  y <- c(rep(0, 8), -10, 10)
  w <- c(rep(0.01, 8), 1, 1)
  set.seed(1)
  expect_no_warning(fit <- fm_train(x, y, factors = 0, iter = 3, weights = w))
  expect_equal(fit$rmse, sqrt(sum(w * (y - sum(w * y) / sum(w))^2) / sum(w)), tolerance = 1e-12)
  # the rows a validation fraction holds out are not training rows
  set.seed(1)
  expect_no_warning(fm_train(cbind(x, c(rep(0, 5), rep(1, 5))), c(rep(0, 5), rep(100, 5)), factors = c(1, 0),
                             iter = 10, validation = 0.3))
})

test_that("augment() of an na.exclude fit takes the rows fitted, as kept in its model frame", {
  frame <- data.frame(u = c("a", "b", "a", "c", "b"), v = c(1, NA, 2, 1, 3), r = c(1, 2, 3, 2.5, 10))
  set.seed(3)
  fit <- suppressMessages(fm_train(r ~ u + v, data = frame, factors = c(1, 2), iter = 5, model = TRUE,
                                   na.action = na.exclude))
  kept <- augment(fit)
  expect_identical(nrow(kept), 4L)
  expect_identical(kept$.fitted, fitted(fit)[-2])
  expect_identical(kept$.resid, residuals(fit)[-2])
  # the data as given: the excluded row with NA
  whole <- augment(fit, data = frame)
  expect_identical(whole$.fitted, fitted(fit))
  expect_true(is.na(whole$.fitted[2]))
})

test_that("more threads than the system can start fall back to fewer, with the same results", {
  skip_if_not_installed("processx")
  skip_if_not(can_limit_memory(), "cannot limit the address space of a child R here")
  child <- function() {
    set.seed(4)
    x <- matrix(rbinom(4000, 1, 0.3), 400, 10)
    y <- drop(x %*% (1:10)) + rnorm(400)
    fit <- function(threads) {
      set.seed(1)
      Veltrano::fm_train(x, y, factors = c(1, 4, 2), iter = 3, threads = threads, validation = 0.2)
    }
    one <- fit(1)
    many <- tryCatch(fit(1024), error = function(e) conditionMessage(e))
    list(fit = identical(many$weights, one$weights), trace = identical(many$trace, one$trace),
         predict = identical(predict(one, x, threads = 1024), predict(one, x, threads = 1)))
  }
  # 1024 stacks need far more address space than 1.5 GB
  out <- run_limited(child, limit_kb = 1500000)
  expect_identical(out, list(fit = TRUE, trace = TRUE, predict = TRUE))
})

test_that("a tampered binomial model is refused by every method that reads it", {
  set.seed(1)
  x <- matrix(rbinom(60, 1, 0.4), 20, 3)
  fit <- fm_train(x, x[, 1] == 1 | x[, 2] == 1, factors = c(1, 2), iter = 3, family = "binomial",
                  weights = rep(1:2, 10))
  tamper <- function(...) utils::modifyList(fit, list(...))
  no_classes <- fit
  no_classes$classes <- NULL
  prefix <- "`object` is not a consistent fitted model: "
  cases <- list(
    list("another family", tamper(family = "poisson"),
         "`family` must be \"gaussian\" or \"binomial\", not \"poisson\"."),
    list("three classes", tamper(classes = c("a", "b", "c")),
         "`classes` must hold the two classes of a binomial fit, not c(\"a\", \"b\", \"c\")."),
    list("no classes", no_classes, "`classes` must hold the two classes of a binomial fit, not NULL."),
    list("short linear predictors", tamper(linear.predictors = 1:3 / 4),
         "`linear.predictors` has 3 entries, but `fitted.values` 20."),
    list("short weights", tamper(prior.weights = c(1, 2, 3)),
         "`prior.weights` must be one weight of 0 or more per training row (20), not c(1, 2, 3).")
  )
  for (case in cases) {
    for (method in list(print, summary, residuals, glance, function(m) predict(m, x), fitted, function(m) augment(m)))
      expect_error(suppressMessages(capture.output(method(case[[2]]))), paste0(prefix, case[[3]]), fixed = TRUE,
                   info = case[[1]])
  }
})

test_that("predictions that are not numbers, matrix columns in newdata and large counts get plain messages", {
  set.seed(1)
  x <- matrix(rbinom(60, 1, 0.4), 20, 3)
  fit <- fm_train(x, x[, 1] == 1 | x[, 2] == 1, factors = c(1, 2), iter = 3, family = "binomial", scale = FALSE)
  huge <- x[1:3, ]
  huge[2, ] <- 1e308
  expect_warning(p <- predict(fit, huge),
                 "`newdata` has 1 row (the first is row 2) whose values are too large for the model's arithmetic: its prediction is NA.",
                 fixed = TRUE)
  expect_identical(p, replace(predict(fit, x[1:3, ]), 2, NA))
  d <- data.frame(y = c(1, 2.5, 2, 4), u = c(1, 0, 2, 1))
  set.seed(1)
  by_formula <- fm_train(y ~ u, data = d, factors = c(1, 2), iter = 3)
  new <- d
  new$u <- cbind(1:4, 4:1)
  expect_error(predict(by_formula, new), "`newdata` predictor `u` must be a plain column, not a matrix, as in training.",
               fixed = TRUE)
  expect_identical(Veltrano:::count_text(1e5, "variable"), "100,000 variables")
})
