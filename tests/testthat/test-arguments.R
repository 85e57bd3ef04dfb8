test_that("bad arguments fail in R with a message naming them", {
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3, 2, dimnames = list(NULL, c("a", "b")))
  y <- c(1, 2, 3)
  frame <- data.frame(u = c("a", "b", "a"), v = c(1, 2, 3), r = y)
  cases <- list(
    list("negative factor count", quote(fm_train(x, y, factors = c(1, -2))),
         "`factors` must hold whole numbers of 0 or more; entry 2 is -2."),
    list("fractional factor count", quote(fm_train(x, y, factors = 1.5)),
         "`factors` must hold whole numbers of 0 or more; entry 1 is 1.5."),
    list("factors of length 0", quote(fm_train(x, y, factors = integer(0))),
         "`factors` must be a numeric vector of factor counts, one per order, not an empty integer vector."),
    list("factors as text", quote(fm_train(x, y, factors = "8")),
         "`factors` must be a numeric vector of factor counts, one per order, not \"8\"."),
    list("model too large", quote(fm_train(x, y, factors = c(1, 2^30))),
         "the model would hold 2,147,483,651 weights (2 variables times 1073741825 factors, plus the intercept): at most 2,147,483,647 are possible."),
    list("lambda too short", quote(fm_train(x, y, factors = c(1, 2, 3), lambda = c(1, 2))),
         "`lambda` has 2 entries, but order 3 has factors: give one value per order up to 3, or a single value."),
    list("negative lambda", quote(fm_train(x, y, lambda = c(0.1, -1))),
         "`lambda` must hold finite numbers of 0 or more; entry 2 is -1."),
    list("NA lambda", quote(fm_train(x, y, lambda = NA_real_)),
         "`lambda` must hold finite numbers of 0 or more; entry 1 is NA."),
    list("iter of length 2", quote(fm_train(x, y, iter = c(1, 2))),
         "`iter` must be a single whole number of 0 or more, not c(1, 2)."),
    list("negative iter", quote(fm_train(x, y, iter = -1)),
         "`iter` must be a single whole number of 0 or more, not -1."),
    list("init_sd infinite", quote(fm_train(x, y, init_sd = Inf)),
         "`init_sd` must be a single finite number of 0 or more, not Inf."),
    list("intercept NA", quote(fm_train(x, y, intercept = NA)),
         "`intercept` must be TRUE or FALSE, not NA."),
    list("y too short", quote(fm_train(x, y[1:2])),
         "`y` has 2 values, but `x` has 3 rows: give one target per row."),
    list("y with NA", quote(fm_train(x, c(1, NA, 3))),
         "`y` must be finite; entry 2 is NA."),
    list("y as text", quote(fm_train(x, c("1", "2", "3"))),
         "`y` must be a numeric vector, not a character vector."),
    list("y as factor", quote(fm_train(x, factor(y))),
         "`y` must be a numeric vector, not a factor."),
    list("x with NA", quote(fm_train(replace(x, 5, NA), y)),
         "`x` must be finite; row 2, column \"b\" holds NA."),
    list("x of text", quote(fm_train(matrix("1", 3, 2), y)),
         "`x` must be a numeric matrix, not a matrix of type character."),
    list("x without entries", quote(fm_train(x * 0, y)),
         "`x` has no non-zero entry: there is nothing to fit."),
    list("x a data frame", quote(fm_train(as.data.frame(x), y)),
         "`x` must be a numeric matrix, a Matrix sparse matrix, a slam simple_triplet_matrix or a formula, not an object of class data.frame: for a data frame, use a formula, e.g. fm_train(y ~ ., data = df)."),
    list("duplicated column names", quote(fm_train(`colnames<-`(x, c("a", "a")), y)),
         "`x` has the column name \"a\" more than once: column names must be unique."),
    list("matrix response", quote(fm_train(cbind(r, v) ~ u, data = frame)),
         "the response `cbind(r, v)` must be a numeric vector, not a 3 x 2 matrix of type double."),
    list("formula without data", quote(fm_train(r ~ u)),
         "`data` is missing: give the data frame that `formula` refers to."),
    list("data not a frame", quote(fm_train(r ~ u, data = list(r = y, u = 1:3))),
         "`data` must be a data frame, not an object of class list."),
    list("formula without response", quote(fm_train(~ u, data = frame)),
         "`formula` has no response: write it as `target ~ predictors`."),
    list("interaction term", quote(fm_train(r ~ u * v, data = frame)),
         "`formula` has the interaction term `u:v`: give the predictors alone, the model forms their interactions itself."),
    list("response not numeric", quote(fm_train(u ~ v, data = frame)),
         "the response `u` must be a numeric vector, not a character vector."),
    list("NA predictor", quote(fm_train(r ~ u, data = transform(frame, u = c("a", NA, "b")), na.action = na.fail)),
         "predictor `u` is missing (NA) in row 2 of `data`."),
    list("ids not a predictor", quote(fm_train(r ~ u, data = frame, ids = "v")),
         "`ids` names \"v\", which is not a predictor of the formula."),
    list("ids NA", quote(fm_train(r ~ u, data = frame, ids = NA)),
         "`ids` must be TRUE, FALSE or the names of columns to treat as categories, not NA."),
    list("truncate not a flag", quote(predict(fm_train(x, y, iter = 1), x, truncate = "yes")),
         "`truncate` must be TRUE or FALSE, not \"yes\"."),
    list("newdata missing, unclamped", quote(predict(fm_train(x, y, iter = 1), truncate = FALSE)),
         "without `newdata`, predict() returns the fitted values, which are clamped to the training targets' range: give `newdata` for predictions with `truncate = FALSE`."),
    list("data frame for a matrix model", quote(predict(fm_train(x, y, iter = 1), as.data.frame(x))),
         "`newdata` must be a matrix like the training data, not a data frame.")
  )
  for (case in cases) {
    err <- caught(eval(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class, c("simpleError", "error", "condition"), info = case[[1]])
  }
  # R is unharmed: a good call afterwards works.
  expect_length(predict(fm_train(x, y, iter = 1), x), 3)
})

