# How formulas and data become variables: the terms as lm() resolves them,
# the scaling of numeric columns, the ids rule and columns of other types.

fit7 <- function(...) {
  set.seed(7)
  fm_train(..., factors = c(1, 2), lambda = c(0.1, 0.2, 0.3), iter = 10)
}

test_that("the encoding follows the formula's terms, `.` and `-` included", {
  frame <- data.frame(a = c(1, 0, 2, 1, 3, 0), b = c(0, 1, 1, 0, 2, 1), c = c(2, 1, 1, 3, 1, 2),
                      y = c(1, 2, 3, 2.5, 1.5, 4))
  cases <- list(
    list(y ~ a + b - b, "a", y ~ a),
    list(y ~ . - b, c("a", "c"), y ~ a + c),
    list(y ~ . - a - c, "b", y ~ b),
    list(y ~ log(c) + a - a, "log(c)", y ~ log(c))
  )
  for (case in cases) {
    fit <- fit7(case[[1]], data = frame)
    info <- deparse(case[[1]])
    expect_identical(fit$variable_names, case[[2]], info = info)
    expect_identical(fit[1:6], fit7(case[[3]], data = frame)[1:6], info = info)
  }
  # A missing value in a column the formula removed drops no row, fails no
  # fit and makes no prediction NA; predict() does not ask for the column.
  with_na <- transform(frame, b = replace(b, 2, NA))
  fit <- fit7(y ~ . - b, data = with_na, na.action = na.fail)
  expect_identical(fit[1:6], fit7(y ~ a + c, data = frame)[1:6])
  expect_false(anyNA(predict(fit, with_na)))
  expect_identical(predict(fit, with_na[c("a", "c")]), predict(fit, frame))
})

test_that("numeric data-frame columns are centred and scaled; 0/1 and constant columns are not", {
  frame <- data.frame(u = c("p", "q", "p", "r", "q", "r"), x = c(10, 30, 20, 60, 40, 50),
                      flag = c(0, 1, 1, 0, 1, 0), k = 5, y = c(1, 2, 3, 2.5, 1.5, 4))
  # mean 35, sd sqrt(350): the fit is that of the data standardised by hand
  by_hand <- transform(frame, x = (x - 35) / sqrt(350))
  fit <- fit7(y ~ ., data = frame)
  expect_identical(fit[1:6], fit7(y ~ ., data = by_hand, scale = FALSE)[1:6])
  x <- fit$encoding$predictors[[2]]
  expect_identical(c(x$center, x$scale), c(35, sqrt(350)))
  expect_null(fit$encoding$predictors[[3]]$scale)
  expect_null(fit$encoding$predictors[[4]]$scale)
  # predict() applies the training statistics to new data
  new <- data.frame(u = c("q", "r"), x = c(35, 100), flag = c(1, 0), k = 5)
  expect_identical(predict(fit, new),
                   predict(fit7(y ~ ., data = by_hand, scale = FALSE), transform(new, x = (x - 35) / sqrt(350))))
  # scale = FALSE fits the data as given, as earlier releases did
  expect_null(fit7(y ~ ., data = frame, scale = FALSE)$encoding$predictors[[2]]$scale)
})

test_that("matrix columns are divided by the power of two nearest the rms of their entries", {
  # column a: entries' sum of squares 102500 over 3 entries, rms 184.8,
  # divided by 2^8; b: 0/1, left alone; c: rms 0.01, divided by 2^-7.
  x <- cbind(a = c(100, 0, 300, 0, 50, 0), b = c(1, 0, 1, 1, 0, 1), c = c(0.01, 0, 0, 0.01, 0.01, 0))
  y <- c(1, 2, 3, 2.5, 1.5, 4)
  fit <- fit7(x, y)
  expect_identical(fit$encoding$scale, c(256, 1, 2^-7))
  divided <- cbind(a = x[, "a"] / 256, b = x[, "b"], c = x[, "c"] * 128)
  reference <- fit7(divided, y, scale = FALSE)
  expect_identical(fit[1:6], reference[1:6])
  expect_identical(predict(fit, x), predict(reference, divided))
  # every container gives the same divisors and the same bits
  kinds <- list(dgCMatrix = as(x, "CsparseMatrix"), dgTMatrix = as(x, "TsparseMatrix"),
                dgeMatrix = Matrix::Matrix(x, sparse = FALSE))
  if (requireNamespace("slam", quietly = TRUE)) kinds$slam <- slam::as.simple_triplet_matrix(x)
  for (kind in names(kinds)) {
    expect_identical(fit7(kinds[[kind]], y)[c(1:6, 8)], fit[c(1:6, 8)], info = kind)
    expect_identical(predict(fit, kinds[[kind]]), predict(fit, x), info = kind)
  }
  # A power of two divides out exactly: the weights in the data's units,
  # as tidy() and coef() show them, predict the data as given bit for bit.
  unscaled <- fit
  unscaled$weights <- tidy(fit)$estimate[c(1, 1 + seq_len(3 * 3))]
  unscaled$encoding$scale <- NULL
  expect_identical(predict(unscaled, x, truncate = FALSE), predict(fit, x, truncate = FALSE))
  expect_identical(coef(fit), c("(Intercept)" = fit$weights[1], a = fit$weights[2] / 256, b = fit$weights[3],
                                     c = fit$weights[4] * 128))
})

