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
  # (the extremes first: data without a 0 between them need no vector of comparisons)
  ends <- extremes(x@x)
  if (ends[1] <= 0 && ends[2] >= 0 && any(x@x == 0, na.rm = TRUE)) x <- Matrix::drop0(x)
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
# entry (0 without entries), the rows (1-based) that hold a missing value and
# the columns' divisors: those matrix_scale() finds with `scale` (each row counted with its case weight;
# `counted`, when given, marks the rows the statistics count: the training
# rows of a validation fraction), else `divisor` as given (NULL: none).
matrix_triplets <- function(x, name, finite = FALSE, scale = FALSE, divisor = NULL, weights = NULL,
                            counted = NULL) {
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
  if (scale && is.null(counted)) {
    divisor <- matrix_scale(values, variable, rows, ncol(x), weights, case)
  } else if (scale) {
    at <- which(counted[case + 1])
    divisor <- matrix_scale(values[at], variable[at], sum(counted), ncol(x), if (!is.null(weights)) weights[counted],
                            cumsum(counted)[case[at] + 1] - 1)
  }
  if (!is.null(divisor)) {
    at <- which(divisor[variable + 1] != 1)
    values[at] <- values[at] / divisor[variable[at] + 1]
    # a division that underflows to 0 leaves no entry
    zero <- at[which(values[at] == 0)]
    if (length(zero)) {
      values <- values[-zero]
      case <- case[-zero]
      variable <- variable[-zero]
    }
  }
  missing <- if (!finite && anyNA(values)) unique(case[is.na(values)]) + 1 else integer(0)
  count <- length(values)
  list(triplets = cbind(case, variable, values, deparse.level = 0), rows = rows,
       variables = if (count) variable[count] + 1 else 0,
       missing = missing, divisor = divisor)
}

# Predictors of a formula: how each column of the model frame becomes
# variables. A numeric column (also a Date, in days, or a POSIXct, in
# seconds) is one variable holding its values; a category column (factor,
# character, logical, or an integer column taken as ids) is one 0/1 variable
# per level. Character levels are sorted bytewise, so the variable numbering,
# and with it the fit, does not depend on the locale. Each entry records the
# column's `type` as the user knows it, so that predict() can refuse a column
# of another kind, and, when `scale` standardises it, its training `center`
# and `scale`.
#
# ids = TRUE takes an integer column as ids only when it has at least two
# training rows per distinct value: a column of mostly unique values (a
# timestamp) is a measurement, and as categories would give one variable per
# row. A column used as a number draws a warning when it looks like ids: its
# name has an id word (id_words, e.g. userId, movie_id, item) and its values
# are whole numbers, not all 0/1 (however few rows the data have). Integer
# and double columns alike (tidymodels turns integers into doubles), never a
# column named in `ids`, and never for a measurement's name (year, tax).
frame_encoding <- function(frame, ids, scale = FALSE, weights = NULL, counted = NULL) {
  labels <- names(frame)
  if (is.character(ids)) {
    unknown <- setdiff(ids, labels)
    if (length(unknown))
      stop_arg("`ids` names ", show_value(unknown[1]), ", which is not a predictor of the formula.")
  }
  rows <- nrow(frame)
  not_ids <- character(0)
  look_like_ids <- integer(0)
  encoding <- lapply(labels, function(label) {
    column <- frame[[label]]
    if (inherits(column, "veltrano_multi"))
      return(list(label = label, name = multi_name(label), levels = multi_levels(column), type = "multi",
                  value = attr(column, "value")))
    if (is.matrix(column) || !is.atomic(column))
      stop_arg("predictor `", label, "` must be a plain column, not ",
               if (is.matrix(column)) "a matrix" else paste0("a ", column_type(column)), ".")
    type <- column_type(column)
    named <- is.character(ids) && label %in% ids
    if (named || is.factor(column) || is.character(column) || is.logical(column)) {
      entry <- list(label = label, levels = column_levels(column), type = if (named) "id" else type)
      # factor levels without a training row: predict() counts them as unseen
      if (is.factor(column) && !named) {
        unused <- which(tabulate(column, length(entry$levels)) == 0)
        if (length(unused)) entry$unused <- unused
      }
      return(entry)
    }
    if (!is_number_column(column))
      stop_arg("predictor `", label, "` is of type ", type, ", which is not supported: give numbers, ",
               "Dates, date-times (POSIXct), factors, character or logical columns",
               if (inherits(column, "difftime")) paste0(" (say as.numeric(", label, ", units = \"days\"))"),
               ".")
    if (is.integer(column) && !is.object(column) && isTRUE(ids)) {
      values <- unique(column)
      if (2 * length(values) <= rows)
        return(list(label = label, levels = category_labels(sort(present(values))), type = "id"))
      not_ids <<- c(not_ids, label)
    } else if (is.numeric(column) && !is.object(column) && id_like_name(label) && !is_zero_one(column) &&
               all(column == trunc(column), na.rm = TRUE)) {
      look_like_ids[label] <<- length(unique(column))
    }
    entry <- list(label = label, levels = NULL, type = type)
    if (scale && is.null(counted)) entry <- c(entry, column_scale(number_values(column), weights))
    if (scale && !is.null(counted))
      entry <- c(entry, column_scale(number_values(column)[counted], if (!is.null(weights)) weights[counted]))
    entry
  })
  if (length(not_ids)) {
    message("ids = TRUE leaves ", names_text(not_ids), " as ",
            if (length(not_ids) == 1) "a number" else "numbers",
            ": fewer than 2 training rows per distinct value, so not ids. To make ",
            if (length(not_ids) == 1) "it" else "them", " categories, name ",
            if (length(not_ids) == 1) "it" else "them", ": ids = ", deparse_names(not_ids), ".")
  }
  if (length(look_like_ids)) {
    one <- length(look_like_ids) == 1
    warning("the whole-number ", if (one) "column " else "columns ",
            paste0("`", names(look_like_ids), "` (", look_like_ids, " distinct values)", collapse = ", "),
            if (one) " is used as a number; if it holds" else " are used as numbers; if they hold",
            " ids (of users, items, ...), name ", if (one) "it" else "them", " in `ids`: ids = ",
            deparse_names(names(look_like_ids)), ".", call. = FALSE)
  }
  encoding
}

