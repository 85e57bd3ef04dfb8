# The column input's set-up on threads: formula fits with iter = 0 (the
# encoding and the native set-up from lColumns) and predict(data frame), on
# ratings of two factor columns (bench/data.R's ratings_frame()), on the
# same with two numeric columns (a double and an integer one, scaled) and on
# the same ratings one-hot as a dgCMatrix (one sparse column), at each thread
# count. One process of a build: every call `reps` times, the
# thread counts and calls interleaved; the predictions are checked identical
# across thread counts. Interleave builds by alternating processes (see
# bench/results/column_setup.md) and take medians.
# Usage: Rscript bench/column_setup.R LABEL [--rows=4e6] [--threads=1,15] [--reps=2]
#        (R_LIBS picks the build). Prints CSV rows: label, set, call, threads, rep, seconds, setup_threads.
source("bench/data.R")
suppressPackageStartupMessages(library(Veltrano))
args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
label <- args[[1]]
rows <- as.numeric(option("rows", "4e6"))
counts <- as.integer(strsplit(option("threads", "1,15"), ",")[[1]])
reps <- as.integer(option("reps", "2"))

frame <- ratings_frame(rows)
fix_seed(11)
frame$a <- rnorm(nrow(frame))
frame$b <- as.integer(frame$item) %% 7L
formulas <- list(factors = rating ~ user + item, numeric = rating ~ user + item + a + b, dgc = NULL)
users <- nlevels(frame$user)
dgc <- Matrix::sparseMatrix(i = rep.int(seq_len(nrow(frame)), 2L),
                            j = c(as.integer(frame$user), users + as.integer(frame$item)), x = 1,
                            dims = c(nrow(frame), users + nlevels(frame$item)))
newdata <- function(set) if (set == "dgc") dgc else frame
now <- function() as.numeric(bench::hires_time())
fit <- function(set, threads) {
  set.seed(1)
  if (set == "dgc") return(fm_train(dgc, frame$rating, factors = c(1, 8), iter = 0, threads = threads))
  fm_train(formulas[[set]], data = frame, factors = c(1, 8), iter = 0, threads = threads)
}
models <- lapply(stats::setNames(names(formulas), names(formulas)), fit, threads = 1L)
reference <- lapply(names(formulas), function(set) predict(models[[set]], newdata(set), threads = 1L))
names(reference) <- names(formulas)
# one call of each on a small frame first, so that no timed call loads code
invisible(predict(fit("factors", 1L), frame[1:1000, ], threads = 1L))

cat("label,set,call,threads,rep,seconds,setup_threads\n")
for (rep in seq_len(reps)) {
  for (threads in counts) {
    for (set in names(formulas)) {
      t0 <- now()
      model <- fit(set, threads)
      seconds <- now() - t0
      used <- if (is.null(model$threads.used)) NA else model$threads.used[["setup"]]
      cat(sprintf("%s,%s,fit,%d,%d,%.4f,%s\n", label, set, threads, rep, seconds, used))
      t0 <- now()
      prediction <- predict(models[[set]], newdata(set), threads = threads)
      seconds <- now() - t0
      stopifnot(identical(prediction, reference[[set]]))
      cat(sprintf("%s,%s,predict,%d,%d,%.4f,NA\n", label, set, threads, rep, seconds))
    }
  }
}