test_that("data whose columns are all 0/1 fit and predict as without scaling", {
  x <- cbind(a = c(1, 0, 1, 1, 0, 1), b = c(0, 1, 1, 0, 1, 0), c = c(1, 1, 0, 0, 0, 1))
  y <- c(1, 2, 3, 2.5, 1.5, 4)
  scaled <- fit7(x, y)
  plain <- fit7(x, y, scale = FALSE)
  expect_null(scaled$encoding$scale)
  expect_identical(scaled[1:6], plain[1:6])
  expect_identical(predict(scaled, x), predict(plain, x))
  frame <- data.frame(u = c("p", "q", "p", "r", "q", "r"), v = factor(c(1, 2, 2, 1, 3, 3)),
                      flag = c(0L, 1L, 1L, 0L, 1L, 0L), y = y)
  scaled <- fit7(y ~ ., data = frame)
  plain <- fit7(y ~ ., data = frame, scale = FALSE)
  expect_identical(scaled[1:6], plain[1:6])
  expect_identical(predict(scaled, frame), predict(plain, frame))
  expect_identical(coef(scaled), coef(plain))
})

test_that("models without scaling factors in their encoding (earlier releases) still predict", {
  frame <- data.frame(u = c("p", "q", "p", "r", "q", "r"), x = c(10, 30, 20, 60, 40, 50),
                      y = c(1, 2, 3, 2.5, 1.5, 4))
  fit <- fit7(y ~ ., data = frame, scale = FALSE)
  old <- fit
  old$encoding$predictors <- lapply(fit$encoding$predictors, function(e) e[c("label", "levels")])
  expect_identical(predict(old, frame), predict(fit, frame))
  expect_identical(coef(old), coef(fit))
})

test_that("weights of centred columns are in the data's units without interactions, and said not to be with them", {
  frame <- data.frame(u = c("p", "q", "p", "r", "q", "r"), x = c(10, 30, 20, 60, 40, 50),
                      y = c(1, 2, 3, 2.5, 1.5, 4))
  set.seed(1)
  linear <- fm_train(y ~ ., data = frame, factors = 1, iter = 10)
  w <- coef(linear)
  onehot <- cbind(1, diag(3)[c(1, 2, 1, 3, 2, 3), ], frame$x)
  expect_equal(as.vector(onehot %*% w), predict(linear, frame, truncate = FALSE), tolerance = 1e-12)
  expect_identical(tidy(linear)$estimate, unname(w))
  expect_silent(coef(linear))
  set.seed(1)
  pairs <- fm_train(y ~ ., data = frame, factors = c(1, 2), iter = 10)
  note <- "the model has interactions, so the weights of the centred column `x` are per unit of the data"
  for (call in list(quote(coef(pairs)), quote(tidy(pairs)), quote(factor_weights(pairs, 2))))
    expect_message(eval(call), note, fixed = TRUE, info = deparse(call))
  # per unit of x: the fitted weights (positions 1 + 4 f + 4) over its sd
  expect_identical(unname(suppressMessages(factor_weights(pairs, 2))["x", ]), pairs$weights[c(9, 13)] / sqrt(350))
})

test_that("integer columns are ids under ids = TRUE only with 2 or more rows per value", {
  big <- 200L
  frame <- data.frame(user = rep(seq_len(big), each = 2), stamp = seq_len(2 * big) * 7L,
                      flag = rep(0:1, big), y = rep(c(1, 2, 3, 4), big / 2))
  expect_message(fit <- fm_train(y ~ user + stamp, data = frame, factors = 1, iter = 1, ids = TRUE),
                 "ids = TRUE leaves `stamp` as a number: fewer than 2 training rows per distinct value, so not ids. To make it categories, name it: ids = \"stamp\".",
                 fixed = TRUE)
  expect_identical(length(fit$variable_names), big + 1L)
  expect_identical(fit$variable_names[big + 1], "stamp")
  named <- fm_train(y ~ user + stamp, data = frame, factors = 1, iter = 1, ids = c("user", "stamp"))
  expect_identical(length(named$variable_names), 3L * big)
  # used as numbers, an id-like integer column draws a warning
  expect_warning(fm_train(y ~ user + flag, data = frame, factors = 1, iter = 1),
                 "the whole-number column `user` (200 distinct values) is used as a number; if it holds ids (of users, items, ...), name it in `ids`: ids = \"user\".",
                 fixed = TRUE)
  quiet <- list(unique_values = frame[c("stamp", "y")], zero_one = frame[c("flag", "y")])
  for (case in names(quiet))
    expect_no_warning(fm_train(y ~ ., data = quiet[[case]], factors = 1, iter = 1), message = "whole-number")
})