# Words of a column name that say it holds ids; a name is split at
# separators and where a lower-case letter or digit meets a capital.
id_words <- c("id", "ids", "key", "user", "users", "item", "items", "movie", "movies", "product", "products",
              "customer", "customers", "client", "session", "account", "member", "artist", "song", "track")

id_like_name <- function(label) {
  words <- strsplit(gsub("([a-z0-9])([A-Z])", "\\1 \\2", label), "[^A-Za-z0-9]+")[[1]]
  any(tolower(words) %in% id_words)
}

# The levels of a category column, in the order of its variables.
column_levels <- function(column) {
  if (is.factor(column)) return(levels(column))
  if (is.character(column)) return(sort(present(unique(column)), method = "radix"))
  if (is.logical(column)) return(c("FALSE", "TRUE"))
  category_labels(sort(present(unique(column))))
}

# Columns used as numbers: numeric vectors, Dates and date-times (POSIXct).
is_number_column <- function(column) {
  if (inherits(column, c("Date", "POSIXct"))) return(TRUE)
  is.numeric(column) && (!is.object(column) || identical(class(column), "numeric") ||
                           identical(class(column), "integer") || inherits(column, "AsIs"))
}

# A number column's values as doubles: a Date in days, a POSIXct in seconds
# since 1970-01-01 UTC.
number_values <- function(column) as.double(unclass(column))


is_zero_one <- function(values) all(values == 0 | values == 1, na.rm = TRUE)

# The standardisation of a numeric data-frame column: centre on the training
# mean, divide by the training standard deviation. A 0/1 column stays as it
# is (one-hot data keep their exact fit), and so does a constant column.
# With case weights, each row counts as that many copies of itself
# (count_weights()). The weighted sums are formed with the weights times a
# power of two p (scaled_weights()), whose bits they keep: sum(w x) / sum(w)
# and sum(w d^2) / (sum(w) - 1) are the same ratios over p, without overflow.
column_scale <- function(values, weights = NULL) {
  if (is_zero_one(values)) return(NULL)
  if (is.null(weights)) {
    center <- mean(values)
    spread <- stats::sd(values)
  } else {
    weights <- count_weights(weights)
    scaled <- scaled_weights(weights)
    p <- scaled[which.max(weights)] / max(weights)
    center <- sum(scaled * values) / sum(scaled)
    spread <- sqrt(sum(scaled * (values - center)^2) / (sum(scaled) - p))
  }
  if (!is.finite(spread) || spread == 0) return(NULL)
  list(center = center, scale = spread)
}

names_text <- function(labels) paste0("`", labels, "`", collapse = ", ")

