# The optional iCases of both routines: the number of cases, so that rows
# without entries (in the middle and at the end) are cases all the same.

# Five cases: 0 and 2 have entries, 1 (middle), 3 and 4 (trailing) have none.
cases_fixture <- function(..., vY = c(1, 2, 3, 5, 8)) {
  train_settings(mX = triplets(c(0, 0, 1), c(0, 1, 2), c(2, 1, 1), c(2, 0, 0.5)), vY = vY, iCases = 5L, ...)
}

test_that("iCases is refused below 1 and below 1 + the largest case number, before any draw", {
  good <- cases_fixture()
  with_cases <- function(...) utils::modifyList(good, list(...))
  whole <- "iCases must be a single whole number from 1 to 2147483647, not "
  valid <- list(mValidX = triplets(c(0, 0, 1), c(3, 1, 1)))
  cases <- list(
    list("0", with_cases(iCases = 0L), paste0(whole, "0"), "std::invalid_argument"),
    list("negative", with_cases(iCases = -2), paste0(whole, "-2"), "std::invalid_argument"),
    list("fractional", with_cases(iCases = 5.5), paste0(whole, "5.5"), "std::invalid_argument"),
    list("NA", with_cases(iCases = NA_integer_), paste0(whole, "NA"), "std::invalid_argument"),
    list("too large", with_cases(iCases = 2^31), paste0(whole, "2147483648"), "std::invalid_argument"),
    list("two values", with_cases(iCases = 5:6), paste0(whole, "a value of length 2"), "std::invalid_argument"),
    list("text", with_cases(iCases = "5"), paste0(whole, "of type character"), "std::invalid_argument"),
    list("below the largest case", with_cases(iCases = 2L),
         "iCases is 2, but the data have case numbers up to 2: iCases must be at least 1 + the largest case number (3)",
         "std::invalid_argument"),
    # checked after the counts and before vY, which then has iCases entries
    list("before vY", with_cases(iCases = 1L, vY = 1),
         "iCases is 1, but the data have case numbers up to 2: iCases must be at least 1 + the largest case number (3)",
         "std::invalid_argument"),
    list("vY shorter than iCases", with_cases(vY = 1:4), "vY has 4 entries, but the data have 5 cases (iCases)",
         "std::invalid_argument"),
    list("case weights of the counted cases", with_cases(vCaseWeights = c(1, 1, 1)),
         "vCaseWeights has 3 entries, but the data have 5 cases (iCases)", "std::invalid_argument"),
    # the validation cases are the entries of vValidY, at least 1 + their largest case number
    list("validation targets short", c(good, valid, list(vValidY = c(1, 2, 3))),
         "vValidY has 3 entries, but the validation data have case numbers up to 3: with iCases, vValidY needs at least 1 + the largest case number (4)",
         "std::invalid_argument"),
    list("validation weights", c(good, valid, list(vValidY = 1:6, vValidCaseWeights = c(1, 1, 1, 1))),
         "vValidCaseWeights has 4 entries, but the validation data have 6 cases (the entries of vValidY)",
         "std::invalid_argument")
  )
  expect_refused_before_draws(cases, good)
  # The counted case numbers of every other message are unchanged without iCases.
  err <- caught(native_train(utils::modifyList(good, list(iCases = NULL, vY = 1))))
  expect_identical(err$message, "vY has 1 entries, but the data have 3 cases (1 + the largest case number)")
  p <- predict_settings(triplets(c(3, 0, 1)), 1L, c(0, 1, 1), 2, iCases = 3L)
  expect_identical(caught(native_predict(p))$message,
                   "iCases is 3, but the data have case numbers up to 3: iCases must be at least 1 + the largest case number (4)")
  expect_identical(caught(native_predict(modifyList(p, list(iCases = 0))))$message, paste0(whole, "0"))
})

test_that("iCases equal to the count gives the record and predictions of leaving it out", {
  s <- modifyList(cases_fixture(bFitStats = TRUE, mValidX = triplets(c(0, 0, 1), c(1, 1, 2)), vValidY = c(1, 4),
                                vCaseWeights = c(1, 2, 0.5), vValidCaseWeights = c(1, 3)),
                  list(vY = c(1, 2, 3)))
  for (threads in c(1L, 3L)) {
    set.seed(2)
    counted <- native_train(modifyList(s, list(iCases = NULL, iThreads = threads)))
    set.seed(2)
    expect_identical(native_train(modifyList(s, list(iCases = 3L, iThreads = threads))), counted, info = threads)
    p <- c(list(mX = s$mX, truncate = FALSE, iThreads = threads), counted)
    expect_identical(native_predict(c(p, iCases = 3L)), native_predict(p), info = threads)
  }
})

test_that("with iCases every row is a case: the fit, its fitted values and predictions have one per row", {
  s <- cases_fixture(bFitStats = TRUE, vK = integer(0), iIter = 2L, vStartWeights = 0.75)
  fit <- native_train(s)
  expect_identical(fit$traincases, 5L)
  # The intercept by hand: the mean residual over all five cases, in case order.
  w0 <- 0.75
  e <- w0 - s$vY
  for (k in 1:2) {
    t <- Reduce(`+`, e - w0, 0) / -5
    e <- (t - w0) + e
    w0 <- t
  }
  expect_identical(fit$weights, w0)
  expect_identical(fit$fitted.values, pmin(pmax(e + s$vY, 1), 8))
  expect_length(fit$fitted.values, 5)
  # A model with factors: one fitted value per row, the empty rows included,
  # and the same at any number of threads.
  s <- cases_fixture(bFitStats = TRUE, sLoss = "logistic", vY = c(1, 0, 1, 1, 0))
  set.seed(3)
  fit <- native_train(s)
  expect_length(fit$linear.predictors, 5)
  set.seed(3)
  expect_identical(without_threads_used(native_train(c(s, iThreads = 4L, bExactThreads = TRUE))), fit)
  # Prediction: iCases values; the rows without entries get the model's value
  # of an empty case, the others their value without iCases.
  p <- c(list(mX = s$mX, truncate = FALSE), fit)
  counted <- native_predict(p)
  empty <- native_predict(modifyList(p, list(mX = triplets())))
  for (threads in c(1L, 3L)) {
    given <- native_predict(c(p, iCases = 7L, iThreads = threads))
    expect_identical(given, c(counted[1], empty, counted[3], rep(empty, 4)), info = threads)
  }
  # Fitted values come from the running linear predictors, predictions afresh.
  expect_equal(fit$linear.predictors, native_predict(c(p, iCases = 5L)), tolerance = 1e-12)
})

test_that("with iCases, validation rows without entries are scored too", {
  s <- cases_fixture(iIter = 3L, mValidX = triplets(c(1, 0, 1), c(1, 1, 3)), vValidY = c(2, 4, 1, 0))
  set.seed(5)
  fit <- native_train(s)
  trace <- fit$trace
  set.seed(5)
  at_3 <- native_train(modifyList(s, list(mValidX = NULL, vValidY = NULL)))
  expect_identical(fit[1:6], at_3[1:6])
  p <- native_predict(c(list(mX = s$mValidX, truncate = TRUE, iCases = 4L), at_3))
  rms <- function(r) sqrt(Reduce(`+`, r * r, 0) / length(r))
  expect_identical(trace[[3]][3], rms(p - s$vValidY))
})
