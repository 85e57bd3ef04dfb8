# A model whose weights are their own positions (the intercept 100): every
# accessor's reading of the layout shows in the numbers. Three variables,
# two of them with weights (the third had no training entry), orders with
# 2, 1 and 2 factors.
layout_model <- function(variable_names = c("a", "b", "c")) {
  structure(list(weights = c(100, 1:10), factors = c(2L, 1L, 2L), variables = 2L, traincases = 4L,
                 min.target = 0, max.target = 1, variable_names = variable_names,
                 encoding = list(kind = "matrix", columns = variable_names, ncol = 3L)),
            class = c("veltrano_fm", "FMmodel"))
}

test_that("coef() and factor_weights() read the weight layout, variables by factors", {
  m <- layout_model()
  cases <- list(
    list(1, matrix(c(1, 2, 0, 3, 4, 0), 3, 2, dimnames = list(c("a", "b", "c"), c("f1", "f2")))),
    list(2, matrix(c(5, 6, 0), 3, 1, dimnames = list(c("a", "b", "c"), "f1"))),
    list(3, matrix(c(7, 8, 0, 9, 10, 0), 3, 2, dimnames = list(c("a", "b", "c"), c("f1", "f2")))))
  for (case in cases) expect_identical(factor_weights(m, case[[1]]), case[[2]], info = case[[1]])
  # two order-1 factors act as one: coef() shows their sum
  expect_identical(coef(m), c("(Intercept)" = 100, a = 4, b = 6, c = 0))
  unnamed <- layout_model(NULL)
  expect_identical(names(coef(unnamed)), c("(Intercept)", "V1", "V2", "V3"))
  expect_identical(rownames(factor_weights(unnamed, 3)), c("V1", "V2", "V3"))
  no_linear <- utils::modifyList(m, list(factors = c(0L, 1L), weights = c(100, 1:2)))
  expect_identical(coef(no_linear), c("(Intercept)" = 100, a = 0, b = 0, c = 0))
  expect_identical(dim(factor_weights(no_linear, 3)), c(3L, 0L))
  for (bad in list(0, 4, "2", c(1, 2)))
    expect_error(factor_weights(m, bad), "`order` must be 1, 2 or 3, not ", fixed = TRUE)
})

test_that("fitted values, residuals and predict() without newdata come from the fit", {
  frame <- data.frame(u = c("a", "b", "a", "c", "b"), v = c(1, 0, 2, 1, 3), r = c(1, 2, 3, 2.5, 10))
  set.seed(3)
  fit <- fm_train(r ~ u + v, data = frame, factors = c(1, 2), iter = 5, scale = FALSE)
  # The fitted values are clamped like predict()'s; they come from the
  # residuals the fit keeps, so they may differ from a new prediction of the
  # same rows in the last bits. The residuals are the targets less them.
  expect_equal(fitted(fit), predict(fit, frame), tolerance = 1e-12)
  expect_identical(fitted(fit)[5], 10)
  expect_identical(residuals(fit), frame$r - fitted(fit))
  expect_identical(predict(fit), fitted(fit))
  expect_identical(c(nobs(fit), nobs(fit, use.fallback = TRUE)), c(5L, 5L))
  # weights() means case weights, which fits do not have
  expect_null(weights(fit))
  expect_null(fit$model)
  x <- matrix(c(1, 0, 2, 0, 1, 0), 3, 2)
  set.seed(3)
  mfit <- fm_train(x, c(1, 2, 3), factors = c(1, 1), iter = 3)
  expect_equal(fitted(mfit), predict(mfit, x), tolerance = 1e-12)
  expect_identical(residuals(mfit), c(1, 2, 3) - fitted(mfit))
  old <- mfit[setdiff(names(mfit), c("fitted.values", "y"))]
  class(old) <- class(mfit)
  expect_error(fitted(old), "the model keeps no fitted values (it was fitted by an earlier version of Veltrano): use predict() on its training data.", fixed = TRUE)
})

test_that("fitted values follow the rows when middle and last rows have no entry", {
  x <- matrix(c(1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0), 6, 2)
  y <- c(1, 2, 3, 4, 5, 6)
  set.seed(1)
  fit <- fm_train(x, y, factors = c(1, 1), iter = 3, scale = FALSE)
  expect_identical(fit$traincases, 6L)
  # (fitted values come from the fit's residuals, so they may differ from predictions in the last bit)
  expect_equal(fitted(fit), predict(fit, x), tolerance = 1e-14)
  # the rows are the native cases in their order
  set.seed(1)
  native <- native_train(list(iIter = 3L, dStdev = 0.1, vK = c(1L, 1L), bIntercept = TRUE, vLambda = c(0.1, 0.15, 0.05),
                              mX = triplets(c(0, 0, 1), c(3, 0, 2), c(1, 1, 1), c(3, 1, 1)), vY = y, bFitStats = TRUE,
                              iCases = 6L))
  expect_identical(fitted(fit), native$fitted.values)
})
