# The logistic loss and case weights of trainFM: their settings and checks,
# hand-worked steps, the unweighted bits with weights of 1, weights as
# repeated rows, and the scores of the trace and the fit statistics.

# Cases of three one-hot fields (8 + 6 + 5 levels), one level each, with 0/1
# targets that depend on the first two fields.
binary_fixture <- function(n = 120, seed = 11) {
  set.seed(seed)
  levels <- cbind(sample.int(8, n, TRUE) - 1, 8 + sample.int(6, n, TRUE) - 1, 14 + sample.int(5, n, TRUE) - 1)
  mX <- cbind(rep(0:(n - 1), 3), as.vector(levels), 1)
  eta <- 0.8 * (levels[, 1] %% 3 - 1) - 0.6 * (levels[, 2] %% 2)
  list(mX = mX, vY = as.numeric(runif(n) < plogis(eta)), n = n)
}

test_that("the loss and the case weights are checked after vStartWeights, before any draw", {
  s <- train_settings(vY = c(1, 0, 1))
  valid <- list(mValidX = triplets(c(0, 0, 1), c(1, 1, 1)), vValidY = c(0, 1))
  bad <- list(
    list(list(sLoss = "hinge"), 'sLoss must be "squared" or "logistic", not "hinge"'),
    list(list(sLoss = NA_character_), 'sLoss must be "squared" or "logistic", not NA'),
    list(list(sLoss = c("squared", "logistic")), 'sLoss must be a single string, "squared" or "logistic"'),
    list(list(sLoss = 1), 'sLoss must be a single string, "squared" or "logistic"'),
    list(list(sLoss = character(0)), 'sLoss must be a single string, "squared" or "logistic"'),
    list(list(vCaseWeights = c(1, 1)), "vCaseWeights has 2 entries, but the data have 3 cases (1 + the largest case number)"),
    list(list(vCaseWeights = c(1, -1, 1)), "vCaseWeights entry 2 is -1; case weights must be finite and 0 or more"),
    list(list(vCaseWeights = c(1, 1, NA)), "vCaseWeights entry 3 is NA; case weights must be finite and 0 or more"),
    list(list(vCaseWeights = c(NaN, 1, 1)), "vCaseWeights entry 1 is NaN; case weights must be finite and 0 or more"),
    list(list(vCaseWeights = c(1, Inf, 1)), "vCaseWeights entry 2 is Inf; case weights must be finite and 0 or more"),
    list(list(vCaseWeights = c(0, 0, 0)), "vCaseWeights are all 0: at least one case must count"),
    list(list(vCaseWeights = "a"), "vCaseWeights must be a numeric vector, not a value of type character"),
    list(list(vValidCaseWeights = c(1, 1)),
         "vValidCaseWeights needs validation data (mValidX and vValidY) to weigh"),
    list(c(valid, list(vValidCaseWeights = 1)),
         "vValidCaseWeights has 1 entries, but the validation data have 2 cases (1 + the largest case number)"),
    list(c(valid, list(vValidCaseWeights = c(0, -0.5))),
         "vValidCaseWeights entry 2 is -0.5; case weights must be finite and 0 or more"),
    list(c(valid, list(vValidCaseWeights = c(0, 0))), "vValidCaseWeights are all 0: at least one case must count"),
    list(list(sLoss = "logistic", vY = c(1, 0.5, 0)), "vY entry 2 is 0.5: the logistic loss needs targets of 0 or 1"),
    list(list(sLoss = "logistic", vY = c(1, 0, NA)), "vY entry 3 is NA: the logistic loss needs targets of 0 or 1"),
    list(list(sLoss = "logistic", vY = c(1, 0, 1), mValidX = triplets(c(0, 0, 1)), vValidY = 2),
         "vValidY entry 1 is 2: the logistic loss needs targets of 0 or 1"),
    # a bad one of the seven settings is reported first; the new checks follow the older ones
    list(list(sLoss = "hinge", iIter = "a"), "not compatible"),
    list(list(vCaseWeights = -1, vStartWeights = 1), "vStartWeights has 1 entries, but the model has"),
    # the majoriser, read after the validation case weights
    list(list(sLoss = "logistic", vY = c(1, 0, 1), sMajoriser = "Sweep"),
         'sMajoriser must be "update" or "sweep", not "Sweep"'),
    list(list(sLoss = "logistic", vY = c(1, 0, 1), sMajoriser = NA_character_),
         'sMajoriser must be "update" or "sweep", not NA'),
    list(list(sLoss = "logistic", vY = c(1, 0, 1), sMajoriser = c("sweep", "update")),
         'sMajoriser must be a single string, "update" or "sweep"'),
    list(list(sLoss = "logistic", vY = c(1, 0, 1), sMajoriser = 1),
         'sMajoriser must be a single string, "update" or "sweep"'),
    list(list(sMajoriser = "sweep"), 'sMajoriser needs sLoss = "logistic": only the log-loss is majorised'),
    list(list(sLoss = "squared", sMajoriser = "update"),
         'sMajoriser needs sLoss = "logistic": only the log-loss is majorised'),
    list(list(vValidCaseWeights = 1, sMajoriser = 2),
         "vValidCaseWeights needs validation data (mValidX and vValidY) to weigh"),
    list(list(sLoss = "logistic", vY = c(1, 0.5, 1), sMajoriser = "sweep"),
         "vY entry 2 is 0.5: the logistic loss needs targets of 0 or 1")
  )
  set.seed(8)
  before <- .Random.seed
  for (case in bad) {
    info <- paste(deparse(case[[1]]), collapse = "")
    expect_error(native_train(utils::modifyList(s, case[[1]])), case[[2]], fixed = TRUE, info = info)
    expect_identical(.Random.seed, before, info = info)
  }
  # Targets past the n cases take no part; weights of 0 on some cases are fine.
  expect_s3_class(native_train(c(train_settings(vY = c(1, 0, 1, 0.5)), sLoss = "logistic",
                                 list(vCaseWeights = c(0, 2, 0)))), "FMmodel")
  set.seed(5)
  plain <- native_train(train_settings())
  set.seed(5)
  expect_identical(native_train(c(train_settings(), sLoss = "squared")), plain)
})

