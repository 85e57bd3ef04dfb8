# lColumns: the data as columns give the records and predictions of the
# triplets they stand for, bit for bit; malformed columns are refused.

# Every kind of column, with what gives no entry: NA and codes outside the
# levels, values that are 0 or NA (after scaling), a sparse matrix's stored
# zero and NaN, a column without any entry.
column_fixture <- function() {
  n <- 12L
  user <- factor(c("a", "b", NA, "c", "a", "b", "c", "a", NA, "b", "c", "a"), levels = c("a", "b", "c", "d"))
  item <- c(1L, 3L, 2L, 0L, 1L, 5L, NA, 3L, 2L, 1L, 2L, -1L)  # 0, 5, NA, -1: outside 1 to 3
  dose <- c(0.5, 0, 1.25, NA, -2, 3, 0.75, 0, 1, NaN, 2, 0.25)
  count <- c(2L, 0L, NA, 1L, 3L, 4L, 0L, 1L, 2L, 5L, 1L, 2L)
  sparse <- list(p = c(0L, 3L, 3L, 6L), i = c(0L, 4L, 9L, 1L, 2L, 11L), x = c(2, 0, 4, 6, NaN, 8),
                 rows = n, divisors = c(2, 1, 4))
  columns <- list(list(codes = user, variable = 0L, levels = 4L),
                  list(codes = item, variable = 4, levels = 3),
                  list(values = dose, variable = 7L, center = 0.375, scale = 1.5),
                  list(values = count, variable = 8L),
                  list(codes = rep(NA_integer_, n), variable = 9L, levels = 2L),
                  c(list(variable = 11L), sparse))
  # The same entries as triplets, column by column, each in case order.
  at <- which(!is.na(user))
  t_user <- cbind(at - 1, as.integer(user[at]) - 1, 1)
  at <- which(item %in% 1:3)
  t_item <- cbind(at - 1, 4 + item[at] - 1, 1)
  scaled <- (dose - 0.375) / 1.5
  at <- which(scaled != 0 & !is.na(scaled))
  t_dose <- cbind(at - 1, 7, scaled[at])
  at <- which(count != 0 & !is.na(count))
  t_count <- cbind(at - 1, 8, count[at])
  t_sparse <- rbind(c(0, 11, 1), c(9, 11, 2), c(1, 13, 1.5), c(11, 13, 2))
  list(n = n, columns = columns, triplets = rbind(t_user, t_item, t_dose, t_count, t_sparse),
       y = seq(0.5, 6, by = 0.5))
}

test_that("columns give the record and predictions of their triplets, at every thread count", {
  f <- column_fixture()
  empty <- matrix(0, 0, 3)
  # odd and many counts too (more threads than cases at 16), off CRAN
  counts <- c(1L, 2L, 4L, if (identical(Sys.getenv("NOT_CRAN"), "true")) c(3L, 7L, 16L))
  for (threads in counts) {
    for (loss in c("squared", "logistic")) {
      y <- if (loss == "logistic") as.double(f$y > 3) else f$y
      s <- train_settings(mX = f$triplets, vY = y, iIter = 4L, vK = c(1L, 2L, 1L), iThreads = threads,
                          iCases = f$n, sLoss = loss, bExactThreads = TRUE)
      set.seed(5)
      want <- native_train(s)
      set.seed(5)
      got <- native_train(c(utils::modifyList(s, list(mX = empty)), list(lColumns = f$columns)))
      info <- paste(threads, loss)
      expect_identical(got, want, info = info)
      p <- predict_settings(f$triplets, want$factors, want$weights, want$variables, iThreads = threads,
                            iCases = f$n, bExactThreads = TRUE)
      expect_identical(native_predict(c(utils::modifyList(p, list(mX = empty)), list(lColumns = f$columns))),
                       native_predict(p), info = info)
    }
  }
  # the variables are counted from the entries: variables 9 and 10 (the
  # empty column) and 12 have none, and 13 is the last with an entry
  expect_identical(want$variables, 14L)
  # without iCases the cases are the columns' rows, with empty ones at the
  # end; a model wider than the columns predicts them
  set.seed(5)
  last <- f$columns
  last[[2]]$codes[12] <- 2L
  fit <- native_train(train_settings(mX = empty, vY = f$y, lColumns = last[c(2, 5)]))
  expect_identical(fit$traincases, 12L)
  expect_identical(fit$variables, 7L)
  wide <- predict_settings(empty, fit$factors, fit$weights, fit$variables, lColumns = last[2])
  expect_identical(native_predict(wide),
                   native_predict(predict_settings(cbind(which(last[[2]]$codes %in% 1:3) - 1,
                                                         3 + last[[2]]$codes[last[[2]]$codes %in% 1:3], 1),
                                                   fit$factors, fit$weights, fit$variables, iCases = 12L)))
})

