model_fixture <- function() {
  list(mX = triplets(c(0, 0, 1)), factors = 1L, weights = c(0.5, 2), truncate = FALSE,
       min.target = 0, max.target = 1, variables = 1)
}

test_that("a bad setting fails with its message and the four classes, at the first bad setting read", {
  tr <- train_settings()
  pr <- model_fixture()
  unnamed <- tr
  names(unnamed) <- NULL
  cases <- list(
    list("unnamed list", quote(native_train(unnamed)), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("unnamed prediction list", quote(native_predict(unname(pr))), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("case differs", quote(native_train(c(list(IIter = 1L), tr[-1]))), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("trailing blank", quote(native_train(c(list(`iIter ` = 1L), tr[-1]))), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("prefix", quote(native_train(c(list(iIt = 1L), tr[-1]))), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("missing truncate", quote(native_predict(pr[names(pr) != "truncate"])), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("missing bIntercept", quote(native_train(tr[names(tr) != "bIntercept"])), "index out of bounds", "Rcpp::index_out_of_bounds"),
    list("length 2 scalar", quote(native_train(modifyList(tr, list(iIter = 1:2)))), "expecting a single value", "Rcpp::not_compatible"),
    list("length 0 scalar", quote(native_train(modifyList(tr, list(dStdev = numeric(0))))), "expecting a single value", "Rcpp::not_compatible"),
    list("NULL scalar", quote(native_predict(c(pr[names(pr) != "min.target"], list(min.target = NULL)))), "expecting a single value", "Rcpp::not_compatible"),
    list("length 2 string", quote(native_train(modifyList(tr, list(iIter = c("1", "2"))))), "expecting a single value", "Rcpp::not_compatible"),
    list("string scalar", quote(native_train(modifyList(tr, list(iIter = "1")))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("list scalar", quote(native_train(modifyList(tr, list(iIter = list(1))))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("NULL vector", quote(native_train(c(tr[names(tr) != "vK"], list(vK = NULL)))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("string vector", quote(native_predict(modifyList(pr, list(weights = c("a", "b"))))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("plain vector as matrix", quote(native_train(modifyList(tr, list(mX = c(0, 0, 1))))), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("3-d array as matrix", quote(native_train(modifyList(tr, list(mX = array(0, c(1, 3, 1)))))), "Not a matrix.", "Rcpp::not_a_matrix"),
    list("data frame as matrix", quote(native_train(modifyList(tr, list(mX = data.frame(a = 0, b = 0, c = 1))))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("character matrix", quote(native_train(modifyList(tr, list(mX = matrix("0", 1, 3))))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("reading order", quote(native_train(c(list(iIter = "a"), tr[!names(tr) %in% c("iIter", "vK")]))), "not compatible with requested type", "Rcpp::not_compatible"),
    list("argument refused by as.list", quote(native_train(new("externalptr"))), "could not convert using R function : as.list", "Rcpp::not_compatible"),
    list("flag NA", quote(native_train(modifyList(tr, list(bIntercept = NA)))), "bIntercept must be a single TRUE or FALSE, not NA", "std::invalid_argument"),
    list("flag NaN", quote(native_predict(modifyList(pr, list(truncate = NaN)))), "truncate must be a single TRUE or FALSE, not NA", "std::invalid_argument"),
    list("flag of length 2", quote(native_predict(modifyList(pr, list(truncate = c(TRUE, TRUE))))), "truncate must be a single TRUE or FALSE, not a value of length 2", "std::invalid_argument"),
    list("flag as string", quote(native_predict(modifyList(pr, list(truncate = "TRUE")))), "truncate must be a single TRUE or FALSE, not of type character", "std::invalid_argument")
  )
  for (case in cases) {
    err <- caught(eval(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class, c(case[[4]], "C++Error", "error", "condition"), info = case[[1]])
  }
  # R is unharmed: the next call gives its usual answer.
  expect_identical(native_predict(pr), 2.5)
})

test_that("accepted types are coerced the way R coerces them", {
  set.seed(3)
  reference <- native_train(train_settings(iIter = 10L, vK = c(2L, 1L)))
  variants <- list(
    list(iIter = 10.9, vK = c(2.9, 1)),
    list(iIter = 10L, vK = c(TRUE, TRUE) * c(2L, 1L), mX = local({ m <- train_settings()$mX; storage.mode(m) <- "integer"; m })),
    list(iIter = as.complex(10), vK = as.raw(c(2, 1)), bIntercept = 1L)
  )
  for (v in variants) {
    set.seed(3)
    expect_identical(native_train(do.call(train_settings, v)), reference)
  }
  set.seed(3)
  once <- native_train(train_settings(iIter = TRUE))
  set.seed(3)
  expect_identical(once, native_train(train_settings(iIter = 1L)))
})

test_that("the first element of a name wins, and lists come in any form", {
  pr <- model_fixture()
  expect_identical(native_predict(c(list(weights = c(1, 3)), pr)), 4)
  expect_identical(native_predict(structure(pr, class = "data.frame", row.names = 1L)), 2.5)
  # A named vector is turned into a list; here it lacks mX, so the lookup of the
  # sixth setting fails, after the first five were read from the vector.
  err <- caught(native_train(c(iIter = 0, dStdev = 1, vK = 0, bIntercept = 1, vLambda = 0)))
  expect_identical(err$message, "index out of bounds")
  err <- caught(native_train(c(dStdev = 1)))
  expect_identical(err$message, "index out of bounds")
  # A call passed as the argument is converted, never evaluated.
  evaluated <- FALSE
  trap <- function() evaluated <<- TRUE
  expect_error(native_train(quote(trap())), "index out of bounds", fixed = TRUE)
  expect_false(evaluated)
})

test_that("a call that fails before any draw leaves R's seed unchanged", {
  set.seed(11)
  before <- .Random.seed
  expect_error(native_train(train_settings(dStdev = "a")), "not compatible")
  expect_identical(.Random.seed, before)
})
