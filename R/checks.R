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

# The type of a value as its user knows it, for a message: "a factor",
# "a character vector", "an object of class Date".
type_text <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.object(x)) return(paste0("an object of class ", class(x)[1]))
  if (is.list(x)) return("a list")
  paste0(if (typeof(x) == "integer") "an " else "a ", typeof(x), " vector")
}

# The type of a data column as its user knows it, for a message: its class
# for a classed column ("Date", "difftime", "factor"), "numeric" for doubles,
# else its storage type ("integer", "complex").
column_type <- function(x) {
  if (is.matrix(x)) return(paste("matrix of type", typeof(x)))
  if (is.factor(x)) return("factor")
  if (is.object(x)) return(class(x)[1])
  if (is.double(x)) return("numeric")
  typeof(x)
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
  if (length(factors) > 3)
    stop_arg("`factors` has ", length(factors), " entries, but the model has orders 1 to 3: ",
             "give at most three factor counts, order 1 first, not ", show_value(factors), ".")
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
  if (length(lambda_per_order(lambda, needed)) < needed)
    stop_arg("`lambda` has ", length(lambda), " entries, but order ", needed,
             " has factors: give one value per order up to ", needed, ", or a single value.")
}

# `name` and `rows_of` are the words of the messages, e.g. "`y`" and "`x`".
check_y <- function(y, cases, name, rows_of) {
  if (!is.numeric(y) || is.matrix(y) && ncol(y) != 1)
    stop_arg(name, " must be a numeric vector, not ", if (is.matrix(y)) show_value(y) else type_text(y), ".")
  if (length(y) != cases)
    stop_arg(name, " has ", length(y), " values, but ", rows_of, " has ", cases,
             " rows: give one target per row.")
  bad <- if (is.finite(sum(y))) integer(0) else which(!is.finite(y))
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
# every weight. `values` are the entries' values and `where(k)` gives the row
# and the column label of entry k. A finite sum shows at once that every value
# is finite.
check_finite_entries <- function(values, where, name) {
  if (is.finite(sum(values))) return(invisible())
  bad <- which(!is.finite(values))
  if (length(bad)) {
    at <- where(bad[1])
    stop_arg("`", name, "` must be finite; row ", at$row, ", column ", at$column, " holds ",
             show_value(values[bad[1]]), ".")
  }
}

check_has_entries <- function(entries, name, rows) {
  if (rows == 0)
    stop_arg("`", name, "` has no rows: there is nothing to fit.")
  if (entries == 0)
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

# Arguments given to `...` of a method that takes none. An argument the
# method does not know would change what the user means by the call (case
# weights, an offset, a misspelt setting), so it is refused, not ignored.
# `given` are the names of the `...` arguments ("" for unnamed ones).
check_no_dots <- function(given, what, supported) {
  if (length(given) == 0) return(invisible())
  name <- given[1]
  takes <- paste0(what, " takes ", paste0("`", supported, "`", collapse = ", "), ".")
  if (is.na(name) || name == "")
    stop_arg(what, " was given an unnamed argument beyond those it takes: ", takes)
  problem <- switch(name,
    offset = "`offset` is not supported: subtract the offset from the target instead",
    NULL)
  if (is.null(problem)) {
    close <- supported[utils::adist(name, supported)[1, ] <= max(1, nchar(name) %/% 4)]
    problem <- paste0("`", name, "` is not an argument of ", what,
                      if (length(close)) paste0(" (did you mean `", close[1], "`?)") else "")
  }
  stop_arg(problem, ". ", takes)
}

# The names of the arguments in `...`, without evaluating them.
dots_names <- function(...) {
  args <- as.list(substitute(list(...)))[-1]
  if (length(args) == 0) return(character(0))
  if (is.null(names(args))) rep("", length(args)) else names(args)
}

# A fitted model as read back (readRDS() of a tampered or corrupted file, or
# a model of an earlier release): its parts must agree before anything is
# computed from them. Returns the model in the present form (upgrade_model()).
check_model <- function(model) {
  bad <- function(...) stop_arg("`object` is not a consistent fitted model: ", ..., ".")
  model <- upgrade_model(model)
  single_whole <- function(x) is.numeric(x) && length(x) == 1 && is.finite(x) && x == trunc(x)
  factors <- model$factors
  if (!is.numeric(factors) || length(factors) == 0)
    bad("`factors` must be a numeric vector, not ", show_value(factors))
  wrong <- which(is.na(factors) | factors < 0 | factors != trunc(factors))
  if (length(wrong))
    bad("`factors` must hold whole numbers of 0 or more; entry ", wrong[1], " is ", show_value(factors[wrong[1]]))
  variables <- model$variables
  if (!single_whole(variables) || variables < 1 || variables > .Machine$integer.max)
    bad("`variables` must be a single whole number of 1 or more, not ", show_value(variables))
  encoding <- model$encoding
  if (!is.list(encoding) || !(identical(encoding$kind, "matrix") || identical(encoding$kind, "formula")))
    bad("its `encoding` is not one of a matrix or a formula fit")
  if (!single_whole(encoding$ncol) || variables > encoding$ncol)
    bad("`variables` is ", show_value(variables), ", but its encoding has ",
        show_value(encoding$ncol), " columns")
  needed <- 1 + variables * sum(as.numeric(factors))
  if (!is.double(model$weights) || length(model$weights) != needed)
    bad("`weights` has ", length(model$weights), " entries, but 1 + variables x the sum of factors is ", needed)
  for (name in c("min.target", "max.target")) {
    x <- model[[name]]
    if (!is.numeric(x) || length(x) != 1 || !is.finite(x))
      bad("`", name, "` must be a single finite number, not ", show_value(x))
  }
  if (!is.character(model$family) || length(model$family) != 1 || !model$family %in% names(family_makers))
    bad("`family` must be \"gaussian\" or \"binomial\", not ", show_value(model$family))
  rows <- length(model$fitted.values)
  if (identical(model$family, "binomial")) {
    classes <- model$classes
    if (!(is.factor(classes) || is.logical(classes) || is.numeric(classes)) || length(classes) != 2 ||
        anyNA(classes) || anyDuplicated(as.character(classes)))
      bad("`classes` must hold the two classes of a binomial fit, not ", show_value(classes))
    if (!is.double(model$linear.predictors) || length(model$linear.predictors) != rows)
      bad("`linear.predictors` has ", length(model$linear.predictors), " entries, but `fitted.values` ", rows)
  }
  w <- model$prior.weights
  if (!is.null(w) && (!is.double(w) || length(w) != rows || anyNA(w) || any(w < 0)))
    bad("`prior.weights` must be one weight of 0 or more per training row (", rows, "), not ", show_value(w))
  model
}
