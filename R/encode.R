# Inputs to the triplets the native routines read: rows (case, variable,
# value) numbered from 0. Every kind of input goes through one general double
# CsparseMatrix, so every kind yields its triplets in one canonical order: by
# variable, then by case. Within a variable that order fixes the rounding of
# the fit, so equal data give bit-identical fits whatever their container.

# Any accepted data matrix as a general double CsparseMatrix. Converting a
# triplet form to CsparseMatrix sums its duplicated entries (Matrix's meaning
# of them) and drop0() removes stored zeros, so a dense matrix and its sparse
# twins give the same entries.
sparse_entries <- function(x, name) {
  if (inherits(x, "simple_triplet_matrix")) {
    x <- triplet_list_as_sparse(x, name)
  } else if (is.matrix(x)) {
    check_base_matrix(x, name)
  } else if (!methods::is(x, "Matrix")) {
    stop_arg("`", name, "` must be a numeric matrix, a Matrix sparse matrix or a ",
             "slam simple_triplet_matrix, not ", show_value(x), ".")
  }
  x <- methods::as(x, "CsparseMatrix")
  x <- methods::as(x, "generalMatrix")
  x <- methods::as(x, "dMatrix")
  Matrix::drop0(x)
}

# A slam simple_triplet_matrix is a list with i, j, v (1-based) and the
# dimensions; sparseMatrix() sums duplicated (i, j) pairs.
triplet_list_as_sparse <- function(x, name) {
  if (!is.numeric(x$v) && !is.logical(x$v))
    stop_arg("`", name, "` must hold numbers, not values of type ", typeof(x$v), ".")
  Matrix::sparseMatrix(i = x$i, j = x$j, x = as.double(x$v), dims = c(x$nrow, x$ncol),
                       dimnames = x$dimnames)
}

# The triplet matrix of a general double CsparseMatrix, in its storage order.
entry_triplets <- function(entries) {
  cbind(entries@i, rep.int(seq_len(ncol(entries)) - 1L, diff(entries@p)), entries@x)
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
      sort(unique(column[!is.na(column)]), method = "radix")
    } else if (is.logical(column)) {
      c("FALSE", "TRUE")
    } else if (as_category) {
      category_labels(sort(unique(column[!is.na(column)])))
    } else if (!is.numeric(column)) {
      stop_arg("predictor `", label, "` must be numeric, a factor, character or logical, not ",
               typeof(column), ".")
    }
    list(label = label, levels = levels)
  })
}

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

# The model frame's predictors as a sparse matrix of one-hot and numeric
# columns, never a dense model matrix. Labels never seen in training get no
# entry. Returns the entries and, per row, whether a predictor is missing.
encode_frame <- function(frame, encoding) {
  offsets <- cumsum(c(0L, encoding_width(encoding)))
  missing <- logical(nrow(frame))
  parts <- lapply(seq_along(encoding), function(k) {
    column <- frame[[encoding[[k]]$label]]
    levels <- encoding[[k]]$levels
    missing <<- missing | is.na(column)
    if (is.null(levels)) {
      values <- as.double(column)
      rows <- which(values != 0 | is.na(values))
      list(rows, rep.int(offsets[k] + 1L, length(rows)), values[rows])
    } else {
      code <- match(category_labels(column), levels)
      rows <- which(!is.na(code))
      list(rows, offsets[k] + code[rows], rep.int(1, length(rows)))
    }
  })
  part <- function(p) unlist(lapply(parts, `[[`, p))
  entries <- Matrix::sparseMatrix(i = part(1), j = part(2), x = as.double(part(3)),
                                  dims = c(nrow(frame), offsets[length(offsets)]),
                                  dimnames = list(NULL, encoding_names(encoding)))
  list(entries = Matrix::drop0(entries), missing = missing)
}

# The predictor columns of a model frame built on `data` with na.pass, so that
# every row of `data` stays a row.
predictor_frame <- function(terms, data) {
  frame <- stats::model.frame(terms, data, na.action = stats::na.pass)
  response <- attr(terms, "response")
  if (response > 0) frame[-response] else frame
}
