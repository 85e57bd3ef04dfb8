matrix_model <- function() {
  x <- matrix(c(1, 0, 2, 0, 1, 0, 0.5, 1, 0, 0, 3, 1, 0, 0, 1, 2, 0, 1), 6, 3,
              dimnames = list(NULL, c("a", "b", "c")))
  set.seed(5)
  list(x = x, fit = fm_train(x, c(1, 2, 3, 2.5, 1.5, 4), factors = c(1, 2), iter = 5, scale = FALSE))
}

# The native prediction of the model for triplets (case, variable, value).
native_of <- function(fit, mX, truncate = TRUE) {
  native_predict(c(list(mX = mX, truncate = truncate), unclass(fit)[c("factors", "weights", "variables",
                                                                      "min.target", "max.target")]))
}

test_that("predictions are the native ones, one per row, rows without entries included", {
  m <- matrix_model()
  expected <- native_of(m$fit, cbind(which(m$x != 0, arr.ind = TRUE) - 1, m$x[m$x != 0]))
  expect_identical(predict(m$fit, m$x), expected)
  # Empty rows at the end, and data without any entry, get the intercept alone.
  empty <- native_of(m$fit, matrix(numeric(0), 0, 3))
  expect_identical(predict(m$fit, rbind(m$x, 0, 0)), c(expected, empty, empty))
  expect_identical(predict(m$fit, m$x * 0), rep(empty, 6))
  expect_identical(predict(m$fit, m$x[0, ]), numeric(0))
  unclamped <- predict(m$fit, rbind(m$x, 0), truncate = FALSE)
  expect_identical(unclamped[7], m$fit$weights[1])
  expect_null(names(predict(m$fit, `rownames<-`(m$x, letters[1:6]))))
})

test_that("columns are matched by name; unseen columns add nothing, missing ones are an error", {
  m <- matrix_model()
  expected <- predict(m$fit, m$x)
  shuffled <- cbind(new = 5, m$x[, c("c", "a", "b")])
  expect_identical(predict(m$fit, shuffled), expected)
  expect_identical(predict(m$fit, Matrix::Matrix(shuffled, sparse = TRUE)), expected)
  expect_identical(predict(m$fit, unname(m$x)), expected)
  expect_error(predict(m$fit, m$x[, c("a", "c")]),
               "`newdata` lacks the column \"b\", which the model uses.", fixed = TRUE)
  expect_error(predict(m$fit, unname(m$x[, 1:2])),
               "`newdata` has 2 columns, but the model was trained on 3 (without column names, columns are matched by position).",
               fixed = TRUE)
  with_na <- m$x
  with_na[2, "b"] <- NA
  expect_identical(predict(m$fit, with_na), replace(expected, 2, NA_real_))
  skip_if_not_installed("slam")
  expect_identical(predict(m$fit, slam::as.simple_triplet_matrix(shuffled)), expected)
})

test_that("the formula interface encodes new data with the training levels", {
  frame <- data.frame(user = c("u1", "u1", "u2", "u3", "u3"), item = c("i1", "i2", "i1", "i2", "i3"),
                      size = c(1, 0, 2, 1, 0.5), rating = c(4, 3, 5, 2, 4))
  set.seed(2)
  fit <- fm_train(rating ~ user + item + size, data = frame, factors = c(1, 2), scale = FALSE)
  # u9 is unseen and adds nothing: the rows are (item i3, size 2) and (user u2, item i3, size 2).
  new <- data.frame(user = c("u9", "u2"), item = factor(c("i3", "i3")), size = c(2, 2), extra = 1)
  expected <- native_of(fit, rbind(c(0, 5, 1), c(1, 1, 1), c(1, 5, 1), c(0, 6, 2), c(1, 6, 2)))
  expect_warning(expect_identical(predict(fit, new), expected), "`user` in 1 row.", fixed = TRUE)
  expect_identical(predict(fit, new[c("size", "item", "user")], unseen = "ignore"), expected)
  expect_identical(predict(fit, transform(new, user = NA)), c(NA_real_, NA_real_))
  expect_error(predict(fit, new[c("user", "item")]),
               "`newdata` lacks the column \"size\", which the model uses.", fixed = TRUE)
  expect_error(predict(fit, transform(new, size = "2")),
               "`newdata` predictor `size` must be numeric, as in training, not character.", fixed = TRUE)
  expect_error(predict(fit, transform(new, size = factor(2))),
               "`newdata` predictor `size` must be numeric, as in training, not factor.", fixed = TRUE)
  expect_error(predict(fit, as.matrix(new)), "`newdata` must be a data frame, not", fixed = TRUE)
})