test_that("a failed call draws no random number", {
  set.seed(4)
  before <- .Random.seed
  expect_error(fm_train(matrix(1, 2, 1), c(1, NA)))
  expect_identical(.Random.seed, before)
})

test_that("arguments that would change what a fit means are refused, not ignored", {
  x <- matrix(c(1, 0, 2, 1, 0, 1), 3, 2, dimnames = list(NULL, c("a", "b")))
  y <- c(1, 2, 3)
  frame <- data.frame(u = c("a", "b", "a"), v = c(1, 2, 3), r = y, day = as.Date("2024-01-01") + 0:2)
  tuning <- "`family`, `weights`, `validation`, `patience`, `progress`, `start`, `penalty`, `threads`."
  takes_x <- paste0(" fm_train() takes `x`, `y`, `factors`, `lambda`, `iter`, `init_sd`, `intercept`, `scale`, ",
                    tuning)
  takes_f <- paste0(" fm_train() takes `formula`, `data`, `factors`, `lambda`, `iter`, `init_sd`, `intercept`, ",
                    "`ids`, `scale`, `subset`, `na.action`, `model`, `extra`, ", tuning)
  cases <- list(
    list("offset", quote(fm_train(r ~ u, data = frame, offset = v)),
         paste0("`offset` is not supported: subtract the offset from the target instead.", takes_f)),
    list("misspelt setting", quote(fm_train(x, y, iter = 1, lamda = 1)),
         paste0("`lamda` is not an argument of fm_train() (did you mean `lambda`?).", takes_x)),
    list("unknown argument", quote(fm_train(x, y, alpha = 1)),
         paste0("`alpha` is not an argument of fm_train().", takes_x)),
    list("unnamed extra", quote(fm_train(x, y, c(1, 2), 0.1, 20, 0.1, TRUE, TRUE, 5)),
         paste0("fm_train() was given an unnamed argument beyond those it takes:", takes_x)),
    list("a fourth order", quote(fm_train(x, y, factors = c(1, 4, 2, 1))),
         "`factors` has 4 entries, but the model has orders 1 to 3: give at most three factor counts, order 1 first, not c(1, 4, 2, 1)."),
    list("formula - 1", quote(fm_train(r ~ u - 1, data = frame)),
         "`formula` removes the intercept (`- 1` or `+ 0`), which is not supported: the model always has an intercept, fitted from the data; drop `- 1` or `+ 0`."),
    list("formula + 0", quote(fm_train(r ~ 0 + u, data = frame)),
         "`formula` removes the intercept (`- 1` or `+ 0`), which is not supported: the model always has an intercept, fitted from the data; drop `- 1` or `+ 0`."),
    list("factor response", quote(fm_train(factor(u) ~ v, data = frame)),
         "the response `factor(u)` must be a numeric vector, not a factor."),
    list("Date response", quote(fm_train(day ~ u, data = frame)),
         "the response `day` must be a numeric vector, not an object of class Date."),
    list("logical y", quote(fm_train(x, c(TRUE, FALSE, TRUE))),
         "`y` must be a numeric vector, not a logical vector."),
    list("model not a flag", quote(fm_train(r ~ u, data = frame, model = "yes")),
         "`model` must be TRUE or FALSE, not \"yes\"."),
    list("subset too short", quote(fm_train(r ~ u, data = frame, subset = c(TRUE, FALSE))),
         "`subset` has 2 values, but `data` has 3 rows: give one TRUE or FALSE per row, or row numbers."),
    list("subset out of range", quote(fm_train(r ~ u, data = frame, subset = c(1, 5))),
         "`subset` must be a logical vector or row numbers of `data`, not c(1, 5)."),
    list("na.action not a function", quote(fm_train(r ~ u, data = frame, na.action = 1)),
         "`na.action` must be a function such as na.omit or na.fail, or its name, not 1.")
  )
  for (case in cases) {
    err <- caught(eval(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class, c("simpleError", "error", "condition"), info = case[[1]])
  }
})
