# The never-slower check: a whole fit (set-up and `sweeps` sweeps) and a
# prediction of the training triplets, at one thread, at the default count
# and at every count from 2 to all cores, on the bench sets; every result is
# checked identical() to the one-thread result. Method: the counts take turns
# in a shuffled order within each repetition (so load that changes on a
# shared machine falls on every count alike), each timed with a
# high-resolution clock, with at least R repetitions and as many more as make
# S seconds of one-thread time per count; the figure is the median over repetitions, and the
# ratio that median over the one-thread median. The load average is recorded
# per set and model.
# Usage: Rscript bench/never_slower.R [--reps=R] [--seconds=S] [--threads=2,3,...] [--models=a,b] [SET ...]
# Writes bench/results/never_slower.csv (or --out=FILE).
source("bench/data.R")
suppressMessages(library(Veltrano))
args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
cores <- parallel::detectCores()
counts <- as.integer(strsplit(option("threads", paste(seq_len(cores), collapse = ",")), ",")[[1]])
reps <- as.integer(option("reps", "5"))
# Short calls get more repetitions: as many as make `seconds` of one-thread
# time per count (at most 40), so that a burst of load on a shared machine
# cannot move a median.
seconds <- as.numeric(option("seconds", "1"))
out_file <- option("out", "bench/results/never_slower.csv")
sets <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(sets)) sets <- c("movielens", "words_1e6", "synthetic_1e6", "synthetic_1e7")
models <- list(order1 = 4L, order2 = c(0L, 8L), order3 = c(0L, 0L, 8L), mixed = c(1L, 8L, 4L),
               order2_32 = c(0L, 32L))
wanted <- strsplit(option("models", paste(names(models), collapse = ",")), ",")[[1]]
sweeps <- c(movielens = 5, synthetic_1e6 = 5, synthetic_1e7 = 2, words_1e6 = 5)
default_count <- Veltrano:::default_threads()
counts <- sort(unique(c(1L, counts, default_count)))

make_bench_set <- function(name) {
  cached <- file.path("build/bench/data", paste0(name, ".rds"))
  if (file.exists(cached)) return(readRDS(cached))
  if (name == "words_1e6") words_set(1e6) else make_set(name)
}
now <- function() as.numeric(bench::hires_time())
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")

rows <- list()
for (name in sets) {
  data <- make_bench_set(name)
  for (model in intersect(wanted, names(models))) {
    if (model == "order2_32" && name != "movielens") next
    vK <- models[[model]]
    s <- list(iIter = as.integer(sweeps[[name]]), dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(1, 1, 1),
              mX = data$mX, vY = data$vY)
    set.seed(1)
    t0 <- now()
    pilot <- .Call(Veltrano:::Veltrano_trainFM, c(s, iThreads = 1L))
    invisible(.Call(Veltrano:::Veltrano_predictFM,
                    list(mX = data$mX, factors = pilot$factors, weights = pilot$weights, truncate = FALSE,
                         min.target = pilot$min.target, max.target = pilot$max.target, variables = pilot$variables)))
    runs <- max(reps, min(40L, as.integer(ceiling(seconds / (now() - t0)))))
    fit_seconds <- predict_seconds <- matrix(NA_real_, runs, length(counts))
    used <- character(length(counts))
    base <- NULL
    load_before <- load_average()
    for (r in seq_len(runs)) {
      for (p in sample.int(length(counts))) {
        threads <- counts[[p]]
        set.seed(1)
        t0 <- now()
        fit <- .Call(Veltrano:::Veltrano_trainFM, c(s, iThreads = threads))
        t1 <- now()
        prediction <- .Call(Veltrano:::Veltrano_predictFM,
                            list(mX = data$mX, factors = fit$factors, weights = fit$weights, truncate = FALSE,
                                 min.target = fit$min.target, max.target = fit$max.target,
                                 variables = fit$variables, iThreads = threads))
        t2 <- now()
        fit_seconds[r, p] <- t1 - t0
        predict_seconds[r, p] <- t2 - t1
        if (!is.null(fit$threads.used)) used[p] <- paste(fit$threads.used, collapse = "/")
        fit$threads.used <- NULL
        if (is.null(base)) base <- list(fit = fit, prediction = prediction)
        stopifnot(identical(base$fit, fit), identical(base$prediction, prediction))
      }
    }
    fit_ms <- 1e3 * apply(fit_seconds, 2, stats::median)
    predict_ms <- 1e3 * apply(predict_seconds, 2, stats::median)
    one <- which(counts == 1L)
    out <- data.frame(commit = commit, set = name, model = model, factors = paste(vK, collapse = "-"),
                      sweeps = sweeps[[name]], threads = counts, default = counts == default_count,
                      threads_used = used, fit_ms = fit_ms, predict_ms = predict_ms,
                      fit_ratio = fit_ms / fit_ms[one], predict_ratio = predict_ms / predict_ms[one],
                      reps = runs, load_before = load_before, load_after = load_average())
    rows[[length(rows) + 1]] <- out
    message(sprintf("%-13s %-9s load %4.1f  worst fit %.2f (at %d)  worst predict %.2f (at %d)  best fit %.2f",
                    name, model, load_before, max(out$fit_ratio), counts[which.max(out$fit_ratio)],
                    max(out$predict_ratio), counts[which.max(out$predict_ratio)], min(out$fit_ratio)))
  }
  rm(data)
  invisible(gc())
}
result <- do.call(rbind, rows)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
write.csv(result, out_file, row.names = FALSE)
