# Bit-for-bit check of the installed build against a reference build, on the
# benchmark sets: bench::mark(check = identical) fails at the first fit or
# prediction that differs in any bit. The reference's shared library is loaded
# under another name, so both run in one R session.
# Usage: Rscript bench/compare.R REFERENCE_LIBRARY [--threads=N] [SET ...],
# REFERENCE_LIBRARY being a library tree that holds a Veltrano installed from
# another commit. With --threads, the current build runs on N threads
# (setting iThreads) against the reference's single thread; with --exact
# also, every phase on all N of them. With --columns, the current build takes
# the data through lColumns instead of mX: once as a column per field (codes
# for a one-hot field, values for a numeric one) and once as one sparse
# matrix, against the reference on the triplets.
source("bench/data.R")
args <- commandArgs(TRUE)
so <- file.path(args[[1]], "Veltrano", "libs", paste0("Veltrano", .Platform$dynlib.ext))
stopifnot(file.exists(so))
copy <- file.path(tempdir(), paste0("VeltranoReference", .Platform$dynlib.ext))
invisible(file.copy(so, copy, overwrite = TRUE))
invisible(loadNamespace("Rcpp"))
dll <- dyn.load(copy)
ref_train <- getNativeSymbolInfo("Veltrano_trainFM", dll)
ref_predict <- getNativeSymbolInfo("Veltrano_predictFM", dll)
# With iThreads the record also says how many threads the fit used.
without_threads_used <- function(fit) {
  fit$threads.used <- NULL
  fit
}
rest <- args[-1]
threads <- grep("^--threads=", rest, value = TRUE)
extra <- if (length(threads)) list(iThreads = as.integer(sub("^--threads=", "", threads[[1]]))) else list()
# --exact: every phase on all N threads (bExactThreads), not as many as the work is worth.
if ("--exact" %in% rest) extra$bExactThreads <- TRUE
by_columns <- "--columns" %in% rest
rest <- setdiff(rest, c(threads, "--exact", "--columns"))

# The set's data as lColumns: every case has one triplet per field in turn.
set_columns <- function(data) {
  mX <- data$mX
  n <- length(data$vY)
  width <- nrow(mX) %/% n
  fields <- lapply(seq_len(width), function(k) {
    f <- mX[seq.int(k, nrow(mX), by = width), , drop = FALSE]
    first <- min(f[, 2])
    if (all(f[, 3] == 1)) {
      list(codes = as.integer(f[, 2] - first + 1), variable = as.integer(first), levels = as.integer(max(f[, 2]) - first + 1))
    } else {
      list(values = f[, 3], variable = as.integer(first))
    }
  })
  x <- Matrix::sparseMatrix(i = mX[, 1] + 1, j = mX[, 2] + 1, x = mX[, 3], dims = c(n, max(mX[, 2]) + 1))
  list(fields = fields, sparse = list(list(p = x@p, i = x@i, x = x@x, rows = n, variable = 0L)))
}
# The settings s with the data as the columns of the given form.
as_columns <- function(s, columns) modifyList(s, list(mX = matrix(0, 0, 3), lColumns = columns))
sets <- if (length(rest)) rest else c("movielens", "synthetic_1e5", "synthetic_1e6")
models <- list(4L, c(0L, 4L), c(0L, 0L, 4L), c(1L, 8L, 4L), c(2L, 0L, 3L))

for (name in sets) {
  data <- make_set(name)
  forms <- if (by_columns) set_columns(data) else list(triplets = NULL)
  for (vK in models) {
    s <- list(iIter = 3L, dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(1, 0.5, 2), mX = data$mX, vY = data$vY)
    set.seed(7)
    fit <- .Call(Veltrano:::Veltrano_trainFM, s)
    p <- list(mX = data$mX, factors = fit$factors, weights = fit$weights, truncate = TRUE,
              min.target = fit$min.target, max.target = fit$max.target, variables = fit$variables)
    for (form in names(forms)) {
      sc <- if (is.null(forms[[form]])) s else as_columns(s, forms[[form]])
      pc <- if (is.null(forms[[form]])) p else as_columns(p, forms[[form]])
      train <- bench::mark(reference = { set.seed(7); .Call(ref_train, s) },
                           current = { set.seed(7); without_threads_used(.Call(Veltrano:::Veltrano_trainFM, c(sc, extra))) },
                           check = identical, iterations = 3, filter_gc = FALSE)
      predict <- bench::mark(reference = .Call(ref_predict, p), current = .Call(Veltrano:::Veltrano_predictFM, c(pc, extra)),
                             check = identical, iterations = 3, filter_gc = FALSE)
      cat(sprintf("%-14s %-6s %-8s %s identical; train %7.1f -> %7.1f ms, predict %7.1f -> %7.1f ms\n", name,
                  paste(vK, collapse = "-"), form, if (length(extra)) paste0(extra$iThreads, "t") else "1t",
                  1e3 * as.numeric(train$median[1]), 1e3 * as.numeric(train$median[2]),
                  1e3 * as.numeric(predict$median[1]), 1e3 * as.numeric(predict$median[2])))
    }
  }
}

# R-level fits and predictions of every input kind: the reference build's in a
# child R, the current build's here.
source("bench/compare_fits.R")
for (name in intersect(sets, c("movielens", "synthetic_1e5"))) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/compare_fits.R", name, out),
                    env = paste0("R_LIBS=", args[[1]]))
  stopifnot(status == 0)
  reference <- readRDS(out)
  unlink(out)
  current <- fits_of_set(name)
  stopifnot(identical(names(current), names(reference)))
  for (key in names(current)) {
    for (part in c("record", "clamped", "unclamped")) {
      if (!identical(current[[key]][[part]], reference[[key]][[part]]))
        stop(name, " ", key, ": the ", part, " differs from the reference")
    }
    cat(sprintf("%-14s %-24s fit and predictions identical; rmse %.17g -> %.17g\n", name, key,
                reference[[key]]$rmse, current[[key]]$rmse))
  }
}
