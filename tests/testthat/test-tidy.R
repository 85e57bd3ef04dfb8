test_that("tidy() lists every weight in layout order, glance() the fit in one row", {
  m <- structure(list(weights = c(100, 1:6), factors = c(1L, 2L), variables = 2L, traincases = 4L,
                      min.target = 0, max.target = 1, variable_names = c("a", "b", "c"),
                      encoding = list(kind = "matrix", ncol = 3L), rmse = 0.5,
                      control = list(factors = c(1, 2), lambda = c(0.1, 0.2, 0.3), iter = 7)),
                 class = c("veltrano_fm", "FMmodel"))
  expect_identical(tidy(m), data.frame(term = c("(Intercept)", rep(c("a", "b", "c"), 3)),
                                       order = c(0L, 1L, 1L, 1L, rep(2L, 6)),
                                       factor = c(NA, 1L, 1L, 1L, 1L, 1L, 1L, 2L, 2L, 2L),
                                       estimate = c(100, 1, 2, 0, 3, 4, 0, 5, 6, 0)))
  expect_identical(glance(m), data.frame(nobs = 4L, rmse = 0.5, factors = I(list(c(1L, 2L))),
                                         lambda = I(list(c(0.1, 0.2))), iter = 7))
})

test_that("augment() adds fitted values and residuals to the data the fit used", {
  frame <- data.frame(u = c("a", "b", "a", "c", "b"), v = c(1, NA, 2, 1, 3), r = c(1, 2, 3, 2.5, 10))
  set.seed(3)
  fit <- suppressMessages(fm_train(r ~ u + v, data = frame, factors = c(1, 2), iter = 5, model = TRUE))
  used <- frame[-2, ]
  expected <- cbind(used, .fitted = fitted(fit), .resid = residuals(fit))
  expect_identical(augment(fit, data = used), expected)
  # the data as given, with the row na.action left out
  expect_identical(augment(fit, data = frame), expected)
  # the kept model frame, by default
  expect_identical(augment(fit)[c(".fitted", ".resid")], expected[c(".fitted", ".resid")])
  expect_identical(names(augment(fit)), c("r", "u", "v", ".fitted", ".resid"))
  # new data: residuals where the response is there
  expect_identical(augment(fit, newdata = used), cbind(used, .fitted = predict(fit, used),
                                                       .resid = used$r - predict(fit, used)))
  expect_identical(names(augment(fit, newdata = used[c("u", "v")])), c("u", "v", ".fitted"))
  expect_error(augment(fit, data = frame[1:3, ]),
               "`data` has 3 rows, but the model was fitted on 4: give the rows the fit used (after `subset` and `na.action`), or use `newdata`.",
               fixed = TRUE)
  # a matrix fit: without data, the fitted values and residuals alone
  x <- matrix(c(1, 0, 2, 0, 1, 0), 3, 2)
  set.seed(3)
  mfit <- fm_train(x, c(1, 2, 3), factors = c(1, 1), iter = 3)
  alone <- data.frame(.fitted = fitted(mfit), .resid = residuals(mfit))
  expect_identical(augment(mfit), alone)
  expect_identical(augment(mfit, data = x), cbind(as.data.frame(x), alone))
  expect_identical(augment(mfit, newdata = Matrix::Matrix(x, sparse = TRUE)), data.frame(.fitted = predict(mfit, x)))
})