test_that("id categories match by value, whether stored as integers or doubles", {
  frame <- data.frame(id = c(100000L, 7L, 100000L, 12L, 7L, 12L), r = c(1, 2, 3, 4, 5, 6))
  set.seed(2)
  fit <- fm_train(r ~ id, data = frame, factors = c(1, 2), ids = TRUE)
  expect_identical(fit$variable_names, c("id7", "id12", "id100000"))
  expect_identical(predict(fit, data.frame(id = c(1e5, 12))), predict(fit, frame[c(1, 4), ]))
})

test_that("a tampered model is refused with what is wrong with it", {
  m <- matrix_model()
  tamper <- function(...) utils::modifyList(m$fit, list(...))
  no_encoding <- m$fit
  no_encoding$encoding <- NULL
  cases <- list(
    list("NA factors", tamper(factors = c(1L, NA)),
         "`object` is not a consistent fitted model: `factors` must hold whole numbers of 0 or more; entry 2 is NA."),
    list("negative factors", tamper(factors = c(1L, -2L)),
         "`object` is not a consistent fitted model: `factors` must hold whole numbers of 0 or more; entry 2 is -2."),
    list("fewer variables", tamper(variables = 2L),
         "`object` is not a consistent fitted model: `weights` has 10 entries, but 1 + variables x the sum of factors is 7."),
    list("huge variables, no factors", tamper(variables = 2147483647L, factors = 0L),
         "`object` is not a consistent fitted model: `variables` is 2147483647, but its encoding has 3 columns."),
    list("NA variables", tamper(variables = NA_integer_),
         "`object` is not a consistent fitted model: `variables` must be a single whole number of 1 or more, not NA."),
    list("no encoding", no_encoding,
         "`object` is not a consistent fitted model: its `encoding` is not one of a matrix or a formula fit."),
    list("infinite target", tamper(max.target = Inf),
         "`object` is not a consistent fitted model: `max.target` must be a single finite number, not Inf.")
  )
  for (case in cases) {
    expect_error(predict(case[[2]], m$x), case[[3]], fixed = TRUE, info = case[[1]])
    expect_error(print(case[[2]]), case[[3]], fixed = TRUE, info = case[[1]])
  }
  expect_identical(predict(m$fit, m$x), native_of(m$fit, cbind(which(m$x != 0, arr.ind = TRUE) - 1, m$x[m$x != 0])))
})

test_that("factor levels match by label, and levels the fit never saw in its data add nothing", {
  # item's last level has no row: the model's variables stop before it.
  frame <- data.frame(user = c("a", "b", "a"), item = factor(c("x", "y", "y"), levels = c("x", "y", "z")),
                      r = c(1, 2, 3))
  set.seed(2)
  fit <- fm_train(r ~ user + item, data = frame, factors = c(1, 2))
  expect_identical(fit$variables, 4L)
  new <- data.frame(user = c("b", "a"), item = factor(c("z", "x"), levels = c("z", "y", "x")))
  expect_identical(predict(fit, new, unseen = "ignore"), native_of(fit, rbind(c(0, 1, 1), c(1, 0, 1), c(1, 2, 1))))
})
