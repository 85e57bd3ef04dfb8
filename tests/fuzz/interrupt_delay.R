# Measures how soon an interrupted call gives control back: a child R runs a
# long call and gets SIGINT, as Ctrl-C would send it.
#
#   Rscript tests/fuzz/interrupt_delay.R [repeats] [scenario ...] [--threads=1,4] [--limit=SECONDS]
#   (from the package root)
#
# Scenarios: sweeps (a long fit of sweeps of a tenth of a second or so), sweep
# (sweeps of several seconds each: 10^7 triplets, factors c(1, 16)), setup (the
# set-up of a fit of 10^7 triplets: checks, counts, index, draws, power sums),
# validation (the per-sweep scores of 2 x 10^6 logistic validation cases with
# factors c(1, 32, 16)), predict (10^7 cases with factors c(1, 512, 128):
# about 3 s on 15 threads, 30 s on one), columns and columns_predict (a set-up
# and a prediction as setup and predict, of data given as lColumns: two factor
# columns and a numeric one, 4 x 10^6 and 10^7 cases), draws (a user-supplied
# generator that only gives 0). Each runs at every thread count of --threads
# (default 1). With --limit, the script ends with status 1 when a call took
# longer than that to come back, or did not come back interrupted. The library
# is the first on .libPaths().
args <- commandArgs(trailingOnly = TRUE)
flag <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
threads <- as.integer(strsplit(flag("threads", "1"), ",")[[1]])
limit <- as.numeric(flag("limit", "Inf"))
args <- args[!grepl("^--", args)]
repeats <- as.integer(args[1])
if (is.na(repeats)) repeats <- 3L
scenarios <- if (length(args) > 1) args[-1] else
  c("sweeps", "sweep", "setup", "validation", "predict", "columns", "columns_predict", "draws")
source("tests/testthat/helper-fixtures.R")
source("tests/testthat/helper-children.R")
suppressPackageStartupMessages(library(Veltrano))

# The child builds its (large) settings itself, then calls the routine.
child <- function(dir, scenario, threads, helpers, so) {
  sys.source(helpers, envir = environment())
  big_triplets <- function(cases, per_case, variables) {
    row <- seq_len(cases * per_case) - 1
    cbind(row %/% per_case, (row * 7919) %% variables, ((row * 104729) %% 997) / 997)
  }
  big_columns <- function(cases) {
    row <- seq_len(cases) - 1
    list(list(codes = as.integer((row * 7919) %% 1e5 + 1), variable = 0L, levels = 100000L),
         list(codes = as.integer((row * 104729) %% 997 + 1), variable = 100000L, levels = 997L),
         list(values = ((row * 31) %% 101) / 101, variable = 100997L))
  }
  no_rows <- matrix(0, 0, 3)
  routine <- if (scenario %in% c("predict", "columns_predict")) Veltrano:::Veltrano_predictFM else Veltrano:::Veltrano_trainFM
  settings <- switch(scenario,
    sweep = list(iIter = 1000L, dStdev = 0.1, vK = c(1L, 16L), bIntercept = TRUE, vLambda = c(1, 1, 1),
                 mX = big_triplets(1e6, 10, 1e5), vY = rep(1, 1e6)),
    setup = list(iIter = 1000L, dStdev = 0.1, vK = c(1L, 32L, 8L), bIntercept = TRUE, vLambda = c(1, 1, 1),
                 mX = big_triplets(1e6, 10, 1e5), vY = rep(1, 1e6)),
    validation = list(iIter = 1000L, dStdev = 0.1, vK = c(1L, 32L, 16L), bIntercept = TRUE, vLambda = c(1, 1, 1),
                      mX = big_triplets(1000, 2, 1000), vY = rep(c(0, 1), 500), sLoss = "logistic",
                      mValidX = big_triplets(2e6, 2, 1000), vValidY = rep(c(0, 1), 1e6)),
    predict = list(mX = big_triplets(1e7, 1, 1000), factors = c(1L, 512L, 128L),
                   weights = rep(0.01, 1 + 1000 * 641), truncate = FALSE, min.target = 0, max.target = 1,
                   variables = 1000),
    columns = list(iIter = 1000L, dStdev = 0.1, vK = c(1L, 16L), bIntercept = TRUE, vLambda = c(1, 1, 1),
                   mX = no_rows, vY = rep(1, 4e6), lColumns = big_columns(4e6)),
    columns_predict = list(mX = no_rows, factors = c(1L, 512L, 128L), weights = rep(0.01, 1 + 100998 * 641),
                           truncate = FALSE, min.target = 0, max.target = 1, variables = 100998,
                           lColumns = big_columns(1e7)),
    draws = {
      dyn.load(so)
      RNGkind("user-supplied")
      train_settings()
    })
  settings$iThreads <- threads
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
slow <- FALSE
for (scenario in scenarios) {
  for (t in threads) {
    if (scenario == "sweeps") {
      elapsed <- function(iIter) {
        s <- long_fit_settings(iIter)
        s$iThreads <- t
        system.time(native_train(s))[["elapsed"]]
      }
      sweep <- (elapsed(10) - elapsed(0)) / 10
      runs <- lapply(seq_len(repeats), function(i) interrupt_long_fit(wait = runif(1, 0.5, 2), threads = t))
      delays <- vapply(runs, function(r) r$delay, 0)
      if (!all(vapply(runs, function(r) identical(r$outcome, "interrupted"), TRUE))) delays[] <- Inf
      cat(sprintf("sweeps, %d thread%s: one sweep %.3f s; delays %s s\n", t, if (t == 1) "" else "s", sweep,
                  paste(sprintf("%.3f", delays), collapse = ", ")))
    } else {
      delays <- vapply(seq_len(repeats), function(i) {
        r <- tryCatch(interrupt_child(child, list(scenario, t, normalizePath("tests/testthat/helper-fixtures.R"), so),
                                      wait = runif(1, 0.3, 1.5), timeout = 90),
                      error = function(e) list(outcome = "no return within 90 s", delay = Inf))
        if (r$outcome != "interrupted") {
          cat(sprintf("  %s: %s\n", scenario, r$outcome))
          return(Inf)
        }
        r$delay
      }, 0)
      cat(sprintf("%s, %d thread%s: delays %s s\n", scenario, t, if (t == 1) "" else "s",
                  paste(sprintf("%.3f", delays), collapse = ", ")))
    }
    if (any(delays > limit)) slow <- TRUE
  }
}
if (slow) {
  cat(sprintf("an interrupted call took longer than %g s to come back\n", limit))
  quit(status = 1)
}
