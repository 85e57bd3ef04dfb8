# The MovieLens ratings of dslabs split for training and testing: one
# definition of the split that the demos, the vignette and the benchmark
# scripts share, so that their figures are measured on the same rows.

#' The MovieLens ratings split for training and testing
#'
#' Splits the MovieLens ratings of the dslabs package (100,004 ratings of
#' 9,066 films by 671 users) at random into a training part (80% of the
#' ratings) and a test part (the other 20%). This is the split on which the
#' demos, the vignette and the defaults of [fm_train()] are measured. The
#' split is drawn from `seed` with R's default generators, whatever
#' [RNGkind()] the session uses, and the session's random-number state is
#' left as it was. Another seed gives another split of the same sizes, on
#' which a choice made on the first can be checked.
#'
#' @param seed The seed of the split: a single whole number. Default `2024`,
#'   the split of the demos and the vignette.
#' @return A list of two data frames, `train` (80,003 rows) and `test`
#'   (20,001 rows), with the columns `rating` (0.5 to 5 stars), `userId`
#'   and `movieId` (integers), `genres` (a factor) and `year` (an integer;
#'   0 for the few films without one, so that with `ids = TRUE` they form a
#'   category of their own). Row names are the row numbers of
#'   `dslabs::movielens`.
#' @examples
#' if (requireNamespace("dslabs", quietly = TRUE)) {
#'   split <- movielens_split()
#'   sapply(split, nrow)
#'   set.seed(1)
#'   fit <- fm_train(rating ~ userId + movieId, data = split$train, ids = TRUE, iter = 3)
#'   sqrt(mean((predict(fit, split$test) - split$test$rating)^2))  # test RMSE
#' }
#' @export
movielens_split <- function(seed = 2024) {
  if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) || seed != trunc(seed) ||
      abs(seed) > .Machine$integer.max)
    stop_arg("`seed` must be a single whole number, not ", show_value(seed), ".")
  if (!requireNamespace("dslabs", quietly = TRUE))
    stop_arg("movielens_split() needs the dslabs package: install.packages(\"dslabs\").")
  ratings <- dslabs::movielens[c("rating", "userId", "movieId", "genres", "year")]
  ratings$year[is.na(ratings$year)] <- 0L

  kind <- RNGkind()
  state <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit({
    suppressWarnings(do.call(RNGkind, as.list(kind)))
    if (is.null(state)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", state, globalenv())
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  test_rows <- sample(nrow(ratings), round(0.2 * nrow(ratings)))
  list(train = ratings[-test_rows, ], test = ratings[test_rows, ])
}