test_that("logistic steps, weighted and not, are the hand-worked ones", {
  # One case, variable 0 of value 2, target 1, weight 0.5, no intercept,
  # lambda 1: eta = 1, g = sigmoid(1) - 1, num = 2 g + 0.5, den = 2.
  s <- list(iIter = 1L, dStdev = 0, vK = 1L, bIntercept = FALSE, vLambda = 1, mX = triplets(c(0, 0, 2)),
            vY = 1, sLoss = "logistic", vStartWeights = c(0, 0.5))
  g <- 1 / (1 + exp(-1)) - 1
  expect_identical(native_train(s)$weights, c(0, 0.5 - (g * 2 + 0.5) / 2))
  expect_identical(native_train(c(s, list(vCaseWeights = 3)))$weights,
                   c(0, 0.5 - (3 * (g * 2 + 0.5)) / (3 * ((2 * 2) * 0.25 + 1))))
  # The intercept alone: targets 1, 1, 0 from 0 give 0 - (-0.5 / 0.75); with
  # weights 1, 2, 4: s = -0.5 - 1 + 2, q = 1.75.
  s0 <- list(iIter = 1L, dStdev = 0, vK = integer(0), bIntercept = TRUE, vLambda = numeric(0),
             mX = triplets(c(2, 0, 0)), vY = c(1, 1, 0), sLoss = "logistic", vStartWeights = 0)
  expect_identical(native_train(s0)$weights, 0x1.5555555555555p-1)
  expect_identical(native_train(c(s0, list(vCaseWeights = c(1, 2, 4))))$weights, 0 - 0.5 / 1.75)
  # The squared intercept's weighted mean: targets 1, 2, 4 with weights 1, 0, 3.
  s0$sLoss <- NULL
  s0$vY <- c(1, 2, 4)
  expect_identical(native_train(c(s0, list(vCaseWeights = c(1, 0, 3))))$weights,
                   (1 * (-1 - 0) + 0 * (-2 - 0) + 3 * (-4 - 0)) / -4)
})

