# Cost of the logistic sweep against the squared sweep of the same model, and
# its thread scaling, on MovieLens "liked" (rating 4 or more; user + movie
# one-hot). One sweep = ((fit with iIter = k) - (fit with iIter = 0)) / k,
# same seed, fastest of --reps runs; every threaded fit is checked
# identical() to the one-thread fit. Writes bench/results/logistic.csv.
# Usage: Rscript bench/logistic.R [--threads=1,2,4,8] [--reps=R] [--sweeps=K]
source("bench/data.R")
args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
counts <- as.integer(strsplit(option("threads", "1,2,4,8"), ",")[[1]])
reps <- as.integer(option("reps", "3"))
k <- as.integer(option("sweeps", "5"))

data <- movielens_set()
liked <- as.numeric(data$vY >= 4)
models <- list(order1 = 4L, order2 = c(0L, 8L), order2_32 = c(0L, 32L), order3 = c(0L, 0L, 8L),
               mixed = c(1L, 8L, 4L))
train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
fastest <- function(s) {
  best <- Inf
  for (r in seq_len(reps)) {
    set.seed(1)
    t0 <- proc.time()[["elapsed"]]
    out <- train(s)
    best <- min(best, proc.time()[["elapsed"]] - t0)
  }
  list(seconds = best, fit = out)
}

commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) NA_character_)
rows <- list()
for (name in names(models)) {
  vK <- models[[name]]
  for (loss in c("squared", "logistic")) {
    y <- if (loss == "logistic") liked else data$vY
    base <- list(dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(0.05, 0.05, 0.05), mX = data$mX, vY = y,
                 sLoss = loss)
    reference <- NULL
    for (threads in counts) {
      setup <- fastest(c(list(iIter = 0L), base, iThreads = threads))
      run <- fastest(c(list(iIter = k), base, iThreads = threads))
      if (is.null(reference)) reference <- run$fit
      stopifnot(identical(run$fit, reference))
      sweep_ms <- 1e3 * (run$seconds - setup$seconds) / k
      rows[[length(rows) + 1]] <- data.frame(commit = commit, r = paste(R.version$major, R.version$minor, sep = "."),
                                             set = "movielens_liked", triplets = nrow(data$mX), model = name,
                                             factors = paste(vK, collapse = "-"), loss = loss, threads = threads,
                                             sweep_ms = sweep_ms)
      cat(sprintf("%-10s %-7s %-9s %2d threads: sweep %7.1f ms\n", name, paste(vK, collapse = "-"), loss, threads,
                  sweep_ms))
    }
  }
}
out <- do.call(rbind, rows)
one <- out[out$threads == counts[1], ]
ratio <- merge(one[one$loss == "logistic", c("model", "sweep_ms")], one[one$loss == "squared", c("model", "sweep_ms")],
               by = "model", suffixes = c(".logistic", ".squared"))
ratio$ratio <- ratio$sweep_ms.logistic / ratio$sweep_ms.squared
print(ratio, digits = 3)
out$speedup <- ave(out$sweep_ms, out$model, out$loss, FUN = function(x) x[1] / x)
print(out[, c("model", "loss", "threads", "sweep_ms", "speedup")], digits = 3)
dir.create("bench/results", showWarnings = FALSE)
write.csv(out, "bench/results/logistic.csv", row.names = FALSE)
