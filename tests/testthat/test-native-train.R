# The normal deviates that training draws, replayed in R from R's own uniform
# stream; returns the deviates and the number of uniforms they consumed.
replay_draws <- function(count, sd, seed) {
  set.seed(seed)
  pool <- runif(20 * count + 20)
  used <- 0
  next_uniform <- function() { used <<- used + 1; pool[used] }
  draws <- numeric(count)
  for (k in seq_len(count)) {
    repeat {
      u <- next_uniform()
      if (u == 0) next
      v <- 1.7156 * (next_uniform() - 0.5)
      x <- u - 0.449871
      y <- abs(v) + 0.386595
      q <- x * x + (0.196 * y - x * 0.25472) * y
      if (q < 0.27597) break
      if (q > 0.27846) next
      if (!(v * v > ((u * -4) * u) * log(u))) break
    }
    draws[k] <- (v / u) * sd + 0
  }
  list(draws = draws, used = used)
}

seed_after <- function(seed, uniforms) {
  set.seed(seed)
  runif(uniforms)
  .Random.seed
}

test_that("initial weights are R's uniforms turned into normal deviates, in weight order", {
  s <- train_settings(iIter = 0L, dStdev = 0.3, vK = c(2L, 1L, 1L))
  set.seed(42)
  record <- native_train(s)
  after <- .Random.seed
  want <- replay_draws(length(record$weights), 0.3, 42)
  expect_length(record$weights, 1 + 2 * 4)
  expect_identical(record$weights, want$draws)
  expect_identical(after, seed_after(42, want$used))
  # the same seed gives the same record and leaves the same seed
  set.seed(42)
  expect_identical(native_train(s), record)
  expect_identical(.Random.seed, after)
  # sd 0: every weight +0.0, and the stream advances all the same
  set.seed(42)
  flat <- native_train(modifyList(s, list(dStdev = 0)))
  expect_identical(bits(flat$weights), bits(rep(0, 9)))
  expect_identical(.Random.seed, after)
})

test_that("the record has six elements, in order, with class FMmodel and nothing else", {
  set.seed(1)
  record <- native_train(train_settings(vK = c(2L, 3L)))
  expect_identical(names(attributes(record)), c("names", "class"))
  expect_identical(names(record), c("weights", "factors", "variables", "traincases", "min.target", "max.target"))
  expect_identical(class(record), "FMmodel")
  expect_identical(record[-1], list(factors = c(2L, 3L), variables = 2L, traincases = 3L, min.target = 1, max.target = 3))
  expect_type(record$weights, "double")
})

test_that("bFitStats adds the training RMSE, clamped and not, from the last residuals", {
  # An intercept-only fit from a zero start (dStdev 0) on three cases.
  stats_of <- function(vY, iIter, bFitStats = TRUE) {
    set.seed(1)
    native_train(train_settings(vK = 0L, dStdev = 0, iIter = iIter, vY = vY, bFitStats = bFitStats,
                                mX = triplets(c(0, 0, 1), c(1, 0, 1), c(2, 0, 1))))
  }
  # After one sweep the intercept is 7/3 and every fitted value lies within
  # the targets: both RMSEs are that of the residuals 7/3 - y.
  e <- 7 / 3 + c(-1, -2, -4)
  inside <- sqrt((e[1] * e[1] + e[2] * e[2] + e[3] * e[3]) / 3)
  cases <- list(
    # case, targets, sweeps, clamped, unclamped
    list("within the targets", c(1, 2, 4), 1L, inside, inside),
    # no sweep: every fitted value is 0, below the targets 1, 2, 4 (clamped
    # errors 0, -1, -3) or above -4, -2, -1 (clamped errors 3, 1, 0)
    list("below the smallest target", c(1, 2, 4), 0L, sqrt(10 / 3), sqrt(7)),
    list("above the largest target", c(-4, -2, -1), 0L, sqrt(10 / 3), sqrt(7)))
  for (case in cases) {
    record <- stats_of(case[[2]], case[[3]])
    plain <- stats_of(case[[2]], case[[3]], bFitStats = FALSE)
    expect_identical(record[c("rmse", "rmse_unclamped")], list(rmse = case[[4]], rmse_unclamped = case[[5]]),
                     info = case[[1]])
    expect_identical(unclass(record)[1:6], unclass(plain), info = case[[1]])
    expect_identical(class(record), "FMmodel", info = case[[1]])
  }
  expect_error(stats_of(c(1, 2, 4), 1L, bFitStats = NA), "bFitStats must be a single TRUE or FALSE, not NA",
               fixed = TRUE)
})

test_that("the factor list is padded to ten entries and trimmed of trailing zeros", {
  factors_of <- function(vK) { set.seed(1); native_train(train_settings(iIter = 0L, vK = vK))$factors }
  expect_identical(factors_of(c(0L, 0L, 3L)), c(0L, 0L, 3L))
  expect_identical(factors_of(integer(0)), 0L)
  expect_identical(factors_of(c(rep(0L, 9), 1L, 0L, 0L)), c(rep(0L, 9), 1L))
  expect_identical(factors_of(c(1L, rep(0L, 10), 4L)), c(1L, rep(0L, 10), 4L))
  set.seed(1)
  expect_length(native_train(train_settings(vK = integer(0)))$weights, 1)
})

