# movielens_split(): the rows every demo, the vignette and the benchmarks
# measure on, and the session's random-number state left alone.

test_that("movielens_split() draws the 80/20 split from the seed and leaves R's stream as it was", {
  skip_if_not_installed("dslabs")
  seeds <- c(2024, 7)
  test_rows <- lapply(seeds, function(seed) {
    set.seed(seed)
    sample(100004, 20001)
  })
  # Under another generator, with a seed set: the split is the same and the
  # session's state and kind are unchanged.
  RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  set.seed(3)
  state <- .Random.seed
  for (k in seq_along(seeds)) {
    split <- movielens_split(seeds[k])
    expect_identical(.Random.seed, state)
    expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
    expect_identical(row.names(split$test), as.character(test_rows[[k]]))
    expect_identical(sort(as.integer(c(row.names(split$train), row.names(split$test)))), 1:100004)
    expect_identical(names(split$train), c("rating", "userId", "movieId", "genres", "year"))
    expect_identical(split$train$rating, dslabs::movielens$rating[-test_rows[[k]]])
    expect_identical(split$test$movieId, dslabs::movielens$movieId[test_rows[[k]]])
    expect_false(anyNA(split$test$year) || anyNA(split$train$year))
  }
  rm(".Random.seed", envir = globalenv())
  movielens_split()
  expect_false(exists(".Random.seed", globalenv()))
})

test_that("movielens_split() refuses a seed that is not a whole number", {
  for (seed in list(1.5, "1", NA, c(1, 2), Inf))
    expect_error(movielens_split(seed), paste0("`seed` must be a single whole number, not ",
                                                 Veltrano:::show_value(seed), "."), fixed = TRUE, info = deparse(seed))
})
