# The rows of `data` a formula fit uses: those `subset` selects, less those
# that `na.action` drops for a missing target or predictor. Only the columns
# the terms use are looked at, so a missing value elsewhere drops nothing.

# The row numbers to use, or NULL for every row. When `na.action` dropped
# rows, their positions among the rows `subset` selects (named by their row
# numbers in `data`) are kept as the attribute "na.action", as model frames
# have it. `na.fail`, `na.pass` and an unset option
# leave every row in, and the checks of the fit then stop at the first
# missing value, naming it.
formula_rows <- function(terms, data, subset, na.action) {
  rows <- seq_len(nrow(data))
  if (!is.null(subset)) rows <- subset_rows(subset, rows)
  action <- na_action_function(na.action)
  if (!is.null(action) && may_miss(terms, data)) {
    frame <- stats::model.frame(terms, data_rows(data, rows), na.action = stats::na.pass)
    used <- frame[intersect(c(names(frame)[1], attr(terms, "term.labels")), names(frame))]
    row.names(used) <- rows
    result <- action(used)
    kept <- as.integer(row.names(result))
    if (length(kept) < length(rows)) {
      # na.omit marks the rows it drops "omit", na.exclude "exclude": fitted()
      # and residuals() then leave them out or give them NA.
      mark <- class(attr(result, "na.action"))
      position <- which(!rows %in% kept)
      omitted <- structure(position, names = rows[position], class = if (length(mark) == 1) mark else "omit")
      message(length(omitted), if (length(omitted) == 1) " row" else " rows",
              " of `data` with a missing target or predictor left out by `na.action`.")
      rows <- structure(kept, na.action = omitted)
    }
  }
  if (is.null(subset) && is.null(attr(rows, "na.action"))) NULL else rows
}

# Whether a column the terms use may hold a missing value. When every term
# is a column of `data`, its columns are looked at directly, so data without
# NA pay for no model frame.
may_miss <- function(terms, data) {
  response <- paste(deparse(attr(terms, "variables")[[2]]), collapse = "")
  labels <- c(response, attr(terms, "term.labels"))
  if (!all(labels %in% names(data))) return(TRUE)
  any(vapply(labels, function(label) anyNA(data[[label]]), TRUE))
}

# `subset` as the row numbers it selects: a logical vector (NA counts as
# FALSE, as in lm()) or row numbers, positive or negative.
subset_rows <- function(subset, rows) {
  if (is.logical(subset)) {
    if (length(subset) != length(rows))
      stop_arg("`subset` has ", length(subset), " values, but `data` has ", length(rows),
               " rows: give one TRUE or FALSE per row, or row numbers.")
    return(rows[subset & !is.na(subset)])
  }
  if (!is.numeric(subset) || anyNA(subset) || any(subset != trunc(subset)) ||
      any(abs(subset) > length(rows)) || any(subset < 0) && any(subset > 0))
    stop_arg("`subset` must be a logical vector or row numbers of `data`, not ", show_value(subset), ".")
  rows[subset]
}

# The na.action as a function, or NULL when it leaves every row in.
na_action_function <- function(na.action) {
  if (is.null(na.action)) return(NULL)
  action <- if (is.character(na.action) && length(na.action) == 1) {
    get0(na.action, mode = "function")
  } else na.action
  if (!is.function(action))
    stop_arg("`na.action` must be a function such as na.omit or na.fail, or its name, not ",
             show_value(na.action), ".")
  if (identical(action, stats::na.fail) || identical(action, stats::na.pass)) NULL else action
}

# The given rows of a data frame (every row for NULL), with the row selection
# of a plain data frame whatever its class.
data_rows <- function(data, rows) {
  if (is.null(rows)) return(data)
  rows <- as.vector(rows)
  if (inherits(data, "data.table")) data <- as.data.frame(data)
  data[rows, , drop = FALSE]
}

# What a formula fit keeps beyond the fit itself: the response's name, the
# rows `na.action` left out and, with `model = TRUE`, the model frame.
formula_extras <- function(fit, frame, rows, model) {
  fit$response <- names(frame)[1]
  if (!is.null(attr(rows, "na.action"))) fit$na.action <- attr(rows, "na.action")
  if (model) fit$model <- frame
  fit
}
