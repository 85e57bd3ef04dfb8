# Hand-derived predictions. Weights and values are small binary numbers, so
# every sum below is exact except where the constant 1/6 of order 3 enters.

test_that("order 1 sums weight times value per case; cases without triplets get w0", {
  mX <- triplets(c(0, 0, 1), c(0, 1, 2), c(1, 2, 3), c(3, 0, 4))
  s <- predict_settings(mX, factors = 1, weights = c(0.5, 1, 2, -1), variables = 3)
  expect_identical(native_predict(s), c(0.5 + 1 + 4, 0.5 - 3, 0.5, 0.5 + 4))
  # case numbers 0 and 5 only: six entries, the four between are w0
  s$mX <- triplets(c(0, 0, 1), c(5, 1, 1))
  expect_identical(native_predict(s), c(1.5, 0.5, 0.5, 0.5, 0.5, 2.5))
  # no rows at all: one entry, w0
  s$mX <- triplets()
  expect_identical(native_predict(s), 0.5)
  # fractional numbers are truncated, a fourth column is never read
  s$mX <- cbind(triplets(c(0.9, 1.7, 2)), 99)
  expect_identical(native_predict(s), 4.5)
})

test_that("orders 2 and 3 are the sums over pairs and triples of w * x", {
  mX <- triplets(c(0, 0, 1), c(0, 1, 2), c(0, 2, 1), c(1, 0, 1))
  # terms of case 0: 1, 4, 3; pairs sum to 19, the triple is 12
  pair <- native_predict(predict_settings(mX, factors = c(0, 1), weights = c(1, 1, 2, 3), variables = 3))
  expect_identical(pair, c(1 + 19, 1 + 0))
  triple <- native_predict(predict_settings(mX, factors = c(0, 0, 1), weights = c(1, 1, 2, 3), variables = 3))
  # (P1^3 - 3 P1 P2 + 2 P3) = 512 - 624 + 184 = 72, times the double nearest 1/6
  expect_identical(triple, c(72 * sixth + 1, 0 * sixth + 1))
})

test_that("duplicate rows are distinct triplets", {
  s <- predict_settings(triplets(c(0, 0, 1), c(0, 0, 1)), factors = c(0, 1), weights = c(0, 3), variables = 1)
  expect_identical(native_predict(s), 9)
})

test_that("factors (2, 0, 3) skip order 2 and read order 3 right after order 1", {
  mX <- triplets(c(0, 0, 1), c(0, 1, 1), c(0, 2, 1))
  weights <- c(0, 1, 0, 0, 0, 0, 0.5, 1, 2, 3, 2, 2, 2, 1, 1, 1)
  s <- predict_settings(mX, factors = c(2, 0, 3), weights = weights, variables = 3)
  y <- 0 + 1
  y <- y + 0.5
  for (bracket in c(36, 48, 6)) y <- bracket * sixth + y
  expect_identical(native_predict(s), y)
  # orders above the third carry weights but add nothing; extra weights are never read
  s4 <- predict_settings(mX, factors = c(2, 0, 3, 1), weights = c(weights, 5, 5, 5, 7), variables = 3)
  expect_identical(native_predict(s4), y)
})

test_that("the order-2 square of a value comes from pow, not from x * x", {
  # pow(2.759, 2) is one unit in the last place below 2.759 * 2.759, so the
  # order-2 term of a single triplet is half that unit instead of 0.
  s <- predict_settings(triplets(c(0, 0, 2.759)), factors = c(0, 1), weights = c(0, 1), variables = 1)
  expect_identical(native_predict(s), 0x1p-51)
})

test_that("a NaN value makes its case NaN; clamping follows the two comparisons", {
  mX <- triplets(c(0, 0, 1), c(0, 1, 2), c(1, 2, 3), c(3, 0, 4), c(4, 1, NaN))
  s <- predict_settings(mX, factors = 1, weights = c(0.5, 1, 2, -1), variables = 3)
  raw <- c(5.5, -2.5, 0.5, 4.5, NaN)
  expect_identical(native_predict(s), raw)
  cases <- list(
    list(min = 0, max = 5, want = c(5, 0, 0.5, 4.5, NaN)),
    list(min = 0.5, max = 4.5, want = c(4.5, 0.5, 0.5, 4.5, NaN)),
    list(min = NaN, max = 1, want = c(1, -2.5, 0.5, 1, NaN)),
    list(min = 0, max = NaN, want = c(5.5, 0, 0.5, 4.5, NaN)),
    list(min = 3, max = 1, want = c(3, 3, 3, 3, NaN))
  )
  for (case in cases) {
    clamped <- modifyList(s, list(truncate = TRUE, min.target = case$min, max.target = case$max))
    expect_identical(native_predict(clamped), case$want, info = paste(case$min, case$max))
  }
  expect_identical(native_predict(modifyList(s, list(truncate = 0, min.target = 0, max.target = 1))), raw)
})

