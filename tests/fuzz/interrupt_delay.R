# Measures how soon an interrupted call gives control back: a child R runs a
# long call and gets SIGINT, as Ctrl-C would send it.
#
#   Rscript tests/fuzz/interrupt_delay.R [repeats] [scenario ...]   (from the package root)
#
# Scenarios: sweeps (a long fit, against the time of one sweep), setup (the
# set-up of a fit of 10^7 triplets: checks, counts, index, draws, power sums),
# predict (10^7 cases with factors c(1, 32, 8)), draws (a user-supplied
# generator that only gives 0). The library is the first on .libPaths().
args <- commandArgs(trailingOnly = TRUE)
repeats <- as.integer(args[1])
if (is.na(repeats)) repeats <- 3L
scenarios <- if (length(args) > 1) args[-1] else c("sweeps", "setup", "predict", "draws")
source("tests/testthat/helper-fixtures.R")
source("tests/testthat/helper-children.R")
suppressPackageStartupMessages(library(Veltrano))

# The child builds its (large) settings itself, then calls the routine.
child <- function(dir, scenario, helpers, so) {
  sys.source(helpers, envir = environment())
  big_triplets <- function(cases, per_case, variables) {
    row <- seq_len(cases * per_case) - 1
    cbind(row %/% per_case, (row * 7919) %% variables, ((row * 104729) %% 997) / 997)
  }
  routine <- if (scenario == "predict") Veltrano:::Veltrano_predictFM else Veltrano:::Veltrano_trainFM
  settings <- switch(scenario,
    setup = list(iIter = 1000L, dStdev = 0.1, vK = c(1L, 32L, 8L), bIntercept = TRUE, vLambda = c(1, 1, 1),
                 mX = big_triplets(1e6, 10, 1e5), vY = rep(1, 1e6)),
    predict = list(mX = big_triplets(1e7, 1, 1000), factors = c(1L, 32L, 8L),
                   weights = rep(0.01, 1 + 1000 * 41), truncate = FALSE, min.target = 0, max.target = 1,
                   variables = 1000),
    draws = {
      dyn.load(so)
      RNGkind("user-supplied")
      train_settings()
    })
  file.create(file.path(dir, "started"))
  outcome <- tryCatch({ .Call(routine, settings); "finished" }, interrupt = function(e) "interrupted")
  list(outcome = outcome, back = Sys.time())
}

so <- NULL
if ("draws" %in% scenarios) {
  dir <- tempfile("zero")
  dir.create(dir)
  so <- zero_generator(dir)
}
for (scenario in scenarios) {
  if (scenario == "sweeps") {
    elapsed <- function(iIter) system.time(native_train(long_fit_settings(iIter)))[["elapsed"]]
    sweep <- (elapsed(10) - elapsed(0)) / 10
    delays <- vapply(seq_len(repeats), function(i) interrupt_long_fit(wait = runif(1, 0.5, 2))$delay, 0)
    cat(sprintf("sweeps: one sweep %.3f s; delays %s s (largest %.2f sweeps)\n", sweep,
                paste(sprintf("%.3f", delays), collapse = ", "), max(delays) / sweep))
    next
  }
  delays <- vapply(seq_len(repeats), function(i) {
    r <- tryCatch(interrupt_child(child, list(scenario, normalizePath("tests/testthat/helper-fixtures.R"), so),
                                  wait = runif(1, 0.5, 2), timeout = 90),
                  error = function(e) list(outcome = "no return within 90 s", delay = Inf))
    if (r$outcome != "interrupted") cat(sprintf("  %s: %s\n", scenario, r$outcome))
    r$delay
  }, 0)
  cat(sprintf("%s: delays %s s\n", scenario, paste(sprintf("%.3f", delays), collapse = ", ")))
}
