# Direct calls of the two native routines, and small fixtures for them.
native_train <- function(settings) .Call(Veltrano:::Veltrano_trainFM, settings)
native_predict <- function(settings) .Call(Veltrano:::Veltrano_predictFM, settings)
# The record without the threads it used (there with iThreads).
without_threads_used <- function(fit) {
  fit$threads.used <- NULL
  fit
}

# rows (case, variable, value) as a triplet matrix
triplets <- function(...) {
  rows <- list(...)
  if (length(rows) == 0) return(matrix(numeric(0), 0, 3))
  do.call(rbind, lapply(rows, as.numeric))
}

train_settings <- function(..., mX = triplets(c(0, 0, 1), c(0, 1, 2), c(1, 1, 1), c(2, 0, 1)),
                           vY = c(1, 2, 3)) {
  s <- list(iIter = 5L, dStdev = 0.1, vK = c(1L, 2L, 1L), bIntercept = TRUE,
            vLambda = c(0.1, 0.1, 0.1), mX = mX, vY = vY)
  utils::modifyList(s, list(...))
}

predict_settings <- function(mX, factors, weights, variables, ..., truncate = FALSE,
                             min.target = -Inf, max.target = Inf) {
  s <- list(mX = mX, factors = as.integer(factors), weights = weights, truncate = truncate,
            min.target = min.target, max.target = max.target, variables = variables)
  utils::modifyList(s, list(...))
}

# The error a call raises: its message and its classes.
caught <- function(expr) {
  tryCatch({ expr; NULL }, error = function(e) list(message = conditionMessage(e), class = class(e)))
}

# Each case (name, settings, message, class) fails training with that message
# and class before any random draw; the good settings then train.
expect_refused_before_draws <- function(cases, good) {
  set.seed(8)
  before <- .Random.seed
  for (case in cases) {
    err <- caught(native_train(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class[1], case[[4]], info = case[[1]])
    expect_identical(.Random.seed, before, info = case[[1]])
  }
  expect_s3_class(native_train(good), "FMmodel")
}

# Bit patterns, so that -0 and +0 (and NaN payloads) are told apart.
bits <- function(x) vapply(x, function(v) paste(rev(as.character(writeBin(v, raw(), endian = "little"))), collapse = ""), "")

# The constant of the order-3 term: the double nearest to 1/6.
sixth <- 0x1.5555555555555p-3

# A matrix of `values` whose dim attribute is `dim` (strings: "NA", "-5"),
# whatever its length: R refuses to make one, but unserialize() of crafted
# bytes does.
crafted_matrix <- function(values, dim) {
  text <- rawToChar(serialize(matrix(as.double(values), 1), NULL, ascii = TRUE))
  # The dim attribute: an integer vector (type 13) of length 2, then its entries.
  old <- sprintf("\n13\n2\n1\n%d\n", length(values))
  stopifnot(grepl(old, text, fixed = TRUE))
  unserialize(charToRaw(sub(old, sprintf("\n13\n2\n%s\n%s\n", dim[1], dim[2]), text, fixed = TRUE)))
}

# The area under the ROC curve of `score` for the 0/1 targets `y`, each case
# counted with its weight, ties counted one half, summed in R: the reference
# the native scores are compared with. NA without both kinds.
reference_auc <- function(y, score, w = NULL) {
  if (is.null(w)) w <- rep(1, length(y))
  keep <- w > 0 & !is.na(score)
  y <- y[keep]
  score <- score[keep]
  w <- w[keep]
  events <- sum(w[y == 1])
  others <- sum(w[y == 0])
  if (events == 0 || others == 0) return(NA_real_)
  group <- match(score, sort(unique(score)))
  by_group <- function(k) {
    sums <- numeric(max(group))
    s <- rowsum(w[y == k], group[y == k])
    sums[as.integer(rownames(s))] <- s[, 1]
    sums
  }
  pos <- by_group(1)
  neg <- by_group(0)
  sum(pos * (cumsum(neg) - neg + neg / 2)) / (events * others)
}

# The value of expr without the overfitting warning, which the small
# fixtures of tests that look at traces draw by design.
quiet_overfit <- function(expr) {
  withCallingHandlers(expr, veltrano_overfit_warning = function(w) invokeRestart("muffleWarning"))
}
