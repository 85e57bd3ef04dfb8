# The only calls of the native routines, and the only place their settings
# lists are built: every name, and the type each routine reads, is written
# here. Callers give triplets, or columns (lColumns, frame_columns()), and
# their number of rows (`iCases`), so every row is a case, also rows without
# entries at the end.

# The triplet matrix of no rows that stands in for mX when columns give the data.
no_triplets <- matrix(0, 0, 3)

# The fit of `data` (triplets or columns, rows, coded targets `y`, case `weights` or
# NULL) with the `settings` of fit_settings(). The record holds the training
# scores and the fitted values (bFitStats). Optional: `valid`, validation
# data of the same form (a trace of every sweep); `patience` (early
# stopping); `start`, starting weights; `callback(sweep, train, valid)`,
# called after every sweep; `threads`; `lambda_factor`, the factor of the
# penalty form's lambda (penalty_factor()); `keep`, increasing sweep numbers
# after which the record keeps a copy of the weights (kept.sweeps,
# kept.weights).
native_train <- function(data, settings, valid = NULL, patience = NULL, start = NULL, callback = NULL,
                         threads = 1L, lambda_factor = 1, keep = NULL) {
  factors <- settings$factors
  lambda <- lambda_per_order(settings$lambda, 3)
  if (lambda_factor != 1) lambda <- lambda * lambda_factor
  native <- list(iIter = as.integer(settings$iter), dStdev = as.double(settings$init_sd),
                 vK = as.integer(factors), bIntercept = settings$intercept,
                 vLambda = as.double(lambda), mX = if (is.null(data$columns)) data$triplets else no_triplets,
                 vY = as.double(data$y), iThreads = as.integer(threads), bFitStats = TRUE)
  if (!is.null(valid)) {
    native$mValidX <- valid$triplets
    native$vValidY <- as.double(valid$y)
  }
  if (!is.null(patience)) native$iPatience <- as.integer(patience)
  if (!is.null(callback)) native$fCallback <- callback
  if (!is.null(start)) native$vStartWeights <- start
  family <- as_family(settings$family)
  native$sLoss <- family$loss
  # (scaled by a power of two: the same fit, without overflow; see scaled_weights())
  if (!is.null(data$weights)) native$vCaseWeights <- as.double(scaled_weights(data$weights))
  if (!is.null(valid$weights)) native$vValidCaseWeights <- as.double(scaled_weights(valid$weights))
  native$iCases <- as.integer(data$rows)
  if (!identical(settings$penalty, "entry")) native$sPenalty <- settings$penalty
  native$sMajoriser <- family$majoriser
  if (!is.null(keep)) native$vKeepSweeps <- as.integer(keep)
  if (!is.null(data$columns)) native$lColumns <- data$columns
  entries <- if (is.null(data$columns)) nrow(data$triplets) else data$entries
  variables <- data$variables
  with_memory_note(.Call(Veltrano_trainFM, native), function() {
    rows <- data$rows
    orders <- seq_len(min(3, length(factors)))
    paste0("out of memory in the fit of ", count_text(rows, "case"), ", ", count_text(entries, "entry", "entries"),
           " and ", count_text(variables, "variable"), ", whose main storage is ",
           storage_text(c("power sums" = 8 * rows * sum(factors[orders] * orders),
                          "weights" = 8 * (1 + variables * sum(as.numeric(factors))),
                          "index of the entries" = 8 * (variables + 1) + 12 * entries)))
  })
}

# The model's linear predictors (gaussian: clamped to the training targets'
# range with `truncate`) of `rows` rows given as triplets, or as `columns`
# (frame_columns(), with `entries` entries) when they are given.
native_predict <- function(model, triplets, rows, truncate, threads = 1L, columns = NULL, entries = NULL) {
  if (rows == 0) return(numeric(0))
  native <- list(mX = if (is.null(columns)) triplets else no_triplets, factors = model$factors,
                 weights = model$weights, truncate = truncate, min.target = model$min.target,
                 max.target = model$max.target, variables = model$variables,
                 iThreads = as.integer(threads), iCases = as.integer(rows))
  if (!is.null(columns)) native$lColumns <- columns
  if (is.null(columns)) entries <- nrow(triplets)
  with_memory_note(.Call(Veltrano_predictFM, native), function() {
    widest <- max(c(0, which(model$factors[seq_len(min(3, length(model$factors)))] > 0)))
    paste0("out of memory in the prediction of ", count_text(rows, "case"), " with ",
           count_text(entries, "entry", "entries"), ", whose main storage is ",
           storage_text(c("sums of the cases" = 8 * rows * widest,
                          "index of the entries" = 8 * (model$variables + 1) + 12 * entries)))
  })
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
  paste(format(n, big.mark = ",", scientific = FALSE), if (n == 1) one else many)
}
