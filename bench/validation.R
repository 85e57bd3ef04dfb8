# Validation scores per sweep: a fit of 1,000 training cases with 10^6
# validation cases (2 entries each over 1,000 variables, factors c(1, 64, 32)),
# whose sweeps are nearly all scoring, at each thread count and loss. One
# sweep is ((fit with iIter = 10) - (fit with iIter = 0)) / 10, same seed;
# every trace is checked identical() to the one-thread trace. Writes
# bench/results/validation.csv.
# Usage: Rscript bench/validation.R [--threads=1,4,8]
args <- commandArgs(TRUE)
hit <- grep("^--threads=", args, value = TRUE)
counts <- as.integer(strsplit(if (length(hit)) sub("^--threads=", "", hit) else "1,4,8", ",")[[1]])
invisible(loadNamespace("Veltrano"))
big <- function(cases, per, variables) {
  row <- seq_len(cases * per) - 1
  cbind(row %/% per, (row * 7919) %% variables, ((row * 104729) %% 997) / 997)
}
train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) NA)
rows <- list()
for (loss in c("squared", "logistic")) {
  s <- list(iIter = 0L, dStdev = 0.1, vK = c(1L, 64L, 32L), bIntercept = TRUE, vLambda = c(1, 1, 1),
            mX = big(1000, 2, 1000), vY = rep(c(0, 1), 500), sLoss = loss,
            mValidX = big(1e6, 2, 1000), vValidY = rep(c(0, 1), 5e5))
  reference <- NULL
  for (t in counts) {
    s$iThreads <- t
    run <- function(iter) {
      s$iIter <- iter
      set.seed(1)
      time <- system.time(fit <- train(s))[["elapsed"]]
      list(time = time, fit = fit)
    }
    start <- run(0L)
    ten <- run(10L)
    if (is.null(reference)) reference <- ten$fit$trace
    stopifnot(identical(ten$fit$trace, reference))
    rows[[length(rows) + 1]] <- data.frame(commit = commit, r_version = as.character(getRversion()), loss = loss,
                                           validation_cases = 1e6, threads = t,
                                           sweep_s = (ten$time - start$time) / 10)
    cat(sprintf("%s, %d thread%s: %.3f s a sweep\n", loss, t, if (t == 1) "" else "s", (ten$time - start$time) / 10))
  }
}
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(do.call(rbind, rows), "bench/results/validation.csv", row.names = FALSE)