test_that("a record's integer variables are read as the same whole number; traincases is not read", {
  s <- predict_settings(triplets(c(0, 1, 1)), factors = 1, weights = c(0, 1, 2), variables = 2L)
  expect_identical(native_predict(s), 2)
  s$traincases <- "not read"
  expect_identical(native_predict(s), 2)
})

test_that("prediction rejects settings outside its limits with a clear error", {
  good <- predict_settings(triplets(c(0, 0, 1)), factors = 1, weights = c(0.5, 2), variables = 1)
  bad <- function(...) modifyList(good, list(...))
  invalid <- "std::invalid_argument"
  cases <- list(
    list("two columns", bad(mX = matrix(0, 1, 2)), "mX must have at least 3 columns (case, variable, value); it has 2", invalid),
    list("NaN case", bad(mX = triplets(c(0, 0, 1), c(NaN, 0, 1))), "mX row 2: case number NaN is not a number above -1 and below 2147483647", invalid),
    list("infinite case", bad(mX = triplets(c(Inf, 0, 1))), "mX row 1: case number Inf is not a number above -1 and below 2147483647", invalid),
    list("case -1", bad(mX = triplets(c(-1, 0, 1))), "mX row 1: case number -1 is not a number above -1 and below 2147483647", invalid),
    list("case 2^31 - 1", bad(mX = triplets(c(2147483647, 0, 1))), "mX row 1: case number 2147483647 is not a number above -1 and below 2147483647", invalid),
    list("variable NaN", bad(mX = triplets(c(0, NaN, 1))), "mX row 1: variable number NaN is not a number above -1 and below 2147483647", invalid),
    list("variable -1.5", bad(mX = triplets(c(0, -1.5, 1))), "mX row 1: variable number -1.5 is not a number above -1 and below 2147483647", invalid),
    list("variable not below variables", bad(mX = triplets(c(0, 1, 1))), "mX row 1: variable number 1 is not below the model's number of variables (1)", invalid),
    list("negative variables", bad(variables = -1), "variables must be a whole number of at least 0, not -1", invalid),
    list("fractional variables", bad(variables = 1.5), "variables must be a whole number of at least 0, not 1.5", invalid),
    list("infinite variables", bad(variables = Inf), "variables must be a whole number of at least 0, not Inf", invalid),
    list("NaN variables", bad(variables = NaN), "variables must be a whole number of at least 0, not NaN", invalid),
    list("short weights", bad(weights = 0.5), "weights has 1 entries, but the model needs 2 (1 + variables x the sum of factors)", invalid),
    list("empty weights", bad(factors = 0L, weights = numeric(0)), "weights has 0 entries, but the model needs 1 (1 + variables x the sum of factors)", invalid),
    list("too many weights", bad(factors = 1073741824L, variables = 2), "model too large: 2147483649 weights (1 + variables x factors) do not fit 32-bit weight positions (at most 2147483647)", invalid),
    list("negative factors", bad(factors = c(1L, -1L)), "vector::_M_fill_insert", "std::length_error")
  )
  # ASan and valgrind abort on an allocation this large instead of failing it.
  if (!instrumented_session()) {
    cases <- c(cases, list(list("variables too large to allocate", bad(mX = triplets(), factors = 0L, weights = 1, variables = 1e15), "std::bad_alloc", "std::bad_alloc")))
  }
  for (case in cases) {
    err <- caught(native_predict(case[[2]]))
    expect_identical(err$message, case[[3]], info = case[[1]])
    expect_identical(err$class[1], case[[4]], info = case[[1]])
    expect_identical(native_predict(good), 2.5, info = case[[1]])
  }
})
