# Threads: every record and prediction identical() to those of one thread,
# on data made to catch a wrong cut of the variables into runs.

# Rows in shuffled order, so that a case's triplets are not one stretch of a
# variable. Variables: a one-hot field of 400 levels (one run, handed out in
# chunks); a chain 400..419 whose neighbours share exactly one case (runs of
# one or two); 420..424 without triplets; 425, a numeric column on every case
# (a run of one, longer than a block, so split); 426, one on every case that
# repeats a case (never split); 427, a short variable with a duplicated
# triplet.
thread_fixture <- function() {
  set.seed(42)
  n <- 40000
  field <- cbind(0:(n - 1), sample.int(400, n, TRUE) - 1, 1)
  chain <- do.call(rbind, lapply(0:19, function(k) {
    cases <- c(k * 50 + 0:29, (k + 1) * 50)
    cbind(cases, 400 + k, round(runif(length(cases), -1, 1), 3))
  }))
  numeric <- cbind(0:(n - 1), 425, rnorm(n))
  repeating <- rbind(cbind(0:(n - 1), 426, runif(n, 0, 2)), c(7, 426, 1.5))
  duplicated <- rbind(c(3, 427, 2), c(3, 427, 2), c(9, 427, -1))
  mX <- rbind(field, chain, numeric, repeating, duplicated)
  mX <- unname(mX[sample.int(nrow(mX)), ])
  y <- 2 + 0.1 * (mX[match(0:(n - 1), mX[, 1]), 2] %% 7) + rnorm(n, sd = 0.3)
  list(mX = mX, vY = y)
}

# The record, prediction and seed after each fit, per thread count (every
# phase on all of them: bExactThreads), for a
# model of every order and a mixed one; loss "logistic" fits 0/1 targets
# (those above the median; majoriser "sweep": by the sweep-level surrogate),
# weighted gives every case a weight (0 among them).
threaded_results <- function(counts, loss = "squared", weighted = FALSE, majoriser = NULL) {
  data <- thread_fixture()
  extra <- list()
  if (loss == "logistic") extra <- list(sLoss = loss, vY = as.numeric(data$vY > median(data$vY)))
  extra$sMajoriser <- majoriser
  if (weighted) extra$vCaseWeights <- (seq_along(data$vY) %% 5) * 0.5
  lapply(list(2L, c(0L, 2L), c(0L, 0L, 2L), c(1L, 2L, 2L)), function(vK) {
    s <- utils::modifyList(train_settings(iIter = 2L, vK = vK, vLambda = c(0.5, 1, 2), mX = data$mX, vY = data$vY),
                           extra)
    lapply(setNames(counts, counts), function(threads) {
      set.seed(3)
      fit <- without_threads_used(native_train(c(s, iThreads = threads, bExactThreads = TRUE)))
      p <- c(list(mX = data$mX, truncate = FALSE, iThreads = threads, bExactThreads = TRUE), fit)
      list(fit = fit, prediction = native_predict(p), seed = .Random.seed)
    })
  })
}

expect_same_at_every_count <- function(results) {
  for (model in results) {
    for (threads in names(model)[-1]) {
      info <- paste("factors", paste(model[[1]]$fit$factors, collapse = "-"), "threads", threads)
      expect_identical(model[[threads]], model[[1]], info = info)
    }
  }
}

test_that("records and predictions are identical on 1 and 2 threads", {
  expect_same_at_every_count(threaded_results(c(1L, 2L)))
})

test_that("records and predictions are identical on 3, 7 and 16 threads", {
  skip_on_cran()
  expect_same_at_every_count(threaded_results(c(1L, 3L, 7L, 16L)))
})

test_that("logistic and weighted fits are identical on 1, 2 and 5 threads", {
  for (variant in list(list("logistic", FALSE), list("logistic", TRUE), list("squared", TRUE))) {
    expect_same_at_every_count(threaded_results(c(1L, 2L, if (identical(Sys.getenv("NOT_CRAN"), "true")) 5L),
                                                variant[[1]], variant[[2]]))
  }
})

test_that("logistic fits by the sweep-level surrogate are identical on 1, 2, 3 and 7 threads", {
  counts <- c(1L, 2L, if (identical(Sys.getenv("NOT_CRAN"), "true")) c(3L, 7L))
  for (weighted in c(FALSE, TRUE)) {
    expect_same_at_every_count(threaded_results(counts, "logistic", weighted, majoriser = "sweep"))
  }
})

