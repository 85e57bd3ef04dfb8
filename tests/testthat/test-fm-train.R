# A small data matrix with zeros, a duplicate-free dense form, and the fit of
# its triplets by the native routine: the reference every input kind must meet.
data_fixture <- function() {
  x <- matrix(c(1, 0, 2, 0, 1, 0, 0.5, 1, 0, 0, 3, 1, 0, 0, 1, 2, 0, 1, 1, 0, 0, 1, 0, 2), 6, 4,
              dimnames = list(NULL, c("a", "b", "c", "d")))
  list(x = x, y = c(1, 2, 3, 2.5, 1.5, 4))
}

# Triplets of a dense matrix in column-major order: by variable, then case.
dense_triplets <- function(x) {
  at <- which(x != 0, arr.ind = TRUE)
  cbind(at[, 1] - 1, at[, 2] - 1, x[at])
}

reference_fit <- function(x, y, vK = c(1L, 2L), vLambda = c(0.1, 0.2, 0.3), iIter = 10L, ...) {
  set.seed(7)
  unclass(native_train(list(iIter = iIter, dStdev = 0.1, vK = vK, bIntercept = TRUE,
                            vLambda = vLambda, mX = dense_triplets(x), vY = y, ...)))
}

# The fit of the data as given (scale = FALSE), or scaled as the defaults do.
fit_of <- function(x, y, ..., scale = FALSE) {
  set.seed(7)
  fit <- fm_train(x, y, factors = c(1, 2), lambda = c(0.1, 0.2, 0.3), iter = 10, init_sd = 0.1, scale = scale,
                  penalty = "entry", ...)
  fit[1:6]
}

test_that("every kind of matrix gives the fit of the same triplets", {
  d <- data_fixture()
  reference <- reference_fit(d$x, d$y)
  t_form <- as(d$x, "TsparseMatrix")
  # a triplet form with a duplicated entry (0.25 + 0.75 = 1) and a stored zero
  dup <- new("dgTMatrix", i = c(t_form@i, 0L, 1L), j = c(t_form@j, 0L, 1L),
             x = c(ifelse(t_form@i == 0 & t_form@j == 0, 0.25, t_form@x), 0.75, 0), Dim = dim(d$x),
             Dimnames = dimnames(d$x))
  kinds <- list(
    matrix = d$x,
    integer_matrix = local({ m <- d$x * 2; storage.mode(m) <- "integer"; m / 2 }),
    dgCMatrix = as(d$x, "CsparseMatrix"),
    dgTMatrix = t_form,
    duplicated_dgTMatrix = dup,
    dgRMatrix = as(as(d$x, "RsparseMatrix"), "generalMatrix"),
    dgeMatrix = Matrix::Matrix(d$x, sparse = FALSE)
  )
  for (kind in names(kinds)) expect_identical(fit_of(kinds[[kind]], d$y), reference, info = kind)

  skip_if_not_installed("slam")
  expect_identical(fit_of(slam::as.simple_triplet_matrix(d$x), d$y), reference)
})

test_that("symmetric, logical and pattern matrices are read as the general numbers they stand for", {
  s <- matrix(c(1, 2, 0, 2, 0, 1, 0, 1, 3), 3, 3)
  y <- c(1, 2, 3)
  set.seed(7)
  expected <- fm_train(s, y, iter = 3)[1:6]
  set.seed(7)
  expect_identical(fm_train(Matrix::Matrix(s, sparse = TRUE), y, iter = 3)[1:6], expected)
  pattern <- s != 0
  set.seed(7)
  expected <- fm_train(pattern * 1, y, iter = 3)[1:6]
  for (p in list(pattern, as(Matrix::Matrix(pattern, sparse = TRUE), "nMatrix"))) {
    set.seed(7)
    expect_identical(fm_train(p, y, iter = 3)[1:6], expected)
  }
})

test_that("the formula interface gives the fit of its one-hot and numeric columns", {
  frame <- data.frame(user = c("u2", "u1", "u2", "u3", "u1", "u3"), item = factor(c(1, 2, 2, 1, 3, 3)),
                      size = c(0, 1.5, 2, 0, 1, 3), rating = c(4, 3, 5, 2, 4, 1))
  onehot <- cbind(user = diag(3)[c(2, 1, 2, 3, 1, 3), ], item = diag(3)[frame$item, ], size = frame$size)
  reference <- reference_fit(onehot, frame$rating, vK = c(1L, 2L, 1L))
  set.seed(7)
  fit <- fm_train(rating ~ user + item + size, data = frame, factors = c(1, 2, 1),
                  lambda = c(0.1, 0.2, 0.3), iter = 10, init_sd = 0.1, scale = FALSE, penalty = "entry")
  expect_identical(fit[1:6], reference)
  expect_identical(fit$variable_names, c("useru1", "useru2", "useru3", "item1", "item2", "item3", "size"))
  # ids = TRUE makes integer columns categories, like factors of the same labels
  ints <- transform(frame, user = as.integer(substr(user, 2, 2)), item = as.integer(item))
  set.seed(7)
  by_ids <- fm_train(rating ~ user + item + size, data = ints, factors = c(1, 2, 1),
                     lambda = c(0.1, 0.2, 0.3), iter = 10, init_sd = 0.1, ids = TRUE, scale = FALSE, penalty = "entry")
  expect_identical(by_ids[1:6], reference)
  set.seed(7)
  by_name <- fm_train(rating ~ ., data = ints, factors = c(1, 2, 1), lambda = c(0.1, 0.2, 0.3),
                      iter = 10, init_sd = 0.1, ids = c("user", "item"), scale = FALSE, penalty = "entry")
  expect_identical(by_name[1:6], reference)
})

