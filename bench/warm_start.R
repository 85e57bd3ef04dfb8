# Warm starts along fm_cv()'s lambda path, measured: on the demo's MovieLens
# split (user + movie, gaussian; liked, binomial), the path of the search
# (the defaults' lambda times 1/4 to 8, run from small to large) fitted
#   cold: every point from fresh draws, ITER sweeps;
#   warm: every point from the previous point's intercept and order-1
#     weights, its order-2 weights drawn afresh (normal, sd init_sd), ITER / 2
#     sweeps (the first point cold);
#   warm, all: every point from all of the previous point's weights, ITER / 2.
# For each: the best test score over the path and the sweeps, and the wall
# time. Writes bench/results/warm_start.csv.
# Usage: R_LIBS=build/lib Rscript bench/warm_start.R (ITER=40 THREADS=2)
suppressPackageStartupMessages(library(Veltrano))
iter <- as.integer(Sys.getenv("ITER", "40"))
threads <- as.integer(Sys.getenv("THREADS", "2"))
data("movielens", package = "dslabs", envir = environment())
ratings <- movielens[c("rating", "userId", "movieId")]
ratings$liked <- ratings$rating >= 4
set.seed(2024)
held <- sample(nrow(ratings), round(0.2 * nrow(ratings)))
train <- ratings[-held, ]
test <- ratings[held, ]
path <- 2^(-2:3)
rows <- list()
for (family in c("gaussian", "binomial")) {
  formula <- if (family == "gaussian") rating ~ userId + movieId else liked ~ userId + movieId
  defaults <- Veltrano:::family_defaults(family)
  measure <- if (family == "gaussian") "valid_rmse" else "valid_logloss"
  fit_at <- function(s, start = NULL, sweeps = iter) {
    suppressWarnings(suppressMessages(fm_train(formula, data = train, ids = TRUE, family = family,
                                               lambda = defaults$lambda * s, iter = sweeps, validation = test,
                                               start = start, threads = threads)))
  }
  for (mode in c("cold", "warm", "warm, all")) {
    set.seed(1)
    best <- Inf
    previous <- NULL
    t <- system.time(for (s in path) {
      start <- NULL
      if (!is.null(previous) && mode != "cold") {
        start <- previous
        if (mode == "warm") {
          V <- previous$variables
          order2 <- 1 + V * previous$factors[1] + seq_len(V * previous$factors[2])
          start$weights[order2] <- stats::rnorm(length(order2), sd = defaults$init_sd)
        }
      }
      fit <- fit_at(s, start, if (is.null(start)) iter else iter %/% 2)
      best <- min(best, fit$trace[[measure]], na.rm = TRUE)
      previous <- fit
    })[["elapsed"]]
    rows[[length(rows) + 1]] <- data.frame(family = family, mode = mode, best_test = best, seconds = t)
    print(rows[[length(rows)]], row.names = FALSE, digits = 4)
  }
}
out <- do.call(rbind, rows)
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
utils::write.csv(cbind(out, iter = iter, threads = threads, commit = commit, note = "shared 15-core machine"),
                 "bench/results/warm_start.csv", row.names = FALSE)
