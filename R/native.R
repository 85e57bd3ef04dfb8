# The only calls of the native routines. Each builds its settings list by
# name, with the types the routines read, and hides the native case count:
# callers give triplets and a number of rows, and get one result per row.
#
# The native routines count 1 + the largest case number with a triplet as the
# cases, so rows without triplets at the end would drop out. In training, the
# last row with triplets is then moved behind them (its triplets renumbered,
# its target moved with it): every row stays a case, and the triplets keep
# their order, by variable and then by case; the intercept's mean of the
# residuals is then summed in that order. In prediction, the rows past the
# native result get what the model gives a row without triplets.

# `last` is the last case with triplets, when the caller knows it; with
# `fit_stats` the record also holds the training scores and the fitted
# values (in row order); `case_weights`: one per row, or NULL; `extra`:
# further optional native settings by name (loss, validation data, patience,
# callback, starting weights), appended to the seven every call has.
call_train <- function(triplets, rows, y, factors, lambda, iter, init_sd, intercept,
                       fit_stats = FALSE, last = max(triplets[, 1]), extra = list(), threads = 1L,
                       case_weights = NULL) {
  order <- NULL
  if (last < rows - 1) {
    triplets[triplets[, 1] == last, 1] <- rows - 1
    order <- c(seq_len(last), seq.int(last + 2, rows), last + 1)
    y <- y[order]
    if (!is.null(case_weights)) case_weights <- case_weights[order]
  }
  settings <- list(iIter = as.integer(iter), dStdev = as.double(init_sd),
                   vK = as.integer(factors), bIntercept = intercept,
                   vLambda = as.double(lambda), mX = triplets, vY = as.double(y))
  settings$iThreads <- as.integer(threads)
  if (fit_stats) settings$bFitStats <- TRUE
  settings <- c(settings, extra)
  if (!is.null(case_weights)) settings$vCaseWeights <- as.double(case_weights)
  record <- with_memory_note(.Call(Veltrano_trainFM, settings), function() {
    variables <- if (nrow(triplets)) max(triplets[, 2]) + 1 else 0
    paste0("out of memory in the fit of ", count_text(rows, "case"), ", ", count_text(nrow(triplets), "entry", "entries"),
           " and ", count_text(variables, "variable"), ", whose main storage is ",
           storage_text(c("power sums" = 8 * rows * sum(factors[seq_len(min(3, length(factors)))] *
                                                      seq_len(min(3, length(factors)))),
                          "weights" = 8 * (1 + variables * sum(as.numeric(factors))),
                          "index of the entries" = 8 * (variables + 1) + 12 * nrow(triplets))))
  })
  # The fitted values come in the order of the cases as moved: back to the rows'.
  if (!is.null(order) && !is.null(record$fitted)) record$fitted[order] <- record$fitted
  record
}

call_predict <- function(model, triplets, rows, truncate, threads = 1L) {
  if (rows == 0) return(numeric(0))
  native <- function(mX) {
    with_memory_note(.Call(Veltrano_predictFM, list(mX = mX, factors = model$factors, weights = model$weights,
                                                    truncate = truncate, min.target = model$min.target,
                                                    max.target = model$max.target, variables = model$variables,
                                                    iThreads = as.integer(threads))),
                     function() {
      widest <- max(c(0, which(model$factors[seq_len(min(3, length(model$factors)))] > 0)))
      paste0("out of memory in the prediction of ", count_text(rows, "case"), " with ",
             count_text(nrow(mX), "entry", "entries"), ", whose main storage is ",
             storage_text(c("sums of the cases" = 8 * rows * widest,
                            "index of the entries" = 8 * (model$variables + 1) + 12 * nrow(mX))))
    })
  }
  prediction <- native(triplets)
  if (length(prediction) < rows) {
    empty <- native(matrix(numeric(0), 0, 3))
    prediction <- c(prediction, rep.int(empty, rows - length(prediction)))
  }
  prediction
}

# Runs a native call; an allocation failure in it ("std::bad_alloc", its
# message and class as the routine raises them) is raised again with a
# sentence from note() saying what was being allocated and how large.
with_memory_note <- function(call, note) {
  tryCatch(call, "std::bad_alloc" = function(e) {
    stop(structure(class = class(e), list(message = paste0(conditionMessage(e), ": ", note(), "."),
                                          call = NULL)))
  })
}

# Named sizes in bytes as "power sums 14.4 GB, weights 24 B", largest first.
storage_text <- function(bytes) {
  bytes <- sort(bytes, decreasing = TRUE)
  units <- c("B", "kB", "MB", "GB", "TB", "PB")
  shown <- vapply(bytes, function(b) {
    power <- max(0, min(length(units) - 1, floor(log(max(b, 1), 1000))))
    paste(format(signif(b / 1000^power, 3)), units[power + 1])
  }, "")
  paste(names(bytes), shown, collapse = ", ")
}

count_text <- function(n, one, many = paste0(one, "s")) {
  paste(format(n, big.mark = ","), if (n == 1) one else many)
}

# The default number of threads: the option Veltrano.threads when set, else
# the cores available to this process (available_cores()), at most
# OMP_THREAD_LIMIT, and at most 2 in tests run on CRAN (testthat without
# NOT_CRAN = "true"). The fit and the prediction use fewer when their work is
# too short to pay for more; results do not depend on it.
default_threads <- function() {
  option <- getOption("Veltrano.threads")
  if (!is.null(option)) return(option)
  threads <- available_cores()
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) threads <- min(threads, limit)
  if (identical(Sys.getenv("TESTTHAT"), "true") && !identical(Sys.getenv("NOT_CRAN"), "true"))
    threads <- min(threads, 2L)
  as.integer(threads)
}

# The cores this process may use, as parallelly::availableCores() finds them:
# its CPU affinity, cgroup CPU sets and quotas, options(mc.cores),
# _R_CHECK_LIMIT_CORES_ under R CMD check (2), and the allocations of job
# schedulers (Slurm, PBS, SGE, LSF); at least 1.
available_cores <- function() {
  max(1L, as.integer(parallelly::availableCores()))
}