test_that("the thread setting is checked after the seven settings", {
  bad <- list(
    list(0L, "iThreads must be a single whole number from 1 to 1024, not 0"),
    list(1.5, "iThreads must be a single whole number from 1 to 1024, not 1.5"),
    list(1025, "iThreads must be a single whole number from 1 to 1024, not 1025"),
    list(NA_integer_, "iThreads must be a single whole number from 1 to 1024, not NA"),
    list(NA_real_, "iThreads must be a single whole number from 1 to 1024, not NA"),
    list(NaN, "iThreads must be a single whole number from 1 to 1024, not NaN"),
    list(c(1L, 2L), "iThreads must be a single whole number from 1 to 1024, not a value of length 2"),
    list("2", "iThreads must be a single whole number from 1 to 1024, not of type character"),
    list(TRUE, "iThreads must be a single whole number from 1 to 1024, not of type logical")
  )
  fit <- native_train(train_settings())
  for (case in bad) {
    info <- paste(deparse(case[[1]]), collapse = "")
    expect_error(native_train(c(train_settings(), list(iThreads = case[[1]]))), case[[2]], fixed = TRUE, info = info)
    p <- c(list(mX = triplets(c(0, 0, 1)), truncate = FALSE, iThreads = case[[1]]), fit)
    expect_error(native_predict(p), case[[2]], fixed = TRUE, info = info)
  }
  # A bad setting among the seven is reported first.
  expect_error(native_train(c(train_settings(iIter = "a"), list(iThreads = 0L))), "not compatible", fixed = TRUE)
  set.seed(5)
  one <- native_train(train_settings())
  set.seed(5)
  two <- native_train(c(train_settings(), list(iThreads = 2)))
  expect_identical(two$threads.used, c(setup = 1L, sweeps = 1L))
  expect_identical(without_threads_used(two), one)
  expect_error(native_train(c(train_settings(), list(iThreads = 2, bExactThreads = NA))),
               "bExactThreads", fixed = TRUE)
})

# A chain of variables, each sharing a case with the next: no two neighbours
# can be updated side by side, so every run holds one short variable.
chain_fixture <- function(variables = 1000, length = 24) {
  rows <- do.call(rbind, lapply(seq_len(variables) - 1, function(j) {
    cbind(j * (length - 1) + seq_len(length) - 1, j, 1 + (j %% 3) * 0.5)
  }))
  list(mX = rows, vY = sin(seq_len(max(rows[, 1]) + 1)))
}

test_that("a fit uses as many threads as its work is worth, with the same bits", {
  # (case of the table, data, factors, iThreads, threads.used)
  # 2^19 touches of the power sums are worth a thread: the chain's 48 000
  # triplets with 32 factors of order 2 touch 65 sums each, worth 5 threads.
  data <- thread_fixture()
  chain <- chain_fixture(2000)
  cases <- list(
    list("tiny data stays on one thread", list(mX = triplets(c(0, 0, 1), c(1, 1, 2)), vY = c(1, 2)), c(1L, 2L, 1L),
         8L, c(setup = 1L, sweeps = 1L)),
    list("short work stays on one thread", data, 1L, 16L, c(setup = 1L, sweeps = 1L)),
    list("the set-up takes a thread per grain of work", chain, c(0L, 32L), 16L, c(setup = 5L, sweeps = 1L)),
    list("and at most iThreads; runs of one variable keep the sweeps on one thread", chain, c(0L, 32L), 4L,
         c(setup = 4L, sweeps = 1L)),
    list("two threads set up as one does", chain, c(0L, 32L), 2L, c(setup = 1L, sweeps = 1L)),
    # the sweeps' threads are chosen by timing here: only the set-up's are known
    list("two threads set up as one, sweeps chosen", data, c(1L, 2L, 2L), 2L, c(setup = 1L, sweeps = NA))
  )
  for (case in cases) {
    s <- train_settings(iIter = 2L, vK = case[[3]], vLambda = c(1, 1, 1), mX = case[[2]]$mX, vY = case[[2]]$vY)
    set.seed(4)
    one <- native_train(s)
    set.seed(4)
    fit <- native_train(c(s, iThreads = case[[4]]))
    used <- case[[5]]
    if (anyNA(used)) used[is.na(used)] <- fit$threads.used[is.na(used)]
    expect_identical(fit$threads.used, used, info = case[[1]])
    expect_identical(without_threads_used(fit), one, info = case[[1]])
    p <- c(list(mX = case[[2]]$mX, truncate = FALSE), one)
    expect_identical(native_predict(c(p, iThreads = case[[4]])), native_predict(p), info = case[[1]])
  }
  # The record names the threads only when iThreads is given.
  expect_false("threads.used" %in% names(native_train(train_settings())))
})