test_that("a sweep by the sweep-level surrogate is the hand-worked one; \"update\" is the setting left out", {
  # Cases 0 and 1 of variable 0 (values 2 and 1, targets 1 and 0), w0 = 0,
  # w1 = 0.5, lambda 1: eta = (1, 0.5); residuals r = (sigmoid(eta) - y) / (1/4)
  # and anchors z = eta - r; the squared intercept step t = (r0 + r1) / -2;
  # the order-1 step with lambda 4: num = sum of (r + t - 0.5 x) x = -4.2828,
  # den = (4 + 4) + (1 + 4) = 13; eta = z + the residuals after the step.
  s <- list(iIter = 1L, dStdev = 0, vK = 1L, bIntercept = TRUE, vLambda = 1, mX = triplets(c(0, 0, 2), c(1, 0, 1)),
            vY = c(1, 0), sLoss = "logistic", vStartWeights = c(0, 0.5), bFitStats = TRUE, sMajoriser = "sweep")
  fit <- native_train(s)
  eta <- c(1, 0.5)
  r <- (1 / (1 + exp(-eta)) - c(1, 0)) / 0.25
  z <- eta - r
  t <- ((r[1] - 0) + (r[2] - 0)) / -2
  r <- (t - 0) + r
  x <- c(2, 1)
  new <- -(((r[1] - 0.5 * x[1]) * x[1]) + ((r[2] - 0.5 * x[2]) * x[2])) / ((x[1] * x[1] + 4) + (x[2] * x[2] + 4))
  expect_identical(fit$weights, c(t, new))
  expect_identical(fit$weights, c(-0x1.6a0099551cc9cp-1, 0x1.515a5ce756c9p-2))
  expect_identical(fit$linear.predictors, z + ((new - 0.5) * x + r))
  expect_identical(fit$linear.predictors, c(-0x1.8a63c6dc600cp-5, -0x1.82a6d5c2e2ca8p-2))
  # With case weights (3, 0.5): the weighted intercept and terms.
  fit <- native_train(c(s, list(vCaseWeights = c(3, 0.5))))
  a <- c(3, 0.5)
  r <- (1 / (1 + exp(-eta)) - c(1, 0)) / 0.25
  t <- (a[1] * (r[1] - 0) + a[2] * (r[2] - 0)) / -(a[1] + a[2])
  r <- (t - 0) + r
  new <- -((a[1] * ((r[1] - 0.5 * x[1]) * x[1])) + (a[2] * ((r[2] - 0.5 * x[2]) * x[2]))) /
    ((a[1] * (x[1] * x[1] + 4)) + (a[2] * (x[2] * x[2] + 4)))
  expect_identical(fit$weights, c(t, new))
  # "update" gives the record of leaving the setting out, drawn weights and all.
  data <- binary_fixture()
  s <- train_settings(iIter = 3L, vK = c(1L, 2L, 1L), mX = data$mX, vY = data$vY, sLoss = "logistic",
                      bFitStats = TRUE)
  set.seed(4)
  absent <- native_train(s)
  set.seed(4)
  expect_identical(native_train(c(s, sMajoriser = "update")), absent)
  set.seed(4)
  expect_false(identical(native_train(c(s, sMajoriser = "sweep"))$weights, absent$weights))
})

