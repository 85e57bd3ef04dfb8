test_that("print and summary show the model at a glance", {
  frame <- data.frame(user = c("u1", "u1", "u2", "u3", "u3", "u2"), item = c("i1", "i2", "i1", "i2", "i3", "i3"),
                      rating = c(4, 3, 5, 2, 4, 3.5))
  set.seed(2)
  fit <- fm_train(rating ~ user + item, data = frame, factors = c(1, 0, 2), lambda = 0.05, iter = 5)
  # short work stays on one thread, whatever `threads` allows
  expect_identical(fit$threads.used, c(setup = 1L, sweeps = 1L))
  expect_snapshot(print(fit), cran = TRUE)
  expect_snapshot(summary(fit), cran = TRUE)
  utils::capture.output(shown <- withVisible(print(fit)))
  expect_identical(shown$visible, FALSE)
  x <- matrix(c(1, 0, 2, 0, 1, 0), 3, 2)
  set.seed(2)
  expect_snapshot(fm_train(cbind(x, 0), c(1, 2, 3), factors = 0, intercept = FALSE), cran = TRUE)
})
