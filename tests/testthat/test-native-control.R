# Optional settings of trainFM: validation trace, early stopping, a callback
# between sweeps, starting weights, the weights kept after chosen sweeps.

# A fit whose validation RMSE is lowest after its third sweep: 40 training and
# 20 validation cases of two one-hot variables and a numeric one.
control_fixture <- function() {
  set.seed(3)
  n <- 60
  mX <- triplets()
  for (i in 0:(n - 1)) mX <- rbind(mX, c(i, i %% 5, 1), c(i, 5 + i %% 7, 1), c(i, 12, i / n))
  y <- (0:(n - 1)) %% 5 - ((0:(n - 1)) %% 7) / 2 + 0.3 * rnorm(n)
  valid_x <- mX[mX[, 1] >= 40, ]
  valid_x[, 1] <- valid_x[, 1] - 40
  # Larger values on the numeric variable push predictions past the training
  # range, so that clamping shows.
  numeric_rows <- valid_x[, 2] == 12
  valid_x[numeric_rows, 3] <- 4 * valid_x[numeric_rows, 3]
  list(train = train_settings(mX = mX[mX[, 1] < 40, ], vY = y[1:40], iIter = 30L, vK = c(1L, 2L, 1L),
                              dStdev = 0.5, vLambda = c(0.01, 0.01, 0.01)),
       mValidX = valid_x, vValidY = y[41:60])
}

fit_at <- function(settings, seed = 1) {
  set.seed(seed)
  record <- native_train(settings)
  list(record = record, seed = .Random.seed)
}

# The six elements of every record.
plain_record <- function(record) structure(record[1:6], class = "FMmodel")

# sqrt(sum of r^2 / n), summed in order in doubles (R's sum and mean use
# extended precision).
rms <- function(r) sqrt(Reduce(`+`, r * r, 0) / length(r))

