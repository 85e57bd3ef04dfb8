# Thread scaling of the native routines: set-up (a fit with iIter = 0), one
# sweep ((fit with iIter = k) - (fit with iIter = 0)) / k, same seed) and
# prediction on the training triplets, at each thread count, every result
# checked identical() to the one-thread result. Writes the sets' rows of
# bench/results/threads.csv (keeping the other sets') and prints the speed-ups.
# Usage: Rscript bench/threads.R [--threads=1,2,4,8,N] [--reps=R] [SET ...]
source("bench/data.R")
args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
cores <- parallel::detectCores()
counts <- unique(as.integer(strsplit(option("threads", paste(c(1, 2, 4, 8, cores), collapse = ",")), ",")[[1]]))
reps <- as.integer(option("reps", "3"))
sets <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(sets)) sets <- c("movielens", "synthetic_1e6", "synthetic_1e7", "words_1e6")

models <- list(order1 = 4L, order2 = c(0L, 8L), order3 = c(0L, 0L, 8L), mixed = c(1L, 8L, 4L))
extra_models <- list(movielens = list(order2_32 = c(0L, 32L)))
sweeps <- c(movielens = 4, synthetic_1e6 = 3, synthetic_1e7 = 3, words_1e6 = 3)

make_set <- function(name) {
  if (name == "movielens") return(movielens_set())
  if (name == "words_1e6") return(words_set(1e6))
  synthetic_set(as.numeric(sub("synthetic_", "", name)))
}
train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
predict_fit <- function(fit, mX, threads) {
  .Call(Veltrano:::Veltrano_predictFM,
        list(mX = mX, factors = fit$factors, weights = fit$weights, truncate = FALSE,
             min.target = fit$min.target, max.target = fit$max.target, variables = fit$variables,
             iThreads = threads))
}
# The fastest of reps runs, and the result of the last.
# (The high-resolution clock: a sweep of MovieLens is a few milliseconds, and
# the sweep's figure is a difference of two such times.)
fastest <- function(f) {
  now <- function() as.numeric(bench::hires_time())
  best <- Inf
  for (r in seq_len(reps)) {
    t0 <- now()
    out <- f()
    best <- min(best, now() - t0)
  }
  list(seconds = best, value = out)
}

commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
rows <- list()
for (name in sets) {
  data <- make_set(name)
  k <- sweeps[[name]]
  all_models <- c(models, extra_models[[name]])
  for (model in names(all_models)) {
    vK <- all_models[[model]]
    s0 <- list(iIter = 0L, dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(1, 1, 1), mX = data$mX, vY = data$vY)
    sk <- modifyList(s0, list(iIter = as.integer(k)))
    base <- NULL
    for (threads in counts) {
      st0 <- c(s0, iThreads = threads)
      stk <- c(sk, iThreads = threads)
      setup <- fastest(function() { set.seed(1); train(st0) })
      fitted <- fastest(function() { set.seed(1); train(stk) })
      prediction <- fastest(function() predict_fit(fitted$value, data$mX, threads))
      fitted$value$threads.used <- NULL
      if (is.null(base)) {
        base <- list(fit = fitted$value, prediction = prediction$value)
      } else {
        stopifnot(identical(base$fit, fitted$value), identical(base$prediction, prediction$value))
      }
      sweep <- max(fitted$seconds - setup$seconds, 0) / k
      rows[[length(rows) + 1]] <- data.frame(
        commit = commit, cores = cores, set = name, triplets = nrow(data$mX), model = model,
        factors = paste(vK, collapse = "-"), threads = threads, setup_ms = 1e3 * setup$seconds,
        sweep_ms = 1e3 * sweep, predict_ms = 1e3 * prediction$seconds)
      message(sprintf("%-13s %-9s %2d threads: set-up %8.1f ms  sweep %8.1f ms  predict %8.1f ms", name, model,
                      threads, 1e3 * setup$seconds, 1e3 * sweep, 1e3 * prediction$seconds))
    }
  }
  rm(data)
  invisible(gc())
}
out <- do.call(rbind, rows)
one <- out[out$threads == min(counts), ]
key <- paste(out$set, out$model)
m <- match(key, paste(one$set, one$model))
out$setup_speedup <- one$setup_ms[m] / out$setup_ms
out$sweep_speedup <- one$sweep_ms[m] / out$sweep_ms
out$predict_speedup <- one$predict_ms[m] / out$predict_ms
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
# The rows of sets not run this time stay as they were.
if (file.exists("bench/results/threads.csv")) {
  kept <- read.csv("bench/results/threads.csv")
  out <- rbind(kept[!kept$set %in% sets, names(out)], out)
}
write.csv(out, "bench/results/threads.csv", row.names = FALSE)
print(out[, c("set", "model", "threads", "setup_ms", "sweep_ms", "predict_ms", "setup_speedup", "sweep_speedup",
              "predict_speedup")], digits = 3, row.names = FALSE)