test_that("the sweep-level surrogate fits as well as the per-update bound, with the family's scores", {
  # On the fixture both reach nearly the same penalised optimum of order 1,
  # and the monitored surrogate fit has the trace, early stopping and
  # statistics of a logistic fit.
  data <- binary_fixture(n = 400)
  valid <- binary_fixture(n = 100, seed = 12)
  s <- train_settings(iIter = 200L, vK = 1L, vLambda = 0.2, mX = data$mX, vY = data$vY, sLoss = "logistic",
                      bFitStats = TRUE, vCaseWeights = rep(1:2, 200))
  set.seed(2)
  update <- native_train(s)
  set.seed(2)
  sweep <- native_train(c(s, sMajoriser = "sweep"))
  expect_equal(sweep$weights, update$weights, tolerance = 1e-8)
  expect_equal(sweep$logloss, update$logloss, tolerance = 1e-12)
  s <- utils::modifyList(s, list(iIter = 30L, vK = c(1L, 2L), vLambda = c(0.2, 0.2), mValidX = valid$mX,
                                 vValidY = valid$vY, iPatience = 3L, sMajoriser = "sweep"))
  set.seed(2)
  fit <- native_train(s)
  expect_named(fit$trace, c("sweep", "train_logloss", "valid_logloss", "valid_auc"))
  expect_identical(fit$best.sweep, which.min(fit$trace$valid_logloss))
  expect_true(fit$logloss < log(2))
})

test_that("weights of 1 give the unweighted bits, for both losses, with every score", {
  data <- binary_fixture()
  valid <- data$mX[data$mX[, 1] < 40, ]
  for (loss in c("squared", "logistic")) {
    for (threads in 1:2) {
      s <- train_settings(iIter = 4L, vK = c(1L, 2L, 1L), mX = data$mX, vY = data$vY, sLoss = loss,
                          bFitStats = TRUE, mValidX = valid, vValidY = data$vY[1:40], iPatience = 2L,
                          iThreads = threads)
      set.seed(9)
      plain <- native_train(s)
      set.seed(9)
      ones <- native_train(c(s, list(vCaseWeights = rep(1, data$n), vValidCaseWeights = rep(1, 40))))
      expect_identical(ones, plain, info = paste(loss, threads))
    }
  }
})

test_that("integer weights fit as the rows repeated that many times, for both losses", {
  data <- binary_fixture()
  set.seed(12)
  a <- sample(c(0, 1, 2, 3), data$n, TRUE, prob = c(0.1, 0.4, 0.3, 0.2))
  # case c becomes a[c] cases, numbered in case order
  copies <- rep(seq_len(data$n) - 1, a)
  new_case <- split(seq_along(copies) - 1, copies)
  rows <- do.call(rbind, lapply(seq_len(nrow(data$mX)), function(r) {
    cases <- new_case[[as.character(data$mX[r, 1])]]
    if (is.null(cases)) return(NULL)
    cbind(cases, data$mX[r, 2], data$mX[r, 3])
  }))
  repeated_y <- data$vY[copies + 1]
  valid <- data$mX[data$mX[, 1] < 30, ]
  for (loss in c("squared", "logistic")) {
    s <- train_settings(iIter = 6L, vK = c(1L, 2L), vLambda = c(0.2, 0.1), sLoss = loss, bFitStats = TRUE,
                        mValidX = valid, vValidY = data$vY[1:30])
    set.seed(4)
    weighted <- native_train(utils::modifyList(s, list(mX = data$mX, vY = data$vY, vCaseWeights = a)))
    set.seed(4)
    repeated <- native_train(utils::modifyList(s, list(mX = rows, vY = repeated_y)))
    expect_identical(weighted$variables, repeated$variables)
    expect_equal(weighted$weights, repeated$weights, tolerance = 1e-10, info = loss)
    expect_equal(weighted$trace, repeated$trace, tolerance = 1e-10, info = loss)
    score <- if (loss == "logistic") "logloss" else "rmse"
    expect_equal(weighted[[score]], repeated[[score]], tolerance = 1e-10, info = loss)
    fitted <- if (loss == "logistic") "linear.predictors" else "fitted.values"
    expect_equal(weighted[[fitted]][copies + 1], repeated[[fitted]], tolerance = 1e-10, info = loss)
  }
})

