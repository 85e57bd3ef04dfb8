# Inputs to the triplet matrix the native routines read: rows (case, variable,
# value) numbered from 0, one double matrix built once per call.
#
# What this file guarantees: each variable's triplets come in increasing case
# order, at most one per (case, variable), and none with the value 0. The
# order across variables is free: the core groups the rows by variable with a
# stable counting sort and then walks the data one variable at a time, so each
# of its sums runs over a variable's cases in case order, whatever the row
# order of the matrix. Matrices are read by variable, then case; data frames
# column by column, each column's triplets in case order. Equal data thus give
# bit-identical fits and predictions in every container.

# Any accepted data matrix as one the triplets are read from directly: a base
# numeric or logical matrix as it is, a dgCMatrix without stored zeros. Other
# Matrix classes and slam matrices are converted to a general double
# CsparseMatrix: converting a triplet form sums its duplicated entries (Matrix's
# meaning of them), and drop0() removes stored zeros, so a dense matrix and its
# sparse twins give the same entries.
data_matrix <- function(x, name) {
  if (is.matrix(x)) {
    check_base_matrix(x, name)
    return(x)
  }
  if (inherits(x, "simple_triplet_matrix")) {
    x <- triplet_list_as_sparse(x, name)
  } else if (!methods::is(x, "Matrix")) {
    stop_arg("`", name, "` must be a numeric matrix, a Matrix sparse matrix or a ",
             "slam simple_triplet_matrix, not ", show_value(x), ".")
  }
  if (!methods::is(x, "dgCMatrix")) {
    x <- methods::as(x, "CsparseMatrix")
    x <- methods::as(x, "generalMatrix")
    x <- methods::as(x, "dMatrix")
  }
  if (any(x@x == 0, na.rm = TRUE)) x <- Matrix::drop0(x)
  x
}

# A slam simple_triplet_matrix is a list with i, j, v (1-based) and the
# dimensions; sparseMatrix() sums duplicated (i, j) pairs.
triplet_list_as_sparse <- function(x, name) {
  if (!is.numeric(x$v) && !is.logical(x$v))
    stop_arg("`", name, "` must hold numbers, not values of type ", typeof(x$v), ".")
  Matrix::sparseMatrix(i = x$i, j = x$j, x = as.double(x$v), dims = c(x$nrow, x$ncol),
                       dimnames = x$dimnames)
}

# The triplets of a data_matrix(), by variable and then case, in one pass.
# `finite`: training data, whose values must all be finite. Returns the
# triplet matrix, the number of rows, 1 + the largest variable number with an
# entry (0 without entries), the last case with an entry (-1 without) and the
# rows (1-based) that hold a missing value.
matrix_triplets <- function(x, name, finite = FALSE) {
  rows <- nrow(x)
  if (is.matrix(x)) {
    at <- which(x != 0 | is.na(x))
    values <- as.double(x[at])
    at <- at - 1L
    case <- at %% rows
    variable <- at %/% rows
    rm(at)
  } else {
    values <- x@x
    case <- x@i
    variable <- rep.int(seq_len(ncol(x)) - 1L, diff(x@p))
  }
  if (finite) {
    check_finite_entries(values, function(k) {
      names <- colnames(x)
      list(row = case[k] + 1, column = if (is.null(names)) variable[k] + 1 else show_value(names[variable[k] + 1]))
    }, name)
  }
  missing <- if (!finite && anyNA(values)) unique(case[is.na(values)]) + 1 else integer(0)
  count <- length(values)
  list(triplets = cbind(case, variable, values, deparse.level = 0), rows = rows,
       variables = if (count) variable[count] + 1 else 0, last = if (count) max(case) else -1,
       missing = missing)
}

# Predictors of a formula: how each column of the model frame becomes
# variables. A numeric column is one variable holding its values; a category
# column (factor, character, logical, or a column named by `ids`) is one 0/1
# variable per level. Character levels are sorted bytewise, so the variable
# numbering, and with it the fit, does not depend on the locale.
frame_encoding <- function(frame, ids) {
  labels <- names(frame)
  if (is.character(ids)) {
    unknown <- setdiff(ids, labels)
    if (length(unknown))
      stop_arg("`ids` names ", show_value(unknown[1]), ", which is not a predictor of the formula.")
  }
  lapply(labels, function(label) {
    column <- frame[[label]]
    as_category <- if (isTRUE(ids)) is.integer(column) else label %in% ids
    if (is.matrix(column) || !is.atomic(column))
      stop_arg("predictor `", label, "` must be a plain column, not a matrix or list.")
    levels <- if (is.factor(column)) {
      levels(column)
    } else if (is.character(column)) {
      sort(present(unique(column)), method = "radix")
    } else if (is.logical(column)) {
      c("FALSE", "TRUE")
    } else if (as_category) {
      category_labels(sort(present(unique(column))))
    } else if (!is.numeric(column)) {
      stop_arg("predictor `", label, "` must be numeric, a factor, character or logical, not ",
               column_type(column), ".")
    }
    list(label = label, levels = levels)
  })
}