test_that("bad optional settings fail with their message before any draw", {
  good <- train_settings()  # 3 cases, 2 variables, 9 weights
  valid <- list(mValidX = triplets(c(0, 0, 1), c(1, 1, 1)), vValidY = c(1, 2))
  with_valid <- function(...) utils::modifyList(c(good, valid), list(...))
  cases <- list(
    list("matrix without targets", c(good, valid[1]), "mValidX is given without vValidY: validation data need both", "std::invalid_argument"),
    list("targets without matrix", c(good, valid[2]), "vValidY is given without mValidX: validation data need both", "std::invalid_argument"),
    # optional settings of the wrong kind are named in their messages
    list("validation not a matrix", with_valid(mValidX = c(0, 0, 1)), "mValidX must be a numeric matrix of triplets (case, variable, value), not a value of type double without dimensions", "std::invalid_argument"),
    list("validation as integers", with_valid(mValidX = 1:3), "mValidX must be a numeric matrix of triplets (case, variable, value), not a value of type integer without dimensions", "std::invalid_argument"),
    list("validation as text", with_valid(mValidX = matrix("0", 1, 3)), "mValidX must be a numeric matrix of triplets (case, variable, value), not a matrix of type character", "std::invalid_argument"),
    list("validation targets as text", with_valid(vValidY = c("1", "2")), "vValidY must be a numeric vector, not a value of type character", "std::invalid_argument"),
    list("validation targets as a list", with_valid(vValidY = list(1, 2)), "vValidY must be a numeric vector, not a value of type list", "std::invalid_argument"),
    list("validation with two columns", with_valid(mValidX = matrix(0, 2, 2)), "mValidX must have at least 3 columns (case, variable, value); it has 2", "std::invalid_argument"),
    list("unknown validation variable", with_valid(mValidX = triplets(c(0, 0, 1), c(1, 2, 1))), "mValidX row 2: variable number 2 is not below the training data's number of variables (2)", "std::invalid_argument"),
    list("NaN validation case", with_valid(mValidX = triplets(c(NaN, 0, 1))), "mValidX row 1: case number NaN is not a number above -1 and below 2147483647", "std::invalid_argument"),
    list("short validation targets", with_valid(vValidY = 1), "vValidY has 1 entries, but the validation data have 2 cases (1 + the largest case number)", "std::invalid_argument"),
    list("long validation targets", with_valid(vValidY = 1:3), "vValidY has 3 entries, but the validation data have 2 cases (1 + the largest case number)", "std::invalid_argument"),
    list("patience 0", with_valid(iPatience = 0L), "iPatience must be a whole number from 1 to 2147483647, not 0", "std::invalid_argument"),
    list("fractional patience", with_valid(iPatience = 2.5), "iPatience must be a whole number from 1 to 2147483647, not 2.5", "std::invalid_argument"),
    list("NA patience", with_valid(iPatience = NA_integer_), "iPatience must be a whole number from 1 to 2147483647, not NaN", "std::invalid_argument"),
    list("patience too large", with_valid(iPatience = 2^31), "iPatience must be a whole number from 1 to 2147483647, not 2147483648", "std::invalid_argument"),
    list("patience of length 2", with_valid(iPatience = c(1, 2)), "iPatience must be a single number, not a value of length 2", "std::invalid_argument"),
    list("patience as text", with_valid(iPatience = "3"), "iPatience must be a single number, not a value of type character", "std::invalid_argument"),
    list("patience without validation", c(good, list(iPatience = 2L)), "iPatience needs validation data (mValidX and vValidY) to stop on", "std::invalid_argument"),
    list("callback not a function", c(good, list(fCallback = 1)), "fCallback must be an R function, not of type double", "std::invalid_argument"),
    list("callback as a name", c(good, list(fCallback = "print")), "fCallback must be an R function, not of type character", "std::invalid_argument"),
    list("short start weights", c(good, list(vStartWeights = numeric(8))), "vStartWeights has 8 entries, but the model has 9 weights (1 + variables x the sum of factors)", "std::invalid_argument"),
    list("long start weights", c(good, list(vStartWeights = numeric(10))), "vStartWeights has 10 entries, but the model has 9 weights (1 + variables x the sum of factors)", "std::invalid_argument"),
    list("NaN start weight", c(good, list(vStartWeights = c(0, 0, NaN, numeric(6)))), "vStartWeights entry 3 is NaN; starting weights must be finite", "std::invalid_argument"),
    list("infinite start weight", c(good, list(vStartWeights = c(numeric(8), -Inf))), "vStartWeights entry 9 is -Inf; starting weights must be finite", "std::invalid_argument"),
    list("start weights as a list", c(good, list(vStartWeights = as.list(numeric(9)))), "vStartWeights must be a numeric vector, not a value of type list", "std::invalid_argument"),
    list("start weights as text", c(good, list(vStartWeights = "a")), "vStartWeights must be a numeric vector, not a value of type character", "std::invalid_argument"),
    list("case weights as text", c(good, list(vCaseWeights = letters[1:3])), "vCaseWeights must be a numeric vector, not a value of type character", "std::invalid_argument"),
    list("validation weights as text", c(good, valid, list(vValidCaseWeights = c("a", "b"))), "vValidCaseWeights must be a numeric vector, not a value of type character", "std::invalid_argument"),
    list("kept sweep 0", c(good, list(vKeepSweeps = 0L)), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 1 is 0", "std::invalid_argument"),
    list("kept sweep past iIter", c(good, list(vKeepSweeps = c(2, 6))), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 2 is 6", "std::invalid_argument"),
    list("kept sweep twice", c(good, list(vKeepSweeps = c(2L, 2L))), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 2 is 2", "std::invalid_argument"),
    list("kept sweeps decreasing", c(good, list(vKeepSweeps = c(3L, 1L))), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 2 is 1", "std::invalid_argument"),
    list("fractional kept sweep", c(good, list(vKeepSweeps = 1.5)), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 1 is 1.5", "std::invalid_argument"),
    list("NA kept sweep", c(good, list(vKeepSweeps = c(1L, NA))), "vKeepSweeps must hold increasing whole numbers from 1 to iIter (5), but entry 2 is NA", "std::invalid_argument"),
    list("kept sweeps as text", c(good, list(vKeepSweeps = "1")), "vKeepSweeps must be a numeric vector, not a value of type character", "std::invalid_argument"),
    # the seven settings every call has are read and checked first
    list("bad vY before validation", with_valid(vY = 1, vValidY = 1), "vY has 1 entries, but the data have 3 cases (1 + the largest case number)", "std::invalid_argument")
  )
  expect_refused_before_draws(cases, good)
})

test_that("monitoring changes nothing in the fit and traces both RMSEs after every sweep", {
  fx <- control_fixture()
  plain <- fit_at(fx$train)
  monitored <- fit_at(c(fx$train, fx[c("mValidX", "vValidY")]))
  expect_identical(monitored$record[1:6], plain$record[1:6])
  expect_identical(monitored$seed, plain$seed)
  expect_identical(names(monitored$record), c(names(plain$record), "trace"))
  trace <- monitored$record$trace
  expect_identical(names(trace), c("sweep", "train_rmse", "valid_rmse"))
  expect_s3_class(trace, "data.frame")
  expect_identical(trace, data.frame(sweep = trace$sweep, train_rmse = trace$train_rmse,
                                     valid_rmse = trace$valid_rmse))
  expect_identical(trace$sweep, 1:30)
  # The validation RMSE is that of predict() with truncate = TRUE after each
  # sweep, bit for bit; the training RMSE that of the running residuals.
  clamped <- 0
  for (k in c(1L, 2L, 7L, 30L)) {
    at_k <- fit_at(modifyList(fx$train, list(iIter = k)))$record
    p <- native_predict(c(list(mX = fx$mValidX, truncate = TRUE), at_k))
    clamped <- clamped + sum(p == at_k$min.target | p == at_k$max.target)
    expect_identical(trace$valid_rmse[k], rms(p - fx$vValidY), info = k)
    fitted <- native_predict(c(list(mX = fx$train$mX, truncate = FALSE), at_k))
    expect_equal(trace$train_rmse[k], rms(fitted - fx$train$vY), tolerance = 1e-12, info = k)
  }
  expect_gt(clamped, 0)
  # A callback alone traces too, with NA for the validation RMSE.
  called <- fit_at(c(fx$train, list(fCallback = function(...) NULL)))
  expect_identical(called$record[1:6], plain$record[1:6])
  expect_identical(called$record$trace$train_rmse, trace$train_rmse)
  expect_identical(called$record$trace$valid_rmse, rep(NA_real_, 30))
})

test_that("the training RMSE is that of the residuals, derived by hand for an intercept-only fit", {
  s <- train_settings(vK = integer(0), iIter = 2L, vY = c(1, 2, 4),
                      mValidX = triplets(c(0, 0, 1), c(1, 1, 1)), vValidY = c(0, 5))
  set.seed(4)
  w0 <- rnorm(1)  # not the native draw: only its value matters below
  s$vStartWeights <- w0
  trace <- native_train(s)$trace
  e <- w0 - s$vY
  want_train <- want_valid <- numeric(2)
  for (k in 1:2) {
    t <- Reduce(`+`, e - w0, 0) / -3
    e <- (t - w0) + e
    w0 <- t
    want_train[k] <- rms(e)
    want_valid[k] <- rms(pmax(pmin(c(w0, w0), 4), 1) - c(0, 5))
  }
  expect_identical(trace$train_rmse, want_train)
  expect_identical(trace$valid_rmse, want_valid)
})

test_that("early stopping returns the weights after the best sweep, bit for bit those of that many sweeps", {
  fx <- control_fixture()
  monitored <- c(fx$train, fx[c("mValidX", "vValidY")])
  full <- fit_at(monitored)$record$trace$valid_rmse
  for (patience in c(1L, 3L, 40L)) {
    stopped <- fit_at(c(monitored, list(iPatience = patience)))
    best <- stopped$record$best.sweep
    trace <- stopped$record$trace
    expect_identical(names(stopped$record), c("weights", "factors", "variables", "traincases", "min.target",
                                              "max.target", "trace", "best.sweep"), info = patience)
    expect_identical(best, which.min(full[seq_along(trace$sweep)]), info = patience)
    expect_identical(length(trace$sweep), min(30L, best + patience), info = patience)
    expect_identical(trace$valid_rmse, full[seq_along(trace$sweep)], info = patience)
    at_best <- fit_at(modifyList(fx$train, list(iIter = best)))
    expect_identical(plain_record(stopped$record), at_best$record, info = patience)
    expect_identical(stopped$seed, at_best$seed, info = patience)
  }
  expect_identical(which.min(full), 3L)
  expect_length(fit_at(c(monitored, list(iPatience = 3L)))$record$trace$sweep, 6L)
  # No sweep: the draws, and best.sweep 0.
  none <- fit_at(c(modifyList(fx$train, list(iIter = 0L)), fx[c("mValidX", "vValidY")], list(iPatience = 2L)))
  expect_identical(plain_record(none$record), fit_at(modifyList(fx$train, list(iIter = 0L)))$record)
  expect_identical(none$record$best.sweep, 0L)
  expect_length(none$record$trace$sweep, 0)
  # The fit statistics of a stopped fit are those of its best sweep.
  stats <- c("rmse", "rmse_unclamped", "fitted.values")
  stopped <- fit_at(c(monitored, list(iPatience = 1L, bFitStats = TRUE)))$record
  at_best <- fit_at(modifyList(fx$train, list(iIter = stopped$best.sweep, bFitStats = TRUE)))$record
  expect_identical(stopped[stats], at_best[stats])
})

test_that("the callback sees every sweep's scores, and a single FALSE stops the fit at that sweep", {
  fx <- control_fixture()
  monitored <- c(fx$train, fx[c("mValidX", "vValidY")])
  seen <- list()
  record <- fit_at(c(monitored, list(fCallback = function(sweep, train, valid) {
    seen[[length(seen) + 1]] <<- list(sweep, train, valid)
    TRUE
  })))$record
  expect_identical(lapply(seen, `[[`, 1), as.list(1:30))
  expect_identical(vapply(seen, `[[`, 0, 2), record$trace$train_rmse)
  expect_identical(vapply(seen, `[[`, 0, 3), record$trace$valid_rmse)
  at_5 <- fit_at(modifyList(fx$train, list(iIter = 5L)))
  stop_at <- function(value) function(sweep, train, valid) if (sweep == 5) value else NULL
  stopped <- fit_at(c(fx$train, list(fCallback = stop_at(FALSE))))
  expect_identical(plain_record(stopped$record), at_5$record)
  expect_identical(stopped$seed, at_5$seed)
  expect_identical(stopped$record$trace$sweep, 1:5)
  for (other in list(NA, TRUE, c(FALSE, FALSE), "FALSE", 0, logical(0))) {
    expect_length(fit_at(c(fx$train, list(fCallback = stop_at(other))))$record$trace$sweep, 30)
  }
  # With early stopping, a stop by the callback still returns the best sweep.
  both <- fit_at(c(monitored, list(iPatience = 40L, fCallback = stop_at(FALSE))))$record
  expect_identical(both$best.sweep, which.min(both$trace$valid_rmse))
})

test_that("a callback's errors and interrupts end the call, and its random numbers follow the fit's draws", {
  s <- train_settings(iIter = 6L)
  err <- caught(native_train(c(s, list(fCallback = function(...) stop("no more sweeps")))))
  expect_identical(err$message, "no more sweeps")
  expect_identical(err$class, c("simpleError", "error", "condition"))
  skip_on_os("windows")
  out <- tryCatch(native_train(c(s, list(fCallback = function(...) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }))), interrupt = function(e) "interrupted")
  expect_identical(out, "interrupted")
  # R's seed: the fit's draws, then one uniform per sweep drawn by the callback.
  drawn <- fit_at(modifyList(s, list(iIter = 0L)), seed = 6)$seed
  uniforms <- numeric(0)
  set.seed(6)
  native_train(c(s, list(fCallback = function(...) uniforms <<- c(uniforms, runif(1)))))
  after <- .Random.seed
  assign(".Random.seed", drawn, envir = globalenv())
  expect_identical(runif(6), uniforms)
  expect_identical(.Random.seed, after)
  set.seed(9)
  expect_identical(native_train(train_settings()), fit_at(train_settings(), seed = 9)$record)
})

test_that("starting weights replace the draws and leave R's seed as it was", {
  s <- train_settings(vK = c(1L, 1L, 0L, 1L))  # 2 variables, 7 weights; order 4 is carried
  start <- c(0.5, -0.25, 0.125, 1, -1, 0.75, 0.375)
  set.seed(12)
  before <- .Random.seed
  kept <- native_train(modifyList(s, list(iIter = 0L, vStartWeights = start)))
  expect_identical(.Random.seed, before)
  expect_identical(kept$weights, start)
  expect_identical(names(kept), c("weights", "factors", "variables", "traincases", "min.target", "max.target"))
  fitted <- native_train(c(s, list(vStartWeights = as.integer(c(1, 0, 0, 0, 0, 2, 3)))))
  expect_identical(.Random.seed, before)
  expect_identical(fitted$weights[6:7], c(2, 3))
  # k sweeps continued by m more: close to k + m sweeps (the power sums are
  # rebuilt from the weights, with rounding of their own), not promised bit for bit.
  fx <- control_fixture()
  first <- fit_at(modifyList(fx$train, list(iIter = 10L)))$record
  continued <- native_train(c(modifyList(fx$train, list(iIter = 20L)), list(vStartWeights = first$weights)))
  whole <- fit_at(fx$train)$record
  expect_equal(continued$weights, whole$weights, tolerance = 1e-10)
})

test_that("kept sweeps hold the weights after those sweeps, bit for bit those of fits of that many sweeps", {
  fx <- control_fixture()
  plain <- fit_at(fx$train)
  # Absent: the record as without; given, the fit and R's seed are unchanged.
  kept <- fit_at(c(fx$train, list(vKeepSweeps = c(1L, 4L, 29L, 30L))))
  expect_identical(kept$record[1:6], plain$record[1:6])
  expect_identical(kept$seed, plain$seed)
  expect_identical(names(kept$record), c(names(plain$record), "kept.sweeps", "kept.weights"))
  expect_identical(kept$record$kept.sweeps, c(1L, 4L, 29L, 30L))
  for (i in seq_along(kept$record$kept.sweeps)) {
    k <- kept$record$kept.sweeps[i]
    expect_identical(kept$record$kept.weights[[i]], fit_at(modifyList(fx$train, list(iIter = k)))$record$weights,
                     info = k)
  }
  # The same at 3 threads (each fit is the same at every thread count).
  threaded <- fit_at(c(fx$train, list(vKeepSweeps = c(1L, 4L, 29L, 30L), iThreads = 3L, bExactThreads = TRUE)))
  expect_identical(threaded$record$kept.weights, kept$record$kept.weights)
  expect_identical(names(threaded$record), c(names(kept$record), "threads.used"))
  # Only the sweeps reached are kept: a fit stopped early at sweep 6.
  monitored <- c(fx$train, fx[c("mValidX", "vValidY")])
  stopped <- fit_at(c(monitored, list(iPatience = 3L, vKeepSweeps = c(2L, 6L, 7L))))$record
  expect_identical(stopped$kept.sweeps, c(2L, 6L))
  expect_identical(stopped$kept.weights[[2]], fit_at(modifyList(fx$train, list(iIter = 6L)))$record$weights)
  none <- fit_at(c(fx$train, list(vKeepSweeps = integer(0))))$record
  expect_identical(none$kept.sweeps, integer(0))
  expect_identical(none$kept.weights, list())
})