test_that("a logistic fit's trace, early stopping, callback and statistics score by the weighted log-loss", {
  data <- binary_fixture()
  held_out <- binary_fixture(50, seed = 21)
  valid <- held_out$mX
  valid_y <- held_out$vY
  valid_w <- rep(c(0.5, 2), 25)
  train_w <- rep(c(1, 0.25, 3), 40)
  seen <- list()
  s <- train_settings(iIter = 8L, vK = c(1L, 3L), vLambda = c(0.05, 0.05), mX = data$mX, vY = data$vY,
                      sLoss = "logistic", bFitStats = TRUE, mValidX = valid, vValidY = valid_y,
                      vCaseWeights = train_w, vValidCaseWeights = valid_w,
                      fCallback = function(sweep, train, valid) {
                        seen[[sweep]] <<- c(train, valid)
                        TRUE
                      })
  set.seed(6)
  fit <- native_train(s)
  expect_named(fit$trace, c("sweep", "train_logloss", "valid_logloss", "valid_auc"))
  expect_s3_class(fit$trace, "data.frame")
  expect_named(fit, c("weights", "factors", "variables", "traincases", "min.target", "max.target", "trace",
                      "logloss", "auc", "linear.predictors"))
  # The log-loss of a linear predictor, as the fit computes it.
  logloss <- function(eta, y, a) {
    z <- ifelse(y == 1, -eta, eta)
    loss <- ifelse(z > 0, z + log(1 + exp(-z)), log(1 + exp(z)))
    sum(a * loss) / sum(a)
  }
  eta_valid <- native_predict(c(list(mX = valid, truncate = FALSE), fit))
  last <- length(fit$trace$sweep)
  expect_equal(fit$trace$valid_logloss[last], logloss(eta_valid, valid_y, valid_w), tolerance = 1e-14)
  expect_equal(fit$logloss, logloss(fit$linear.predictors, data$vY, train_w), tolerance = 1e-14)
  expect_identical(fit$trace$train_logloss[last], fit$logloss)
  expect_equal(fit$linear.predictors, native_predict(c(list(mX = data$mX, truncate = FALSE), fit)), tolerance = 1e-12)
  # The weighted AUC over all pairs, ties counting one half.
  pos <- which(valid_y == 1)
  neg <- which(valid_y == 0)
  wins <- outer(eta_valid[pos], eta_valid[neg], ">") + 0.5 * outer(eta_valid[pos], eta_valid[neg], "==")
  auc <- sum(outer(valid_w[pos], valid_w[neg]) * wins) / (sum(valid_w[pos]) * sum(valid_w[neg]))
  expect_equal(fit$trace$valid_auc[last], auc, tolerance = 1e-14)
  expect_identical(do.call(rbind, seen), unname(cbind(fit$trace$train_logloss, fit$trace$valid_logloss)))
  # Early stopping keeps the sweep of the lowest validation log-loss.
  s$fCallback <- NULL
  s$iPatience <- 2L
  s$vLambda <- c(0, 0)
  s$iIter <- 30L
  set.seed(6)
  stopped <- native_train(s)
  expect_identical(stopped$best.sweep, which.min(stopped$trace$valid_logloss))
  expect_lt(stopped$best.sweep, 30L)
  # Without validation data the validation scores are NA.
  s[c("mValidX", "vValidY", "vValidCaseWeights", "iPatience")] <- NULL
  s$fCallback <- function(...) TRUE
  set.seed(6)
  bare <- native_train(s)
  expect_true(all(is.na(bare$trace$valid_logloss)) && all(is.na(bare$trace$valid_auc)))
})

