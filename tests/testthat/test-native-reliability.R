test_that("sizes beyond 32-bit counts fail with a clear message before anything is drawn", {
  tr <- train_settings()
  one <- triplets(c(0, 0, 1))
  # 641 x 6700417 = 2^32 + 1, which a 32-bit product would wrap to 1.
  too_large <- "model too large: 4294967298 weights (1 + variables x factors) do not fit 32-bit weight positions (at most 2147483647)"
  cases <- list(
    list("variables x factors wraps in 32 bits",
         quote(native_train(modifyList(tr, list(mX = triplets(c(0, 0, 1), c(0, 640, 1)), vK = 6700417L)))),
         too_large, "std::invalid_argument"),
    list("variables x factors at 2^31",
         quote(native_train(modifyList(tr, list(mX = triplets(c(0, 1, 1)), vK = 1073741824L)))),
         "model too large: 2147483649 weights (1 + variables x factors) do not fit 32-bit weight positions (at most 2147483647)",
         "std::invalid_argument"),
    list("case number at 2^31 - 1",
         quote(native_train(modifyList(tr, list(mX = triplets(c(2147483647, 0, 1)))))),
         "mX row 1: case number 2147483647 is not a number above -1 and below 2147483647", "std::invalid_argument"),
    list("variable number at 2^31",
         quote(native_train(modifyList(tr, list(mX = triplets(c(0, 0, 1), c(1, 2^31, 1)))))),
         "mX row 2: variable number 2147483648 is not a number above -1 and below 2147483647", "std::invalid_argument"),
    list("the largest case number needs 2^31 - 1 targets",
         quote(native_train(modifyList(tr, list(mX = triplets(c(2147483646, 0, 1)))))),
         "vY has 3 entries, but the data have 2147483647 cases (1 + the largest case number)", "std::invalid_argument"),
    list("prediction: variables x factors wraps in 32 bits",
         quote(native_predict(predict_settings(one, factors = 641L, weights = 1, variables = 6700417))),
         too_large, "std::invalid_argument"),
    list("prediction: factors summed past 2^31",
         quote(native_predict(predict_settings(one, factors = c(2147483647L, 2147483647L), weights = 1, variables = 1))),
         "model too large: 4294967295 weights (1 + variables x factors) do not fit 32-bit weight positions (at most 2147483647)",
         "std::invalid_argument")
  )
  for (case in cases) {
    set.seed(4)
    before <- .Random.seed
    err <- caught(eval(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class[1], case[[4]], info = case[[1]])
    expect_identical(.Random.seed, before, info = case[[1]])
  }
})

test_that("a number of variables no index can hold fails as an allocation, whatever its size", {
  # 2^64 and beyond do not convert to a size at all; they must not wrap to a
  # small index that the data then overrun.
  for (variables in c(2^60, 2^62, 2^64, 1e300, .Machine$double.xmax)) {
    err <- caught(native_predict(predict_settings(triplets(c(0, 0, 1)), factors = 0L, weights = 1,
                                                  variables = variables)))
    expect_identical(err$message, "std::bad_alloc", info = variables)
    expect_identical(err$class[1], "std::bad_alloc", info = variables)
  }
  expect_identical(native_predict(predict_settings(triplets(c(0, 0, 1)), factors = 0L, weights = 1.5, variables = 1)), 1.5)
})

test_that("running out of memory ends in an R error, and R and the next call are unharmed", {
  skip_if_not_installed("processx")
  skip_if_not(can_limit_memory(), "cannot limit the address space of a child R here")
  child <- function() {
    train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
    predict <- function(s) .Call(Veltrano:::Veltrano_predictFM, s)
    message_of <- function(expr) tryCatch({ expr; "no error" }, error = function(e) conditionMessage(e))
    small <- list(iIter = 5L, dStdev = 0.1, vK = c(1L, 2L, 1L), bIntercept = TRUE, vLambda = c(0.1, 0.1, 0.1),
                  mX = rbind(c(0, 0, 1), c(0, 1, 2), c(1, 1, 1), c(2, 0, 1)), vY = c(1, 2, 3))
    set.seed(2)
    reference <- train(small)
    n <- 200000
    cases <- seq_len(n) - 1
    failures <- c(
      # an index of 2^40 variables: 8 TiB of offsets
      huge_variables = message_of(predict(list(mX = rbind(c(0, 0, 1)), factors = 0L, weights = 1, truncate = FALSE,
                                               min.target = 0, max.target = 1, variables = 2^40))),
      # 2 x 10^5 cases and 3000 factors of order 3: 14 GB of power sums
      many_factors = message_of(train(list(iIter = 1L, dStdev = 0.1, vK = c(0L, 0L, 3000L), bIntercept = TRUE,
                                           vLambda = c(0.1, 0.1, 0.1), mX = cbind(cases, 0, 1), vY = rep(1, n)))),
      # 2^31 - 1 predictions: a result vector of 16 GB, which R allocates
      many_cases = message_of(predict(list(mX = rbind(c(2147483646, 0, 1)), factors = 0L, weights = 1,
                                           truncate = FALSE, min.target = 0, max.target = 1, variables = 1)))
    )
    set.seed(2)
    list(failures = failures, next_call = identical(train(small), reference), alive = sum(1:10))
  }
  out <- run_limited(child, limit_kb = 1500000)
  expect_identical(out$failures[["huge_variables"]], "std::bad_alloc")
  expect_identical(out$failures[["many_factors"]], "std::bad_alloc")
  expect_match(out$failures[["many_cases"]], "cannot allocate vector of size", fixed = TRUE)
  expect_true(out$next_call)
  expect_identical(out$alive, 55L)
})

test_that("an interrupted fit gives control back within a sweep, with R's seed after the draws", {
  skip_if_not_installed("callr")
  skip_if(instrumented_session(), "child processes are not run under valgrind or ASan")
  # One thread, and a fit on two whose workers are stopped with it.
  for (threads in list(NULL, 2L)) {
    report <- interrupt_long_fit(wait = 1, threads = threads)
    info <- paste("threads", if (is.null(threads)) "absent" else threads)
    expect_identical(report$outcome, "interrupted", info = info)
    # The fit would run for days; back within half a minute, however slow the machine.
    expect_lt(report$delay, 30)
    expect_identical(report$seed_after, report$seed_after_draws, info = info)
    set.seed(9)
    expect_identical(report$small, native_train(train_settings()), info = info)
  }
})

test_that("a matrix whose dims disagree with its data is refused before any element is read", {
  skip_if_not_installed("callr")
  # unserialize() of crafted bytes makes such a matrix; reading it as its dims
  # say would read far outside it, so the calls run in a child R.
  child <- function(helpers) {
    sys.source(helpers, envir = environment())
    values <- c(0, 1, 2, 0, 1, 0, 1, 1, 1)
    dims <- list(c("-5", "3"), c("NA", "3"), c("3", "NA"), c("100000", "3"), c("3", "-3"), c("2", "4"),
                 c("0", "3"))
    lapply(dims, function(dim) {
      m <- crafted_matrix(values, dim)
      list(dim = dim, train = caught(native_train(train_settings(mX = m))),
           predict = caught(native_predict(predict_settings(m, factors = 0L, weights = 1, variables = 3))))
    })
  }
  results <- run_child(child, test_path("helper-fixtures.R"))
  for (r in results) {
    expected <- sprintf("mX has the dims (%s, %s) but holds 9 values: a matrix needs rows and columns of 0 or more whose product is its length",
                        r$dim[1], r$dim[2])
    for (routine in c("train", "predict")) {
      expect_identical(r[[routine]]$message, expected, info = paste(routine, toString(r$dim)))
      expect_identical(r[[routine]]$class[1], "std::invalid_argument", info = paste(routine, toString(r$dim)))
    }
  }
  # The same bytes with dims that hold the data read as the plain matrix.
  m <- crafted_matrix(c(0, 1, 2, 0, 1, 0, 1, 1, 1), c("3", "3"))
  expect_identical(m, matrix(c(0, 1, 2, 0, 1, 0, 1, 1, 1), 3))
  set.seed(3)
  fit <- native_train(train_settings(mX = m))
  set.seed(3)
  expect_identical(fit, native_train(train_settings(mX = matrix(c(0, 1, 2, 0, 1, 0, 1, 1, 1), 3))))
})

test_that("a compact sequence that fails to expand leaves nothing of the call held", {
  skip_if_not_installed("processx")
  skip_if_not(can_limit_memory(), "cannot limit the address space of a child R here")
  # R keeps seq_len(2e9) compact (as 1:2e9 outside byte-compiled code) and
  # expands it on first access to its data: 8 GB,
  # which fails under the child's limit. The error must unwind the call, so
  # that the settings list is released: its marker is then finalized.
  child <- function() {
    train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
    predict <- function(s) .Call(Veltrano:::Veltrano_predictFM, s)
    mX <- rbind(c(0, 0, 1), c(0, 1, 2), c(1, 1, 1), c(2, 0, 1))
    good <- list(iIter = 5L, dStdev = 0.1, vK = c(1L, 2L, 1L), bIntercept = TRUE, vLambda = c(0.1, 0.1, 0.1),
                 mX = mX, vY = c(1, 2, 3))
    good_predict <- list(mX = mX, factors = 0L, weights = 1, truncate = FALSE, min.target = 0, max.target = 1,
                         variables = 2)
    # A compact sequence given a dim attribute by structure() stays compact.
    big_matrix <- function() structure(seq_len(1.5e9), dim = c(5e8L, 3L))
    cases <- list(
      train_vK = list(train, good, "vK", function() seq_len(2e9)),
      train_vLambda = list(train, good, "vLambda", function() seq_len(2e9)),
      train_vY = list(train, good, "vY", function() seq_len(2e9)),
      train_mX = list(train, good, "mX", big_matrix),
      predict_mX = list(predict, good_predict, "mX", big_matrix),
      predict_factors = list(predict, good_predict, "factors", function() seq_len(2e9)),
      predict_weights = list(predict, good_predict, "weights", function() seq_len(2e9))
    )
    set.seed(2)
    reference <- train(good)
    out <- lapply(cases, function(case) {
      released <- new.env()
      released$done <- FALSE
      marker <- new.env()
      reg.finalizer(marker, function(e) released$done <- TRUE)
      # Built with c(): assigning the sequence into a list would expand it.
      s <- c(case[[2]][names(case[[2]]) != case[[3]]], stats::setNames(list(case[[4]]()), case[[3]]),
             list(marker = marker))
      message <- tryCatch({ case[[1]](s); "no error" }, error = function(e) conditionMessage(e))
      rm(s, marker)
      invisible(gc())
      list(message = message, released = released$done)
    })
    set.seed(2)
    list(out = out, next_call = identical(train(good), reference))
  }
  result <- run_limited(child, limit_kb = 3000000)
  for (name in names(result$out)) {
    expect_match(result$out[[name]]$message, "cannot allocate vector of size", fixed = TRUE, info = name)
    expect_true(result$out[[name]]$released, info = name)
  }
  expect_true(result$next_call)
})

test_that("native errors are raised by base R's stop, whatever the user calls stop", {
  assign("stop", function(...) NULL, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  err <- caught(native_train(list()))
  expect_identical(err$message, "index out of bounds")
  expect_identical(err$class, c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
  err <- caught(native_predict(predict_settings(triplets(c(0, 5, 1)), factors = 0L, weights = 1, variables = 2)))
  expect_identical(err$class[1], "std::invalid_argument")
})

test_that("draws from a generator that only gives 0 let an interrupt through", {
  skip_if_not_installed("callr")
  skip_if(instrumented_session(), "child processes are not run under valgrind or ASan")
  dir <- tempfile("zero")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  so <- zero_generator(dir)
  skip_if(is.null(so), "cannot build a user-supplied generator here")
  # R's runif() retries such a generator without end; so would the draws.
  child <- function(dir, so, settings) {
    routine <- Veltrano:::Veltrano_trainFM
    dyn.load(so)
    RNGkind("user-supplied")
    file.create(file.path(dir, "started"))
    outcome <- tryCatch({ .Call(routine, settings); "finished" }, interrupt = function(e) "interrupted")
    back <- Sys.time()
    RNGkind("default")
    set.seed(9)
    list(outcome = outcome, back = back, small = .Call(routine, settings))
  }
  report <- interrupt_child(child, list(so, train_settings()), wait = 0.5, timeout = 60)
  expect_identical(report$outcome, "interrupted")
  set.seed(9)
  expect_identical(report$small, native_train(train_settings()))
})

test_that("validation scores of many cases are those of one thread, cases without a finite prediction left out", {
  # 150,000 validation cases (three blocks of the sort and two rounds of its
  # merges) over 50 variables: many tied predictions, weighted.
  n <- 150000
  case <- seq_len(n) - 1
  valid_x <- cbind(case, case %% 50, 1)
  valid_y <- as.double((case %% 7) < 3)
  valid_w <- rep_len(c(1, 2, 0.5), n)
  train_x <- cbind(0:199, 0:199 %% 50, 1)
  s <- list(iIter = 2L, dStdev = 0.1, vK = c(1L, 2L), bIntercept = TRUE, vLambda = c(0.1, 0.1), mX = train_x,
            vY = as.double(0:199 %% 7 < 3), sLoss = "logistic", mValidX = valid_x, vValidY = valid_y,
            vValidCaseWeights = valid_w)
  set.seed(2)
  one <- native_train(s)
  set.seed(2)
  expect_identical(without_threads_used(native_train(c(s, list(iThreads = 4L, bExactThreads = TRUE)))), one)
  eta <- native_predict(c(list(mX = valid_x, truncate = FALSE), one[1:6]))
  # the weighted share of (event, non-event) pairs in order, ties counting one half
  group <- match(eta, sort(unique(eta)))
  events <- as.vector(rowsum(valid_w * valid_y, group, reorder = TRUE))
  others <- as.vector(rowsum(valid_w * (1 - valid_y), group, reorder = TRUE))
  auc <- sum(events * (cumsum(others) - others / 2)) / (sum(events) * sum(others))
  expect_equal(one$trace$valid_auc[2], auc, tolerance = 1e-12)
  expect_equal(one$trace$valid_logloss[2], sum(valid_w * Veltrano:::case_logloss(valid_y, eta)) / sum(valid_w),
               tolerance = 1e-12)
  expect_null(attr(one$trace, "skipped"))
  # a case whose values overflow has no score; the trace says how many were left out
  huge <- rbind(valid_x, c(n, 0, 1e308), c(n, 1, 1e308))
  set.seed(2)
  skipped <- native_train(modifyList(s, list(mX = train_x, mValidX = huge, vValidY = c(valid_y, 1),
                                             vValidCaseWeights = c(valid_w, 1))))
  expect_identical(attr(skipped$trace, "skipped"), 1)
  expect_identical(skipped$trace$valid_logloss, one$trace$valid_logloss)
  expect_identical(skipped$trace$valid_auc, one$trace$valid_auc)
})
