# The only calls of the native routines. Each builds its settings list by
# name, with the types the routines read.

call_train <- function(triplets, y, factors, lambda, iter, init_sd, intercept, threads = 1L) {
  settings <- list(iIter = as.integer(iter), dStdev = as.double(init_sd),
                   vK = as.integer(factors), bIntercept = intercept,
                   vLambda = as.double(lambda), mX = triplets, vY = as.double(y),
                   iThreads = as.integer(threads))
  .Call(Veltrano_trainFM, settings)
}

call_predict <- function(model, triplets, truncate, threads = 1L) {
  settings <- list(mX = triplets, factors = model$factors, weights = model$weights,
                   truncate = truncate, min.target = model$min.target,
                   max.target = model$max.target, variables = model$variables,
                   iThreads = as.integer(threads))
  .Call(Veltrano_predictFM, settings)
}

# The default number of threads: the option Veltrano.threads when set, else
# half the cores (at least 1), at most OMP_THREAD_LIMIT, and at most 2 under
# R CMD check (_R_CHECK_LIMIT_CORES_) and in tests run on CRAN (testthat
# without NOT_CRAN = "true"). Results do not depend on it.
default_threads <- function() {
  option <- getOption("Veltrano.threads")
  if (!is.null(option)) return(option)
  cores <- parallel::detectCores(logical = TRUE)
  threads <- if (is.na(cores)) 1L else max(1L, as.integer(cores %/% 2))
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) threads <- min(threads, limit)
  checking <- !Sys.getenv("_R_CHECK_LIMIT_CORES_", "") %in% c("", "false", "FALSE") ||
    (identical(Sys.getenv("TESTTHAT"), "true") && !identical(Sys.getenv("NOT_CRAN"), "true"))
  if (checking) threads <- min(threads, 2L)
  threads
}