test_that("a weighted squared fit scores by the weighted RMSE", {
  data <- binary_fixture()
  y <- data$vY + seq_len(data$n) / data$n
  valid <- data$mX[data$mX[, 1] < 50, ]
  a <- rep(c(2, 0, 1), 40)
  b <- rep(c(0.5, 3), 25)
  s <- train_settings(iIter = 3L, mX = data$mX, vY = y, bFitStats = TRUE, mValidX = valid, vValidY = y[1:50],
                      vCaseWeights = a, vValidCaseWeights = b)
  set.seed(2)
  fit <- native_train(s)
  expect_named(fit$trace, c("sweep", "train_rmse", "valid_rmse"))
  wrmse <- function(e, w) sqrt(sum(w * e^2) / sum(w))
  expect_equal(fit$rmse_unclamped, wrmse(fit$fitted.values - y, a), tolerance = 1e-12)
  expect_identical(fit$trace$train_rmse[3], fit$rmse_unclamped)
  p <- native_predict(c(list(mX = valid, truncate = TRUE), fit))
  expect_equal(fit$trace$valid_rmse[3], wrmse(p - y[1:50], b), tolerance = 1e-14)
})

test_that("sPenalty is read after the case weights; absent and \"entry\" are the per-entry fit, bit for bit", {
  s <- train_settings(vY = c(1, 0, 1))
  bad <- list(
    list(list(sPenalty = "case"), 'sPenalty must be "entry", "sqrt" or "weight", not "case"'),
    list(list(sPenalty = NA_character_), 'sPenalty must be "entry", "sqrt" or "weight", not NA'),
    list(list(sPenalty = c("sqrt", "weight")), 'sPenalty must be a single string, "entry", "sqrt" or "weight"'),
    list(list(sPenalty = 1), 'sPenalty must be a single string, "entry", "sqrt" or "weight"'),
    # read after the other settings, before the checks of their values
    list(list(sPenalty = "case", vCaseWeights = c(1, 1)), 'sPenalty must be "entry", "sqrt" or "weight", not "case"'),
    list(list(sPenalty = "case", vValidCaseWeights = 1), "vValidCaseWeights needs validation data")
  )
  set.seed(8)
  before <- .Random.seed
  for (case in bad) {
    info <- paste(deparse(case[[1]]), collapse = "")
    expect_error(native_train(utils::modifyList(s, case[[1]])), case[[2]], fixed = TRUE, info = info)
    expect_identical(.Random.seed, before, info = info)
  }
  for (loss in c("squared", "logistic")) {
    d <- binary_fixture()
    base <- list(iIter = 4L, dStdev = 0.1, vK = c(1L, 3L), bIntercept = TRUE, vLambda = c(0.2, 0.3), mX = d$mX,
                 vY = d$vY, sLoss = loss, vCaseWeights = rep_len(c(0.5, 2, 1), d$n), iThreads = 2L)
    set.seed(5)
    plain <- native_train(base)
    set.seed(5)
    expect_identical(native_train(c(base, sPenalty = "entry")), plain, info = loss)
  }
})

test_that("the per-variable penalty forms are the hand-worked updates", {
  # Variable 0 has values 2 (case 0) and 1 (case 1), variable 1 none, variable
  # 2 the value 1 in case 1: counts (2, 0, 1), mean 1.5. Order 1, no
  # intercept, starting weights (0.5, 0.75, -0.5), targets (3, 1): residuals
  # 1 - 3 = -2 and 0.5 - 0.5 - 1 = -1; the update of variable 0 sums
  # num = (-2 - 1) x 2 + (-1 - 0.5) x 1 = -7.5 and den = 5, then adds
  # lambda x c_0; variable 1 becomes +0.0.
  s <- list(iIter = 1L, dStdev = 0, vK = 1L, bIntercept = FALSE, vLambda = 0.3,
            mX = triplets(c(0, 0, 2), c(1, 0, 1), c(1, 2, 1)), vY = c(3, 1), vStartWeights = c(0, 0.5, 0.75, -0.5))
  mean_m <- 1.5
  for (form in c("sqrt", "weight")) {
    c0 <- if (form == "sqrt") sqrt(2 * mean_m) else mean_m
    w <- native_train(c(s, sPenalty = form))$weights
    expect_identical(w[2], 7.5 / (5 + 0.3 * c0), info = form)
    expect_identical(sprintf("%a", w[3]), "0x0p+0", info = form)
  }
})