test_that("weights of orders above the third keep their draws; iIter 0 or less runs no sweep", {
  s <- train_settings(vK = c(1L, 1L, 0L, 2L), iIter = 0L)
  set.seed(9)
  drawn <- native_train(s)
  set.seed(9)
  expect_identical(native_train(modifyList(s, list(iIter = -3L))), drawn)
  set.seed(9)
  fitted <- native_train(modifyList(s, list(iIter = 4L)))
  high <- 1 + 2 * 2 + seq_len(4)
  expect_identical(fitted$weights[high], drawn$weights[high])
  expect_false(identical(fitted$weights[-high], drawn$weights[-high]))
})

test_that("bIntercept FALSE keeps the intercept's draw; a variable without triplets gets +0.0", {
  mX <- triplets(c(0, 0, 1), c(1, 2, 1), c(2, 0, 2))  # variable 1 has no triplet
  s <- train_settings(mX = mX, vK = c(1L, 1L, 1L), iIter = 0L, bIntercept = FALSE)
  set.seed(5)
  drawn <- native_train(s)
  set.seed(5)
  fitted <- native_train(modifyList(s, list(iIter = 3L)))
  expect_identical(fitted$weights[1], drawn$weights[1])
  empty <- 1 + c(0, 3, 6) + 2
  expect_identical(bits(fitted$weights[empty]), bits(c(0, 0, 0)))
})

test_that("counts, targets and the bounds follow the data", {
  set.seed(2)
  r <- native_train(train_settings(mX = triplets(c(0, 0, 1), c(7, 1, 1)), vY = c(4, seq_len(7), 9)))
  expect_identical(r$traincases, 8L)
  expect_identical(c(r$min.target, r$max.target), c(1, 9))
  set.seed(2)
  empty <- native_train(train_settings(mX = triplets(), vY = 3, vK = c(1L, 2L)))
  expect_identical(c(empty$variables, empty$traincases), c(1L, 1L))
  expect_length(empty$weights, 1 + 3)
  bounds <- function(vY) {
    set.seed(2)
    r <- native_train(train_settings(mX = triplets(c(0, 0, 1)), vY = vY))
    c(r$min.target, r$max.target)
  }
  expect_identical(bounds(c(NaN, 1, 2)), c(NaN, NaN))
  expect_identical(bounds(c(1, NaN, 2)), c(1, 2))
})

test_that("training fits: a record predicts its training data better as sweeps go on", {
  set.seed(3)
  n <- 60
  mX <- triplets()
  for (i in 0:(n - 1)) mX <- rbind(mX, c(i, i %% 5, 1), c(i, 5 + i %% 7, 1), c(i, 12, i / n))
  y <- (0:(n - 1)) %% 5 - ((0:(n - 1)) %% 7) / 2 + 0.5 * ((0:(n - 1)) %% 5 == 2) * ((0:(n - 1)) %% 7 == 3)
  rmse <- vapply(c(0L, 1L, 5L, 30L), function(iter) {
    set.seed(3)
    r <- native_train(train_settings(mX = mX, vY = y, iIter = iter, vK = c(1L, 2L, 1L), vLambda = c(0.01, 0.01, 0.01)))
    p <- native_predict(c(list(mX = mX, truncate = FALSE), unclass(r)))
    sqrt(mean((p - y)^2))
  }, 0)
  expect_true(all(diff(rmse) < 0))
  expect_lt(rmse[4], 0.2 * rmse[1])
})

test_that("training rejects its limits before any draw, leaving R's seed unchanged", {
  good <- train_settings()
  bad <- function(...) modifyList(good, list(...))
  cases <- list(
    list("negative factor count", bad(vK = c(1L, -1L)), "vector::_M_fill_insert", "std::length_error"),
    list("negative past the tenth entry", bad(vK = c(rep(0L, 11), -2L)), "vector::_M_fill_insert", "std::length_error"),
    list("short targets", bad(vY = c(1, 2)), "vY has 2 entries, but the data have 3 cases (1 + the largest case number)", "std::invalid_argument"),
    list("empty targets", bad(vY = numeric(0)), "vY has 0 entries, but the data have 3 cases (1 + the largest case number)", "std::invalid_argument"),
    list("lambda missing for order 3", bad(vLambda = c(1, 1)), "vLambda has 2 entries, but order 3 has factors and needs entry 3", "std::invalid_argument"),
    list("empty lambda", bad(vK = 1L, vLambda = numeric(0)), "vLambda has 0 entries, but order 1 has factors and needs entry 1", "std::invalid_argument"),
    list("too many weights", bad(vK = 1073741824L), "model too large: 2147483649 weights (1 + variables x factors) do not fit 32-bit weight positions (at most 2147483647)", "std::invalid_argument"),
    list("two columns", bad(mX = matrix(0, 2, 2)), "mX must have at least 3 columns (case, variable, value); it has 2", "std::invalid_argument"),
    list("NaN variable", bad(mX = triplets(c(0, NaN, 1))), "mX row 1: variable number NaN is not a number above -1 and below 2147483647", "std::invalid_argument"),
    list("case too large", bad(mX = triplets(c(3e9, 0, 1))), "mX row 1: case number 3000000000 is not a number above -1 and below 2147483647", "std::invalid_argument")
  )
  expect_refused_before_draws(cases, good)
})
