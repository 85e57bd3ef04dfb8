# Child R processes for what a test cannot do to its own session: a small
# address-space limit, and a user's interrupt in the middle of a long fit.

# TRUE when this R runs under valgrind or with the ASan runtime preloaded: both
# abort instead of throwing on a failed allocation, and ASan cannot start under
# an address-space limit.
instrumented_session <- function() grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD"))

can_limit_memory <- function() {
  .Platform$OS.type == "unix" && !instrumented_session() &&
    identical(suppressWarnings(system2("/bin/sh", c("-c", shQuote("ulimit -v 1000000")), stdout = FALSE,
                                       stderr = FALSE)), 0L)
}

# Runs the function f (no arguments) in a child R whose address space is limited
# to limit_kb KiB, and returns f's value.
run_limited <- function(f, limit_kb) {
  dir <- tempfile("limited")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  environment(f) <- globalenv()
  saveRDS(f, file.path(dir, "f.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf("f <- readRDS(%s)", deparse(file.path(dir, "f.rds"))),
               sprintf("saveRDS(f(), %s)", deparse(file.path(dir, "out.rds")))), script)
  r <- file.path(R.home("bin"), "R")
  command <- sprintf("ulimit -v %d && exec %s --vanilla --slave -f %s", limit_kb, shQuote(r), shQuote(script))
  run <- processx::run("/bin/sh", c("-c", command), error_on_status = FALSE, timeout = 300,
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  if (run$status != 0) stop("child R failed: ", run$stderr, call. = FALSE)
  readRDS(file.path(dir, "out.rds"))
}

# Settings of a fit whose sweeps take a noticeable time each (a tenth of a
# second or so): 10^5 cases of ten triplets over 1000 variables.
long_fit_settings <- function(iIter) {
  n <- 100000L
  row <- seq_len(10L * n) - 1
  mX <- cbind(row %/% 10, (row * 7919) %% 1000, ((row * 104729) %% 997) / 997)
  list(iIter = as.integer(iIter), dStdev = 0.1, vK = c(4L, 4L, 4L), bIntercept = TRUE, vLambda = c(1, 1, 1),
       mX = mX, vY = ((seq_len(n) * 31) %% 101) / 101)
}

# Runs child(dir, ...) in a background R and interrupts it, as Ctrl-C would,
# wait seconds after the child has created the file "started" in dir (just
# before its long call). The child returns a list whose `back` is the time it
# was back from that call; the result gains `delay`, the seconds from the
# interrupt to then. The child gives up after timeout seconds.
interrupt_child <- function(child, args, wait = 1, timeout = 120) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  p <- callr::r_bg(child, c(list(dir), args), libpath = .libPaths(), package = FALSE)
  on.exit(p$kill(), add = TRUE)
  started <- Sys.time()
  while (!file.exists(file.path(dir, "started")) && p$is_alive() &&
         difftime(Sys.time(), started, units = "secs") < timeout) Sys.sleep(0.05)
  Sys.sleep(wait)
  sent <- Sys.time()
  p$interrupt()
  p$wait(timeout * 1000)
  if (p$is_alive()) stop("the interrupted call did not end within ", timeout, " seconds", call. = FALSE)
  report <- p$get_result()
  report$delay <- as.numeric(difftime(report$back, sent, units = "secs"))
  report
}

# Starts a fit of practically endless sweeps in a child R and interrupts it
# after wait seconds. Returns the child's report: how the fit ended, the
# seconds from the interrupt to R being back, R's seed after the interrupt and
# after drawing the same initial weights without sweeps, and a small fit made
# afterwards.
interrupt_long_fit <- function(wait = 1, timeout = 120, threads = NULL) {
  child <- function(dir, settings, small) {
    # Load the package (and its imports) before the fit starts, so the
    # interrupt meets the fit and not the loading.
    routine <- Veltrano:::Veltrano_trainFM
    train <- function(s) .Call(routine, s)
    set.seed(5)
    file.create(file.path(dir, "started"))
    outcome <- tryCatch({ train(settings); "finished" }, interrupt = function(e) "interrupted")
    back <- Sys.time()
    seed_after <- .Random.seed
    set.seed(5)
    settings$iIter <- 0L
    invisible(train(settings))
    seed_after_draws <- .Random.seed
    set.seed(9)
    list(outcome = outcome, back = back, seed_after = seed_after, seed_after_draws = seed_after_draws,
         small = train(small))
  }
  settings <- long_fit_settings(1e6)
  if (!is.null(threads)) settings$iThreads <- as.integer(threads)
  interrupt_child(child, list(settings, train_settings()), wait, timeout)
}

# A shared library of a user-supplied uniform generator that always returns
# 0, built in dir; NULL when it cannot be built here.
zero_generator <- function(dir) {
  source <- file.path(dir, "zero.c")
  writeLines(c("#include <R_ext/Random.h>", "static double zero = 0.0;",
               "double *user_unif_rand(void) { return &zero; }"), source)
  r <- file.path(R.home("bin"), "R")
  status <- suppressWarnings(system2(r, c("CMD", "SHLIB", shQuote(source)), stdout = FALSE, stderr = FALSE))
  so <- file.path(dir, paste0("zero", .Platform$dynlib.ext))
  if (status == 0 && file.exists(so)) so else NULL
}

# Runs f(...) in a fresh child R and returns its value: for calls that may kill
# the R that makes them. A child that dies is an error of this call.
run_child <- function(f, ...) {
  callr::r(f, list(...), libpath = .libPaths(), package = FALSE)
}