deparse_names <- function(labels) {
  quoted <- paste0("\"", labels, "\"")
  if (length(labels) == 1) quoted else paste0("c(", paste(quoted, collapse = ", "), ")")
}

# The divisor of each column of a training matrix, or NULL when every one is
# 1: the power of two nearest to the root mean square of the column's
# entries (its non-zero values; a sparse column's zeros are absent, and
# counting them would blow a rare word's counts up to dozens), for columns
# with a value other than 0 and 1. A power of two divides out exactly, so the
# weights can be shown in the data's units bit for bit, and because the
# statistic is read from the non-zero entries alone, every container of the
# same data gets the same divisors. Only the entries of columns with such a
# value are looked at again, so one-hot data pay one comparison per entry.
# With case `weights` (one per row; `case`, each entry's row from 0), each
# row counts as that many copies of itself.
matrix_scale <- function(values, variable, rows, columns, weights = NULL, case = NULL) {
  if (!is.null(weights)) {
    weights <- count_weights(weights)
    entry_weights <- weights[case + 1]
  }
  if (!length(values) || isTRUE(all(extremes(values) == 1))) return(NULL)
  other <- values != 1
  scaled <- tabulate(variable[other] + 1, columns) > 0
  rm(other)
  j <- variable + 1
  if (!all(scaled[j])) {
    at <- which(scaled[j])
    j <- j[at]
    values <- values[at]
    if (!is.null(weights)) entry_weights <- entry_weights[at]
    rm(at)
  }
  squares <- if (is.null(weights)) values * values else entry_weights * (values * values)
  sums <- as.vector(rowsum(squares, j, reorder = TRUE))
  counts <- as.vector(rowsum(if (is.null(weights)) rep(1, length(j)) else entry_weights, j, reorder = TRUE))
  exponent <- round(log2(sqrt(sums / counts)))
  # squares that overflow or vanish: the column again, over its largest magnitude
  for (k in which(!is.finite(sums) | sums == 0)) {
    v <- values[j == which(scaled)[k]]
    top <- max(abs(v))
    w <- if (is.null(weights)) 1 else entry_weights[j == which(scaled)[k]]
    exponent[k] <- round(log2(top) + log2(sqrt(sum(w * (v / top)^2) / counts[k])))
  }
  # a column whose entries all weigh 0 is left as it is
  exponent[counts == 0] <- 0
  divisor <- rep(1, columns)
  divisor[scaled] <- 2^pmin(pmax(exponent, -1022), 1023)
  if (all(divisor == 1)) NULL else divisor
}

present <- function(x) x[!is.na(x)]

# The smallest and the largest value, missing ones aside (Inf and -Inf
# without any), without the copies range() makes.
extremes <- function(x) suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))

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

# A multi() column's variables are named after its column, as a factor's
# (a multi() column without values has none).
encoding_names <- function(encoding) {
  unlist(lapply(encoding, function(e) {
    if (!is.null(e$levels) && !length(e$levels)) return(character(0))
    paste0(if (is.null(e$name)) e$label else e$name, e$levels)
  }))
}