test_that("character levels are sorted bytewise, whatever the locale", {
  frame <- data.frame(u = c("b", "B", "a", "_"), r = c(1, 2, 3, 4))
  fit <- fm_train(r ~ u, data = frame, factors = 1, iter = 1)
  expect_identical(fit$variable_names, c("uB", "u_", "ua", "ub"))
})

test_that("rows without entries at the end still count as cases", {
  # Targets 1, 2 and 4, with entries in the first row only: the intercept of a
  # fit without factors is their mean, the double nearest to 7/3.
  x <- matrix(c(1, 0, 0), 3, 1)
  fit <- fm_train(x, c(1, 2, 4), factors = 0, iter = 2)
  expect_identical(fit$traincases, 3L)
  expect_identical(fit$weights, 7 / 3)
  # With factors, the fit is the native fit of the rows in their order, told
  # their number (iCases).
  d <- data_fixture()
  x <- rbind(d$x, 0, 0)
  y <- c(d$y, 10, 20)
  expect_identical(fit_of(x, y), reference_fit(x, y, iCases = 8L))
  expect_identical(fit_of(x, y)$traincases, 8L)
})

test_that("the model carries the training RMSE of its fitted values, clamped and not", {
  # A zero model (no factors, no sweep, init_sd 0) fits 0 everywhere; clamped
  # to the targets 1, 2, 4 that is 1, errors 0, -1, -3.
  fit <- fm_train(matrix(c(1, 0, 0), 3, 1), c(1, 2, 4), factors = 0, iter = 0, init_sd = 0)
  expect_identical(fit[c("rmse", "rmse_unclamped")], list(rmse = sqrt(10 / 3), rmse_unclamped = sqrt(7)))
  expect_identical(names(fit), c("weights", "factors", "variables", "traincases", "min.target", "max.target",
                                 "variable_names", "encoding", "settings", "family", "rmse", "rmse_unclamped",
                                 "call", "version", "fitted.values", "y", "threads.used"))
  expect_identical(fit$settings, list(family = "gaussian", factors = 0, lambda = c(0.2, 0.2, 0.2), iter = 0,
                                      init_sd = 0, intercept = TRUE, penalty = "sqrt"))
  expect_identical(fit$version, as.character(packageVersion("Veltrano")))
  expect_identical(fit$fitted.values, c(1, 1, 1))
})

test_that("a fit is reproducible from the seed and survives saveRDS", {
  frame <- data.frame(user = c("a", "b", "a", "c"), x = c(1, 2, 0, 1), y = c(1, 2, 3, 4))
  set.seed(3)
  fit <- fm_train(y ~ user + x, data = frame, factors = c(1, 2))
  set.seed(3)
  expect_identical(fm_train(y ~ user + x, data = frame, factors = c(1, 2))[1:6], fit[1:6])
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  back <- readRDS(file)
  expect_identical(back[1:6], fit[1:6])
  expect_identical(predict(back, frame), predict(fit, frame))
  expect_identical(names(fit)[1:6], c("weights", "factors", "variables", "traincases",
                                      "min.target", "max.target"))
  expect_identical(class(fit), c("veltrano_fm", "FMmodel"))
})