present <- function(x) x[!is.na(x)]

# `count` whole numbers from `from` on, as a compact sequence that takes no
# memory.
span <- function(from, count) if (count > 0) from:(from + count - 1) else integer(0)

# The labels by which categories are matched. Numbers are written the same
# way whether they are stored as integers or doubles (100000L and 1e5 are both
# "100000"), so new data match the training levels whatever their storage.
category_labels <- function(column) {
  if (is.factor(column) || !is.numeric(column)) return(as.character(column))
  labels <- sprintf("%.15g", as.double(column))
  labels[is.na(column)] <- NA
  labels
}

encoding_width <- function(encoding) {
  vapply(encoding, function(e) if (is.null(e$levels)) 1L else length(e$levels), 1L)
}

encoding_names <- function(encoding) {
  unlist(lapply(encoding, function(e) paste0(e$label, e$levels)))
}

# The model frame's predictors as triplets, column by column: a numeric
# column is one variable holding its non-zero values, a category column one
# variable per level with the value 1 (never a dense model matrix). Labels
# never seen in training, and variables at or above `limit` (a model's number
# of variables, which never had an entry in training), get no entry; nor does
# a missing value, whose rows are returned in `missing` (1-based). With
# `finite`, numeric values must be finite. Returns what matrix_triplets() does.
frame_triplets <- function(frame, encoding, limit = Inf, finite = FALSE) {
  rows <- nrow(frame)
  offsets <- cumsum(c(0L, encoding_width(encoding)))
  missing <- NULL
  parts <- vector("list", length(encoding))
  for (k in seq_along(encoding)) {
    column <- frame[[encoding[[k]]$label]]
    levels <- encoding[[k]]$levels
    if (anyNA(column)) missing <- if (is.null(missing)) is.na(column) else missing | is.na(column)
    if (is.null(levels)) {
      if (offsets[k] >= limit) next
      values <- as.double(column)
      if (finite) {
        check_finite_entries(values, function(i) {
          list(row = i, column = show_value(encoding[[k]]$label))
        }, "data")
      }
      keep <- values != 0 & !is.na(values)
      if (all(keep)) {
        parts[[k]] <- list(case = span(0L, rows), variable = offsets[k], value = values)
      } else {
        case <- which(keep)
        parts[[k]] <- list(case = case - 1L, variable = offsets[k], value = values[case])
      }
    } else {
      variable <- category_variables(column, levels, offsets[k], limit)
      if (!anyNA(variable)) {
        parts[[k]] <- list(case = span(0L, rows), variable = variable, value = 1)
      } else {
        case <- which(!is.na(variable))
        parts[[k]] <- list(case = case - 1L, variable = variable[case], value = 1)
      }
      rm(variable)
    }
  }
  sizes <- vapply(parts, function(p) length(p$case), 0)
  triplets <- matrix(1, sum(sizes), 3)
  end <- 0
  variables <- 0
  last <- -1
  for (k in which(sizes > 0)) {
    p <- parts[[k]]
    at <- span(end + 1, sizes[k])
    triplets[at, 1L] <- p$case
    triplets[at, 2L] <- p$variable
    if (!identical(p$value, 1)) triplets[at, 3L] <- p$value
    variables <- max(variables, max(p$variable) + 1)
    last <- max(last, p$case[sizes[k]])
    end <- end + sizes[k]
    parts[k] <- list(NULL)
  }
  list(triplets = triplets, rows = rows, variables = variables, last = last,
       missing = if (is.null(missing)) integer(0) else which(missing))
}

# A category column's variable numbers: `offset` plus its level's position
# (from 0) among `levels`; NA for a label that is not one of them, a variable
# at or above `limit`, or a missing value. Each distinct value is matched
# once, and the numbers are looked up through the small table of them, so a
# factor costs one new vector.
category_variables <- function(column, levels, offset, limit) {
  table <- function(position) {
    variable <- offset - 1L + position
    variable[variable >= limit] <- NA
    variable
  }
  if (is.factor(column)) {
    position <- if (identical(levels(column), levels)) seq_along(levels) else match(levels(column), levels)
    return(table(position)[column])
  }
  if (is.character(column)) return(table(seq_along(levels))[match(column, levels)])
  distinct <- unique(column)
  table(match(category_labels(distinct), levels))[match(column, distinct)]
}

# The predictor columns of a model frame built on `data` with na.pass, so that
# every row of `data` stays a row.
predictor_frame <- function(terms, data) {
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass)
  response <- attr(terms, "response")
  if (response > 0) frame[-response] else frame
}