test_that("malformed columns are refused with a message naming the element, before any draw", {
  f <- column_fixture()
  good <- train_settings(mX = matrix(0, 0, 3), vY = f$y, lColumns = f$columns)
  with_columns <- function(columns) {
    s <- good
    s$lColumns <- columns
    s
  }
  one <- function(k, ...) {
    columns <- f$columns
    columns[[k]] <- utils::modifyList(columns[[k]], list(...))
    with_columns(columns)
  }
  forms <- paste("a list holding codes, variable and levels (a factor), values and variable (numbers), or p, i,",
                 "x, rows and variable (a sparse matrix)")
  cases <- list(
    list("not a list", with_columns(1), "lColumns must be a list of columns, not a value of type double"),
    list("mX with rows", utils::modifyList(good, list(mX = f$triplets)), "mX has 41 rows, but lColumns gives the data: mX must then be a matrix of 0 rows"),
    list("element not a list", with_columns(list(1:3)), paste0("lColumns element 1: a column is ", forms, ", not a value of type integer")),
    list("no form", with_columns(list(list(variable = 0))), paste0("lColumns element 1: it holds none of codes, values and p: a column is ", forms)),
    list("two forms", with_columns(list(list(codes = 1L, values = 1, variable = 0))), paste0("lColumns element 1: it holds more than one of codes, values and p: a column is ", forms)),
    list("double codes", one(1, codes = as.double(f$columns[[1]]$codes)), "lColumns element 1: codes must be an integer vector (a factor's codes), not a value of type double"),
    list("no levels", with_columns(list(list(codes = 1:3, variable = 0))), paste0("lColumns element 1: it has no element levels: a column is ", forms)),
    list("negative variable", one(2, variable = -1), "lColumns element 2: variable must be a single whole number from 0 to 2147483646, not -1"),
    list("fractional levels", one(2, levels = 2.5), "lColumns element 2: levels must be a single whole number from 0 to 2147483647, not 2.5"),
    list("NA variable", one(3, variable = NA_integer_), "lColumns element 3: variable must be a single whole number from 0 to 2147483646, not NA"),
    list("levels past the variables", one(1, variable = 2147483645, levels = 3L), "lColumns element 1: its variables 2147483645 to 2147483647 reach past the largest variable number, 2147483646"),
    list("character values", one(3, values = as.character(f$columns[[3]]$values)), "lColumns element 3: values must be a double or integer vector, not a value of type character"),
    list("center without scale", with_columns(list(list(values = 1:3, variable = 0, center = 1))), "lColumns element 1: it has a center without a scale: give both or neither"),
    list("scale 0", one(3, scale = 0), "lColumns element 3: scale must not be 0"),
    list("infinite center", one(3, center = Inf), "lColumns element 3: center must be a single finite number, not Inf"),
    list("lengths disagree", one(4, values = 1:11), "lColumns element 4: it has 11 rows, but element 1 has 12: every column has one row per case"),
    list("sparse rows disagree", one(6, rows = 13), "lColumns element 6: it has 13 rows, but element 1 has 12: every column has one row per case"),
    list("p from 1", one(6, p = c(1L, 3L, 3L, 6L)), "lColumns element 6: p must start at 0, not 1"),
    list("p falling", one(6, p = c(0L, 3L, 2L, 6L)), "lColumns element 6: p entry 3 is 2: column starts must rise from 0 to the number of stored values (6)"),
    list("p short", one(6, p = c(0L, 3L, 3L, 5L)), "lColumns element 6: p ends at 5, but there are 6 stored values: its last entry must be their number"),
    list("row outside", one(6, i = c(0L, 4L, 12L, 1L, 2L, 11L)), "lColumns element 6: i entry 3 is 12, not a row from 0 to rows - 1 (11)"),
    list("x short", one(6, x = c(1, 2)), "lColumns element 6: i has 6 elements but x has 2: one row per stored value"),
    list("integer x", one(6, x = 1:6), "lColumns element 6: x must be a double vector, not a value of type integer"),
    list("divisor 0", one(6, divisors = c(1, 0, 1)), "lColumns element 6: divisors entry 2 is 0, not a finite number above 0"),
    list("divisors short", one(6, divisors = 1), "lColumns element 6: divisors has 1 elements, but the matrix has 3 columns"),
    list("iCases disagrees", utils::modifyList(good, list(iCases = 13L)), "iCases is 13, but the columns of lColumns have 12 rows: with lColumns, iCases must be their number of rows"),
    list("no columns", with_columns(list()), "lColumns has no columns: give the number of cases as iCases"),
    list("no rows", with_columns(list(list(codes = integer(0), variable = 0, levels = 1))), "the columns of lColumns have 0 rows: the data need at least 1 case")
  )
  expect_refused_before_draws(lapply(cases, function(case) c(case, "std::invalid_argument")), good)
  # in prediction, a column's variables must lie below the model's
  fit <- native_train(good)
  p <- predict_settings(matrix(0, 0, 3), fit$factors, fit$weights, fit$variables, lColumns = f$columns[1:2])
  expect_identical(length(native_predict(p)), 12L)
  p$variables <- 6
  expect_identical(caught(native_predict(p))$message,
                   "lColumns element 2: its variables 4 to 6 reach past the model's number of variables (6)")
  p$lColumns <- list()
  expect_identical(length(native_predict(c(p, iCases = 3L))), 3L)
})