test_that("the ids warning: id names with repeated whole numbers, never measurements or columns named in ids", {
  set.seed(2)
  n <- 20000
  ratings <- data.frame(userId = sample.int(670, n, TRUE), movieId = sample.int(9000, n, TRUE),
                        item_id = as.double(sample.int(300, n, TRUE)), year = sample(1915:2015, n, TRUE),
                        y = rnorm(n))
  sample5000 <- ratings[sample.int(n, 5000), ]
  warned <- function(data, formula, ...) {
    found <- character(0)
    withCallingHandlers(fm_train(formula, data = data, factors = 1, iter = 1, ...), warning = function(w) {
      found <<- c(found, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    m <- regmatches(found, regexpr("^the whole-number columns? [^;]*", found))
    if (length(m)) regmatches(m, gregexpr("`[^`]+`", m))[[1]] else character(0)
  }
  cases <- list(
    list("ids as numbers", ratings, y ~ userId + movieId + item_id + year, list(), c("`userId`", "`movieId`", "`item_id`")),
    list("a 5,000-row sample", sample5000, y ~ userId + movieId + year, list(), c("`userId`", "`movieId`")),
    list("the year alone", ratings, y ~ year, list(), character(0)),
    list("named in ids", ratings, y ~ userId + movieId + year, list(ids = c("userId", "movieId")), character(0)),
    list("one left out of ids", ratings, y ~ userId + item_id, list(ids = "userId"), "`item_id`"),
    list("doubles under ids = TRUE", ratings, y ~ userId + item_id, list(ids = TRUE), "`item_id`")
  )
  if (requireNamespace("MASS", quietly = TRUE))
    cases[[length(cases) + 1]] <- list("Boston's tax and rad", MASS::Boston, medv ~ tax + rad, list(), character(0))
  for (case in cases)
    expect_identical(do.call(warned, c(list(case[[2]], case[[3]]), case[[4]])), case[[5]], info = case[[1]])
})

test_that("Dates and date-times are numbers; other types are named as the user knows them", {
  frame <- data.frame(day = as.Date("2024-01-01") + c(0, 3, 7, 1, 12, 30), y = c(1, 2, 3, 2.5, 1.5, 4))
  frame$time <- as.POSIXct("2024-01-01", tz = "UTC") + c(0, 60, 30, 3600, 90, 10)
  as_numbers <- transform(frame, day = as.numeric(day), time = as.numeric(time))
  fit <- fit7(y ~ day + time, data = frame)
  expect_identical(fit[1:6], fit7(y ~ day + time, data = as_numbers)[1:6])
  expect_identical(predict(fit, frame), predict(fit7(y ~ day + time, data = as_numbers), as_numbers))
  cases <- list(
    list("difftime", quote(fm_train(y ~ gap, data = transform(frame, gap = day - min(day)))),
         "predictor `gap` is of type difftime, which is not supported: give numbers, Dates, date-times (POSIXct), factors, character or logical columns (say as.numeric(gap, units = \"days\"))."),
    list("complex", quote(fm_train(y ~ z, data = transform(frame, z = complex(real = y)))),
         "predictor `z` is of type complex, which is not supported: give numbers, Dates, date-times (POSIXct), factors, character or logical columns."),
    list("numbers for a Date", quote(predict(fit, as_numbers)),
         "`newdata` predictor `day` must be a Date, as in training, not numeric."),
    list("numbers for a factor", quote(predict(fit7(y ~ f, data = transform(frame, f = factor(c(1, 2, 1, 2, 1, 2)))),
                                               data.frame(f = c(1, 2)))),
         "`newdata` predictor `f` was a factor in training, whose levels are matched by label: give a factor, character or logical column, not numeric."),
    list("integers for a logical", quote(predict(fit7(y ~ l, data = transform(frame, l = y > 2)), data.frame(l = 1L))),
         "`newdata` predictor `l` was a logical in training, whose levels are matched by label: give a factor, character or logical column, not integer.")
  )
  for (case in cases) expect_error(eval(case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  # labels for a factor column are matched, whatever their container
  f <- fit7(y ~ f, data = transform(frame, f = factor(c("a", "b", "a", "b", "a", "b"))))
  expect_identical(predict(f, data.frame(f = c("b", "a"))), predict(f, data.frame(f = factor(c("b", "a")))))
  expect_identical(fit[1:6], fit7(y ~ day + time, data = frame)[1:6])
})
