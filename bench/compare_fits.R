# R-level fits and predictions of one benchmark set in every input kind:
# formulas (factor, character and integer id columns), base and Matrix dense
# matrices (on the first rows, which fit in memory densely), each sparse Matrix
# class and slam. bench/compare.R runs this under the reference build (in a
# child R) and under the current one, and compares the results with identical().
# Usage: Rscript bench/compare_fits.R SET OUT.rds
source("bench/data.R")

# The set's cases as a data frame: every case has the same number of
# triplets, one per field in turn; a field whose values are all 1 is a
# category (its variable numbers), any other a numeric column.
set_frame <- function(data) {
  mX <- data$mX
  width <- nrow(mX) %/% length(data$vY)
  fields <- lapply(seq_len(width), function(k) mX[seq.int(k, nrow(mX), by = width), , drop = FALSE])
  columns <- lapply(fields, function(f) if (all(f[, 3] == 1)) as.integer(f[, 2]) else f[, 3])
  names(columns) <- paste0("f", seq_len(width))
  frame <- as.data.frame(columns)
  frame$y <- data$vY
  frame
}

set_dgc <- function(data) {
  mX <- data$mX
  Matrix::sparseMatrix(i = mX[, 1] + 1, j = mX[, 2] + 1, x = mX[, 3],
                       dims = c(length(data$vY), max(mX[, 2]) + 1),
                       dimnames = list(NULL, paste0("v", seq_len(max(mX[, 2]) + 1))))
}

fits_of_set <- function(name, dense_rows = 3000) {
  suppressPackageStartupMessages(library(Veltrano))
  data <- make_set(name)
  frame <- set_frame(data)
  categories <- names(frame)[vapply(frame, is.integer, TRUE)]
  as_factors <- frame
  as_characters <- frame
  for (k in categories) {
    as_factors[[k]] <- factor(frame[[k]])
    as_characters[[k]] <- paste0("L", frame[[k]])
  }
  dgc <- set_dgc(data)
  y <- data$vY
  small <- seq_len(dense_rows)
  one_hot <- all(dgc@x == 1)
  kinds <- list(
    formula_factor = list(y ~ ., as_factors),
    formula_character = list(y ~ ., as_characters),
    formula_ids = list(y ~ ., frame, TRUE),
    dgCMatrix = list(dgc, y),
    dgTMatrix = list(methods::as(dgc, "TsparseMatrix"), y),
    dgRMatrix = list(methods::as(dgc, "RsparseMatrix"), y),
    slam = list(slam::as.simple_triplet_matrix(as.matrix(dgc[small, ])), y[small]),
    slam_full = list(structure(list(i = data$mX[, 1] + 1, j = data$mX[, 2] + 1, v = data$mX[, 3],
                                    nrow = length(y), ncol = ncol(dgc), dimnames = dimnames(dgc)),
                               class = "simple_triplet_matrix"), y),
    matrix = list(as.matrix(dgc[small, ]), y[small]),
    dgeMatrix = list(Matrix::Matrix(as.matrix(dgc[small, ]), sparse = FALSE), y[small])
  )
  if (one_hot) {
    kinds$lgCMatrix <- list(dgc != 0, y)
    kinds$ngCMatrix <- list(methods::as(dgc != 0, "nMatrix"), y)
  }
  models <- list(c(1L, 8L, 4L), c(2L, 0L, 3L))
  # Builds that scale numeric columns are compared on data as given for sets
  # with numeric columns; one-hot sets are fitted with the defaults, which
  # must leave them as they are.
  unscaled <- if (!one_hot && "scale" %in% names(formals(getS3method("fm_train", "formula")))) list(scale = FALSE)
  out <- list()
  for (kind in names(kinds)) {
    args <- kinds[[kind]]
    for (factors in models) {
      set.seed(7)
      fit <- if (startsWith(kind, "formula")) {
        do.call(fm_train, c(list(args[[1]], data = args[[2]], factors = factors, lambda = c(1, 0.5, 2), iter = 3,
                                 ids = length(args) > 2), unscaled))
      } else {
        do.call(fm_train, c(list(args[[1]], args[[2]], factors = factors, lambda = c(1, 0.5, 2), iter = 3),
                            unscaled))
      }
      newdata <- args[[if (startsWith(kind, "formula")) 2 else 1]]
      out[[paste(kind, paste(factors, collapse = "-"))]] <- list(
        record = fit[1:6], rmse = fit$rmse,
        clamped = predict(fit, newdata), unclamped = predict(fit, newdata, truncate = FALSE))
    }
  }
  out
}

if (sys.nframe() == 0) {
  args <- commandArgs(TRUE)
  saveRDS(fits_of_set(args[[1]]), args[[2]])
}