# The model frame's predictors as triplets, column by column: a numeric
# column is one variable holding its non-zero values, a category column one
# variable per level with the value 1 (never a dense model matrix). Labels
# never seen in training, and variables at or above `limit` (a model's number
# of variables, which never had an entry in training), get no entry; nor does
# a missing value, whose rows are returned in `missing` (1-based). With
# `finite`, numeric values must be finite. A multi() column has an entry per
# value a row holds (see multi_triplets()). `use`: the positions of the
# entries of `encoding` to encode (the others get no entry; default all).
# Returns what matrix_triplets() does, with `unseen`: for each category or
# multi column with rows of a level (or value) that the model does not know
# or that had no training row, the number of such rows, named by the column.
frame_triplets <- function(frame, encoding, limit = Inf, finite = FALSE, use = seq_along(encoding)) {
  rows <- nrow(frame)
  offsets <- cumsum(c(0L, encoding_width(encoding)))
  missing <- NULL
  unseen <- integer(0)
  parts <- vector("list", length(encoding))
  for (k in use) {
    column <- frame[[encoding[[k]]$label]]
    levels <- encoding[[k]]$levels
    if (anyNA(column)) missing <- if (is.null(missing)) is.na(column) else missing | is.na(column)
    if (identical(encoding[[k]]$type, "multi")) {
      parts[[k]] <- multi_triplets(column, levels, offsets[k], limit, encoding[[k]]$value)
      unseen[encoding[[k]]$name] <- parts[[k]]$unseen
    } else if (is.null(levels)) {
      if (offsets[k] >= limit) next
      values <- number_values(column)
      if (!is.null(encoding[[k]]$scale)) values <- (values - encoding[[k]]$center) / encoding[[k]]$scale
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
      unknown <- is.na(variable)
      if (!is.null(encoding[[k]]$unused)) unknown <- unknown | variable %in% (offsets[k] - 1L + encoding[[k]]$unused)
      unseen[encoding[[k]]$label] <- sum(unknown & !is.na(column))
      rm(unknown)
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
  for (k in which(sizes > 0)) {
    p <- parts[[k]]
    at <- span(end + 1, sizes[k])
    triplets[at, 1L] <- p$case
    triplets[at, 2L] <- p$variable
    if (!identical(p$value, 1)) triplets[at, 3L] <- p$value
    variables <- max(variables, max(p$variable) + 1)
    end <- end + sizes[k]
    parts[k] <- list(NULL)
  }
  list(triplets = triplets, rows = rows, variables = variables,
       missing = if (is.null(missing)) integer(0) else which(missing), unseen = unseen[unseen > 0])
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

# The model frame's predictors as columns for the native routines
# (lColumns), standing for the triplets frame_triplets() gives, in the same
# order and with the same entries: a category column as its level codes (a
# factor with the model's levels is passed as it is, without a copy), a
# numeric column as its values, centred and scaled in the native code, so
# that R makes no copy of the data. NULL when a multi() column is among
# those encoded (its entries go as triplets). Returns what frame_triplets()
# does, with `columns` and `entries` (their number) in place of the
# triplets, and `infinite`: the rows (from 1) with an infinite value.
frame_columns <- function(frame, encoding, limit = Inf, finite = FALSE, use = seq_along(encoding)) {
  if (any(vapply(encoding[use], function(e) identical(e$type, "multi"), NA))) return(NULL)
  rows <- nrow(frame)
  offsets <- cumsum(c(0L, encoding_width(encoding)))
  missing <- NULL
  unseen <- integer(0)
  infinite <- integer(0)
  columns <- list()
  entries <- 0
  variables <- 0
  for (k in use) {
    e <- encoding[[k]]
    column <- frame[[e$label]]
    has_na <- has_missing(column)
    if (has_na) missing <- if (is.null(missing)) is.na(column) else missing | is.na(column)
    if (!is.null(e$levels)) {
      # levels from the model's last variable on have no weight: no entry
      width <- as.integer(max(0, min(length(e$levels), limit - offsets[k])))
      codes <- category_codes(column, e$levels)
      counts <- tabulate(codes, length(e$levels))[seq_len(width)]
      known <- if (has_na) sum(!is.na(column)) else rows
      unused <- e$unused[e$unused <= width]
      unseen[e$label] <- known - sum(counts) + sum(counts[unused])
      if (any(counts > 0)) {
        columns[[length(columns) + 1]] <- list(codes = codes, variable = offsets[k], levels = width)
        entries <- entries + sum(counts)
        variables <- max(variables, offsets[k] + max(which(counts > 0)))
      }
      next
    }
    if (offsets[k] >= limit) next
    values <- if (is.integer(column) && !is.object(column)) column else number_values(column)
    numbers <- list(values = values, variable = offsets[k])
    scaled <- !is.null(e$scale)
    if (scaled) numbers[c("center", "scale")] <- list(e$center, e$scale)
    # the scaling is monotone: the values are finite when their extremes are
    ends <- extremes(values)
    if (scaled) ends <- (ends - e$center) / e$scale
    if (!all(is.finite(ends))) {
      shown <- if (scaled) (values - e$center) / e$scale else as.double(values)
      if (finite) check_finite_entries(shown, function(i) list(row = i, column = show_value(e$label)), "data")
      infinite <- c(infinite, which(is.infinite(shown)))
      shown <- NULL
    }
    count <- sum(column_values(numbers) != 0, na.rm = TRUE)
    if (count > 0) {
      columns[[length(columns) + 1]] <- numbers
      entries <- entries + count
      variables <- max(variables, offsets[k] + 1)
    }
  }
  list(columns = columns, rows = rows, entries = entries, variables = variables,
       missing = if (is.null(missing)) integer(0) else which(missing), unseen = unseen[unseen > 0],
       infinite = if (length(infinite)) as.double(unique(infinite)) else integer(0))
}

# Whether a column holds a missing value. anyNA() of a factor (an object)
# makes is.na()'s vector; its codes are counted instead: NA is none of them.
has_missing <- function(column) {
  if (is.factor(column)) return(sum(tabulate(column, nlevels(column))) < length(column))
  anyNA(column)
}

# A category column's codes: the position (from 1) of each row's label
# among `levels`, NA for a label that is not one of them or a missing value.
category_codes <- function(column, levels) {
  if (is.factor(column)) {
    if (identical(levels(column), levels)) return(column)
    return(match(levels(column), levels)[column])
  }
  if (is.character(column)) return(match(column, levels))
  distinct <- unique(column)
  match(category_labels(distinct), levels)[match(column, distinct)]
}

# The values of a numeric column of frame_columns() as its entries hold them.
column_values <- function(column) {
  values <- as.double(column$values)
  if (is.null(column$scale)) values else (values - column$center) / column$scale
}

# The triplets that columns of frame_columns() stand for, as frame_triplets()
# gives them (for the parts of a fit that work on triplets).
columns_triplets <- function(columns) {
  parts <- lapply(columns, function(column) {
    if (!is.null(column$p)) {
      variable <- rep.int(seq_len(length(column$p) - 1) - 1L, diff(column$p))
      values <- column$x
      if (!is.null(column$divisors)) values <- values / column$divisors[variable + 1]
      return(cbind(column$i, column$variable + variable, values, deparse.level = 0))
    }
    if (!is.null(column$codes)) {
      codes <- as.integer(column$codes)
      case <- which(codes >= 1L & codes <= column$levels)
      return(cbind(case - 1L, column$variable + codes[case] - 1L, 1, deparse.level = 0))
    }
    values <- column_values(column)
    case <- which(values != 0 & !is.na(values))
    cbind(case - 1L, column$variable, values[case], deparse.level = 0)
  })
  triplets <- do.call(rbind, c(list(matrix(0, 0, 3)), parts))
  storage.mode(triplets) <- "double"
  triplets
}

# Encoded data with their triplets: columns of frame_columns() converted.
with_triplets <- function(data) {
  if (is.null(data$columns)) return(data)
  data$triplets <- columns_triplets(data$columns)
  data$columns <- NULL
  data
}

# A dgCMatrix as one sparse column of lColumns (its own p, i and x, each
# column's divisor applied in the native code), standing for the triplets
# matrix_triplets() gives; NULL for a base matrix (whose triplets the
# native code reads best), for more columns than `limit` (a model's
# variables) and where a division underflows to 0 (matrix_triplets() then
# drops the entry). Returns what matrix_triplets() does, with `columns` and
# `entries` in place of the triplets and `infinite`, the rows (from 1) with
# an infinite value.
matrix_columns <- function(x, name, finite = FALSE, scale = FALSE, divisor = NULL, weights = NULL, limit = Inf) {
  if (is.matrix(x) || ncol(x) > limit) return(NULL)
  values <- x@x
  # the column (from 1) of entry k: the last whose start is at or before it
  column_of <- function(k) findInterval(k - 1, x@p)
  if (finite) {
    check_finite_entries(values, function(k) {
      names <- colnames(x)
      list(row = x@i[k] + 1, column = if (is.null(names)) column_of(k) else show_value(names[column_of(k)]))
    }, name)
  }
  if (scale) divisor <- matrix_scale(values, rep.int(seq_len(ncol(x)) - 1L, diff(x@p)), nrow(x), ncol(x), weights,
                                     x@i)
  shown <- values
  if (!is.null(divisor) && any(divisor != 1)) {
    shown <- values / rep.int(divisor, diff(x@p))
    if (any(shown == 0 & values != 0, na.rm = TRUE)) return(NULL)
  }
  filled <- which(diff(x@p) > 0)
  column <- list(p = x@p, i = x@i, x = values, rows = nrow(x), variable = 0L)
  if (!is.null(divisor)) column$divisors <- as.double(divisor)
  infinite <- if (is.finite(sum(shown))) integer(0) else unique(x@i[is.infinite(shown)]) + 1
  missing <- if (!finite && anyNA(values)) unique(x@i[is.na(values)]) + 1 else integer(0)
  list(columns = list(column), rows = nrow(x), entries = length(values),
       variables = if (length(filled)) as.double(max(filled)) else 0, missing = missing, divisor = divisor,
       infinite = infinite)
}