test_that("subset and na.action choose the rows a formula fit uses", {
  frame <- data.frame(user = c("u2", "u1", "u2", "u3", "u1", "u3", "u1"), size = c(0, 1.5, 2, NA, 1, 3, 2),
                      other = c(NA, 1, 1, 1, 1, 1, 1), rating = c(4, 3, 5, 2, 4, NA, 1))
  fit_rows <- function(...) {
    set.seed(7)
    fm_train(rating ~ user + size, factors = c(1, 2), lambda = c(0.1, 0.2, 0.3), iter = 10, ...)
  }
  # `other` is not used, so its NA drops nothing; rows 4 (predictor) and 6 (target) go
  reference <- fit_rows(data = frame[-c(4, 6), ])
  expect_message(omitted <- fit_rows(data = frame), "2 rows of `data` with a missing target or predictor left out by `na.action`.", fixed = TRUE)
  expect_identical(omitted[1:6], reference[1:6])
  expect_identical(omitted$na.action, structure(c(4L, 6L), names = c("4", "6"), class = "omit"))
  expect_message(by_name <- fit_rows(data = frame, na.action = "na.omit"), "2 rows")
  expect_identical(by_name[1:6], reference[1:6])
  saved <- options(na.action = "na.fail")
  on.exit(options(saved))
  expect_error(fit_rows(data = frame), "the response `rating` must be finite; entry 6 is NA.", fixed = TRUE)
  expect_error(fit_rows(data = frame[-6, ]), "predictor `size` is missing (NA) in row 4 of `data`.", fixed = TRUE)
  options(saved)
  expect_message(excluded <- fit_rows(data = frame, na.action = na.exclude), "2 rows")
  expect_identical(fitted(excluded)[c(4, 6)], c(NA_real_, NA_real_))
  expect_identical(residuals(excluded)[-c(4, 6)], residuals(omitted))
  # subset, evaluated in the data, as a condition or as row numbers
  expect_identical(fit_rows(data = frame, subset = !is.na(size) & !is.na(rating))[1:6], reference[1:6])
  expect_identical(fit_rows(data = frame, subset = -c(4, 6))[1:6], reference[1:6])
  keep <- c(1, 2, 3, 5, 7)
  expect_identical(fit_rows(data = frame, subset = keep)[1:6], reference[1:6])
  expect_identical(nobs(fit_rows(data = frame, subset = keep)), 5L)
  skip_if_not_installed("data.table")
  expect_message(by_table <- fit_rows(data = data.table::as.data.table(frame)), "2 rows")
  expect_identical(by_table[1:6], reference[1:6])
})

test_that("a formula fit builds one model frame, and validation data one more", {
  frame <- data.frame(u = c("a", "b", "a", "c", "b", "c", "a", "b"), x = c(1, NA, 3, 4, 5, 6, 2, 1),
                      y = c(1, 2, 3, 4, 5, 6, 2, 3), w = c(1, 2, 1, 2, 1, 2, 1, 2))
  frames <- 0
  suppressMessages(trace("model.frame", function() frames <<- frames + 1, print = FALSE, where = asNamespace("stats")))
  on.exit(suppressMessages(untrace("model.frame", where = asNamespace("stats"))))
  fit <- function(...) {
    set.seed(1)
    suppressMessages(fm_train(y ~ u + x, data = frame, factors = c(1, 2), iter = 3, ...))
  }
  for (args in list(list(), list(weights = quote(w), subset = quote(x < 6)), list(model = TRUE))) {
    frames <- 0
    do.call(fit, args)
    expect_identical(frames, 1, info = deparse(args))
  }
  frames <- 0
  monitored <- do.call(fit, list(weights = quote(w), validation = frame[1:4, ]))
  expect_identical(frames, 2)
  frames <- 0
  predict(monitored, frame)
  expect_identical(frames, 1)
})

test_that("a model of the first release still predicts, prints and summarises the same", {
  frame <- data.frame(u = c("a", "b", "a", "c", "b", "c"), x = c(1, 2, 3, 4, 5, 6), y = c(1, 2, 3, 4, 5, 6))
  set.seed(2)
  fit <- fm_train(y ~ u + x, data = frame, factors = c(1, 2), iter = 4, scale = FALSE)
  x <- cbind(a = c(1, 0, 1, 0, 2, 0), b = c(0, 1, 1, 0, 0, 3))
  set.seed(2)
  mfit <- fm_train(x, frame$y, factors = c(1, 2), iter = 4, scale = FALSE, penalty = "entry")
  # as the first release stored them: the record, the encoding (formula
  # predictors without a type), `settings`, the RMSE and the call; no family,
  # fitted values, targets or version
  first_release <- function(model) {
    encoding <- model$encoding
    if (encoding$kind == "formula") encoding$predictors <- lapply(encoding$predictors, `[`, c("label", "levels"))
    structure(c(model[1:6], list(variable_names = model$variable_names, encoding = encoding,
                                 settings = model$settings[c("factors", "lambda", "iter", "init_sd", "intercept")],
                                 rmse = model$rmse, call = model$call)),
              class = c("veltrano_fm", "FMmodel"))
  }
  old <- first_release(fit)
  expect_identical(predict(old, frame), predict(fit, frame))
  expect_identical(predict(old, frame, truncate = FALSE), predict(fit, frame, truncate = FALSE))
  expect_identical(coef(old), coef(fit))
  expect_identical(tidy(old), tidy(fit))
  expect_identical(glance(old), glance(fit))
  expect_identical(summary(old)$orders, summary(fit)$orders)
  expect_output(print(old), "training RMSE")
  expect_error(fitted(old), "it was fitted by an earlier version of Veltrano", fixed = TRUE)
  old_matrix <- first_release(mfit)
  expect_identical(predict(old_matrix, x), predict(mfit, x))
  # models of the development versions called the settings `control`
  between <- old_matrix
  names(between)[names(between) == "settings"] <- "control"
  expect_identical(predict(between, x), predict(mfit, x))
  expect_identical(Veltrano:::check_model(between)$settings, mfit$settings)
})
