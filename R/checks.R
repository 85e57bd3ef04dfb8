# Argument checks. Each helper tests one argument, stops with a message that
# names it, says what is expected and shows the offending value or position,
# and returns nothing of use. They run before anything is converted.

stop_arg <- function(...) stop(paste0(...), call. = FALSE)

# A short rendering of a bad value for a message.
show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.object(x) || !is.atomic(x)) return(paste0("an object of class ", class(x)[1]))
  if (is.matrix(x)) return(paste0("a ", nrow(x), " x ", ncol(x), " matrix of type ", typeof(x)))
  if (length(x) == 0) return(paste0("an empty ", typeof(x), " vector"))
  shown <- if (is.character(x)) encodeString(x, quote = "\"") else format(x, digits = 15)
  if (length(x) > 1) shown <- paste0("c(", paste(utils::head(shown, 5), collapse = ", "),
                                     if (length(x) > 5) ", ..." else "", ")")
  shown
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop_arg("`", name, "` must be TRUE or FALSE, not ", show_value(x), ".")
}

# A single whole number of 0 or more that fits a 32-bit count.
check_count <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || x != trunc(x) ||
      x > .Machine$integer.max)
    stop_arg("`", name, "` must be a single whole number of 0 or more, not ", show_value(x), ".")
}

# A single whole number of 1 or more, at most the native limit of 1024.
check_threads <- function(x) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x != trunc(x) || x > 1024)
    stop_arg("`threads` must be a single whole number from 1 to 1024, not ", show_value(x), ".")
}

check_sd <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < 0)
    stop_arg("`", name, "` must be a single finite number of 0 or more, not ", show_value(x), ".")
}

check_factors <- function(factors) {
  if (!is.numeric(factors) || length(factors) == 0)
    stop_arg("`factors` must be a numeric vector of factor counts, one per order, not ",
             show_value(factors), ".")
  bad <- which(is.na(factors) | factors < 0 | factors != trunc(factors) |
                 factors > .Machine$integer.max)
  if (length(bad))
    stop_arg("`factors` must hold whole numbers of 0 or more; entry ", bad[1], " is ",
             show_value(factors[bad[1]]), ".")
}

# lambda: one value for every order, or at least one entry for each of the
# orders 1 to 3 that has factors.
check_lambda <- function(lambda, factors) {
  if (!is.numeric(lambda) || length(lambda) == 0)
    stop_arg("`lambda` must be a numeric vector, one value per order, not ", show_value(lambda), ".")
  bad <- which(!is.finite(lambda) | lambda < 0)
  if (length(bad))
    stop_arg("`lambda` must hold finite numbers of 0 or more; entry ", bad[1], " is ",
             show_value(lambda[bad[1]]), ".")
  needed <- max(c(0, which(factors[seq_len(min(3, length(factors)))] > 0)))
  if (length(lambda) != 1 && length(lambda) < needed)
    stop_arg("`lambda` has ", length(lambda), " entries, but order ", needed,
             " has factors: give one value per order up to ", needed, ", or a single value.")
}

# `name` and `rows_of` are the words of the messages, e.g. "`y`" and "`x`".
check_y <- function(y, cases, name, rows_of) {
  if (!is.numeric(y) || is.matrix(y) && ncol(y) != 1)
    stop_arg(name, " must be a numeric vector, not ", show_value(y), ".")
  if (length(y) != cases)
    stop_arg(name, " has ", length(y), " values, but ", rows_of, " has ", cases,
             " rows: give one target per row.")
  bad <- which(!is.finite(y))
  if (length(bad))
    stop_arg(name, " must be finite; entry ", bad[1], " is ", show_value(y[bad[1]]), ".")
}

check_ids <- function(ids) {
  if (!(is.logical(ids) && length(ids) == 1 && !is.na(ids)) &&
      !(is.character(ids) && !anyNA(ids)))
    stop_arg("`ids` must be TRUE, FALSE or the names of columns to treat as categories, not ",
             show_value(ids), ".")
}

# A data matrix of any accepted kind: base numeric or logical matrix.
check_base_matrix <- function(x, name) {
  if (!is.numeric(x) && !is.logical(x))
    stop_arg("`", name, "` must be a numeric matrix, not a matrix of type ", typeof(x), ".")
}

check_column_names <- function(names, name) {
  if (is.null(names)) return(invisible())
  dup <- which(duplicated(names) & !is.na(names) & names != "")
  if (length(dup))
    stop_arg("`", name, "` has the column name ", show_value(names[dup[1]]),
             " more than once: column names must be unique.")
}

# Training data must be finite: a single NA or infinity would spread through
# every weight. `entries` is the general CsparseMatrix of the data.
check_finite_entries <- function(entries, name) {
  bad <- which(!is.finite(entries@x))
  if (length(bad)) {
    column <- findInterval(bad[1] - 1, entries@p)
    label <- if (is.null(colnames(entries))) column else show_value(colnames(entries)[column])
    stop_arg("`", name, "` must be finite; row ", entries@i[bad[1]] + 1, ", column ", label,
             " holds ", show_value(entries@x[bad[1]]), ".")
  }
}

check_has_entries <- function(entries, name) {
  if (length(entries@x) == 0)
    stop_arg("`", name, "` has no non-zero entry: there is nothing to fit.")
}

check_data_frame <- function(data, name) {
  if (!is.data.frame(data))
    stop_arg("`", name, "` must be a data frame, not ", show_value(data), ".")
}

# The model's weights are counted in 32-bit integers.
check_model_size <- function(variables, factors) {
  weights <- 1 + variables * sum(factors)
  if (weights > .Machine$integer.max)
    stop_arg("the model would hold ", format(weights, big.mark = ","), " weights (", variables,
             " variables times ", sum(factors), " factors, plus the intercept): at most ",
             format(.Machine$integer.max, big.mark = ","), " are possible.")
}