test_that("fm_train() and predict() take threads and give the same bits", {
  set.seed(1)
  x <- matrix(rbinom(300, 1, 0.3), 60, 5)
  y <- rowSums(x) + rnorm(60, sd = 0.1)
  set.seed(2)
  one <- fm_train(x, y, factors = c(1, 2, 1), threads = 1)
  set.seed(2)
  two <- fm_train(x, y, factors = c(1, 2, 1), threads = 2)
  expect_identical(two[names(two) != "call"], one[names(one) != "call"])
  expect_identical(predict(two, x, threads = 2), predict(one, x, threads = 1))
  expect_error(fm_train(x, y, threads = 0), "`threads` must be a single whole number from 1 to 1024, not 0.",
               fixed = TRUE)
  expect_error(predict(one, x, threads = NA), "`threads` must be a single whole number from 1 to 1024, not NA.",
               fixed = TRUE)
  withr_threads <- options(Veltrano.threads = 2L)
  on.exit(options(withr_threads))
  expect_identical(Veltrano:::default_threads(), 2L)
})

test_that("a monitored, early-stopped fit with its statistics is the same on one thread and on several", {
  data <- thread_fixture()
  valid <- data$mX[data$mX[, 1] < 2000, ]
  # validation rows in case order, which four threads read in place
  in_order <- valid[order(valid[, 1], valid[, 2]), ]
  s <- train_settings(iIter = 4L, vK = c(1L, 2L), vLambda = c(0.5, 1), mX = data$mX, vY = data$vY,
                      bFitStats = TRUE, mValidX = in_order, vValidY = data$vY[1:2000] + 0.1, iPatience = 1L)
  fits <- lapply(c(1L, 3L, 4L), function(threads) {
    set.seed(3)
    without_threads_used(native_train(c(s, iThreads = threads, bExactThreads = TRUE)))
  })
  expect_identical(fits[[2]], fits[[1]])
  expect_identical(fits[[3]], fits[[1]])
  s$mValidX <- valid
  fits <- lapply(c(1L, 3L), function(threads) {
    set.seed(3)
    without_threads_used(native_train(c(s, iThreads = threads, bExactThreads = TRUE)))
  })
  expect_identical(fits[[2]], fits[[1]])
  expect_true(all(c("trace", "best.sweep", "rmse", "fitted.values") %in% names(fits[[1]])))
  # the same for a weighted logistic fit
  binary <- as.numeric(data$vY > 2.3)
  s <- utils::modifyList(s, list(sLoss = "logistic", vY = binary, vValidY = rev(binary[1:2000]),
                                 vCaseWeights = (seq_along(binary) %% 3) * 0.5, vValidCaseWeights = rep(1:2, 1000)))
  fits <- lapply(c(1L, 3L), function(threads) {
    set.seed(3)
    without_threads_used(native_train(c(s, iThreads = threads, bExactThreads = TRUE)))
  })
  expect_identical(fits[[2]], fits[[1]])
  expect_true(all(c("trace", "best.sweep", "logloss", "auc", "linear.predictors") %in% names(fits[[1]])))
  # and by the sweep-level surrogate
  s$sMajoriser <- "sweep"
  fits <- lapply(c(1L, 3L), function(threads) {
    set.seed(3)
    native_train(c(s, iThreads = threads))
  })
  expect_identical(fits[[2]], fits[[1]])
})

test_that("the default threads are the cores available to the process, within the limits users set", {
  old <- options(Veltrano.threads = NULL, mc.cores = 3L)
  env <- Sys.getenv(c("OMP_THREAD_LIMIT", "NOT_CRAN", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  on.exit({
    options(old)
    for (name in names(env)) if (is.na(env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(env[name]))
  })
  Sys.setenv(NOT_CRAN = "true")
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
  cores <- as.integer(parallelly::availableCores())
  expect_identical(Veltrano:::default_threads(), min(3L, cores))
  Sys.setenv(OMP_THREAD_LIMIT = "2")
  expect_identical(Veltrano:::default_threads(), min(2L, cores))
  Sys.unsetenv("OMP_THREAD_LIMIT")
  options(mc.cores = NULL)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(Veltrano:::default_threads(), min(2L, cores))
  Sys.setenv(NOT_CRAN = "false")
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  expect_identical(Veltrano:::default_threads(), min(2L, cores))
  options(Veltrano.threads = 5L)
  expect_identical(Veltrano:::default_threads(), 5L)
})
