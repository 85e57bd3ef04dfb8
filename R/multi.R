# Multi-valued columns: the formula special multi(). A column such as a
# film's genres ("Comedy|Drama") becomes one variable per distinct value
# and, in each row, one entry per value the row holds. multi() keeps the
# column one value per row (the values joined by a separator), so that the
# model frame, subset and na.action treat it as any other column; the
# encoder splits it (multi_rows()).

#' Multi-valued columns in a formula
#'
#' `multi()` is written in the formula of [fm_train()], as `offset()` is in
#' that of [lm()]: `rating ~ userId + movieId + multi(genres, sep = "|")`.
#' A column whose rows hold several values (the genres of a film, the tags
#' of a text) becomes one variable per distinct value, and each row gets
#' one entry per value it holds, of value 1 / (the number of values the row
#' holds) with `value = "equal"` (the default) or 1 with `value = "one"`.
#'
#' The column is a character vector (or a factor) of values joined by
#' `sep`, or a list column of character vectors. A value held twice in a
#' row counts once; values are kept as written (no spaces are trimmed). An
#' empty string (or an empty vector of a list column) holds no value: the
#' row gets no entry of the column. A missing value (`NA`, or a list entry
#' holding one) is missing, and `na.action` applies to the row as to any
#' missing predictor.
#'
#' The variables are named as a factor's levels are, the column's name
#' followed by the value (`genresComedy`) in [coef()][coef.veltrano_fm],
#' [factor_weights()] and [tidy()][tidy.veltrano_fm], and numbered in the
#' bytewise order of the values. The model keeps the values seen in
#' training: at prediction, a row's values are split by the same `sep` and
#' each one seen in training gets its entry, with the value it would have had
#' in training (the count includes values never seen, which add nothing);
#' [predict()][predict.veltrano_fm] counts the rows holding values never
#' seen (see its argument `unseen`).
#'
#' @param x The column: a character vector or factor of values joined by
#'   `sep`, or a list of character vectors (numbers and logical values are
#'   written as text, numbers as for category columns).
#' @param sep The separator of the values in a character column: a single
#'   non-empty string, matched as it is (not as a regular expression).
#'   Default `"|"`. Not used for a list column.
#' @param value The value of each entry: `"equal"` (the default; 1 / the
#'   number of values the row holds, so that every row's entries of the
#'   column sum to 1) or `"one"` (1 each).
#' @return The column as one string per row, of class `veltrano_multi`: for
#'   use in a formula only.
#' @examples
#' films <- data.frame(rating = c(4, 3, 5, 2, 4, 1),
#'                     user = c("a", "a", "b", "b", "c", "c"),
#'                     genres = c("Comedy|Drama", "Drama", "Comedy", "Action|Drama", "", "Action"))
#' set.seed(1)
#' fit <- fm_train(rating ~ user + multi(genres), data = films, factors = c(1, 2), iter = 5)
#' coef(fit)
#' predict(fit, data.frame(user = "a", genres = "Action|Comedy"))
#'
#' # A list column works the same way; value = "one" gives each entry 1.
#' films$tags <- strsplit(as.character(films$genres), "|", fixed = TRUE)
#' set.seed(1)
#' fit2 <- fm_train(rating ~ user + multi(tags, value = "one"), data = films, factors = c(1, 2), iter = 5)
#' coef(fit2)
#' @export
multi <- function(x, sep = "|", value = c("equal", "one")) {
  if (!is.character(sep) || length(sep) != 1 || is.na(sep) || !nzchar(sep))
    stop_arg("`sep` of multi() must be a single non-empty string, not ", show_value(sep), ".")
  value <- if (identical(value, c("equal", "one"))) "equal" else value
  if (!is.character(value) || length(value) != 1 || !value %in% c("equal", "one"))
    stop_arg("`value` of multi() must be \"equal\" or \"one\", not ", show_value(value), ".")
  if (is.list(x) && !is.data.frame(x)) {
    # the values of a list entry, joined by a separator that no value holds
    sep <- "\037"
    x <- vapply(x, function(v) {
      if (is.factor(v)) v <- as.character(v)
      if (!(is.null(v) || is.atomic(v)) || is.matrix(v))
        stop_arg("a list column in multi() must hold character vectors, not ", type_text(v), ".")
      if (anyNA(v)) return(NA_character_)
      v <- category_labels(v)
      if (any(grepl(sep, v, fixed = TRUE)))
        stop_arg("a value of a list column in multi() holds the character \\037, which is not supported.")
      paste(v, collapse = sep)
    }, "", USE.NAMES = FALSE)
  } else if (is.factor(x)) {
    x <- as.character(x)
  } else if (!is.character(x)) {
    stop_arg("multi() takes a character column (values joined by `sep`) or a list of character ",
             "vectors, not ", type_text(x), ".")
  }
  structure(as.vector(x), class = "veltrano_multi", sep = sep, value = value)
}

# Row selection keeps what multi() recorded.
#' @export
`[.veltrano_multi` <- function(x, i) {
  structure(unclass(x)[i], class = "veltrano_multi", sep = attr(x, "sep"), value = attr(x, "value"))
}

#' @method format veltrano_multi
#' @export
format.veltrano_multi <- function(x, ...) format(unclass(x)[seq_along(x)], ...)

# The name by which a multi() term's variables are shown: its column's name
# as written in the call (`genres` for multi(genres, sep = "|")).
multi_name <- function(label) {
  call <- tryCatch(str2lang(label), error = function(e) NULL)
  if (is.call(call) && identical(call[[1]], as.name("multi")) && length(call) > 1) {
    args <- as.list(call)[-1]
    first <- if (is.null(names(args))) args[[1]] else args[names(args) %in% c("", "x")][[1]]
    return(paste(deparse(first, width.cutoff = 500L), collapse = ""))
  }
  label
}

# The distinct values of a multi column's rows (NA rows hold none), sorted
# bytewise so that the numbering does not depend on the locale.
multi_levels <- function(column) {
  values <- multi_split(column)
  sort(unique(unlist(values$parts, use.names = FALSE)), method = "radix")
}

# The values of each distinct string of a multi column, split once per
# distinct string: `parts` holds them (duplicates and empty values dropped)
# and `of` gives each row's string among them (NA for a missing row).
multi_split <- function(column) {
  strings <- unclass(column)[seq_along(column)]
  distinct <- unique(strings[!is.na(strings)])
  parts <- lapply(strsplit(distinct, attr(column, "sep"), fixed = TRUE), function(v) unique(v[nzchar(v)]))
  list(parts = parts, of = match(strings, distinct))
}

# The triplets of a multi column: for each row, in row order, one entry per
# value it holds that is one of `levels` and numbered below `limit`, with
# variable `offset` + the value's position (from 0). Returns the cases
# (from 0), variables and values, and `unseen`, the number of rows that hold
# a value the model does not know.
multi_triplets <- function(column, levels, offset, limit, value) {
  split <- multi_split(column)
  parts <- split$parts
  count <- lengths(parts)
  variable <- lapply(parts, function(v) {
    position <- offset - 1L + match(v, levels)
    position[position >= limit] <- NA
    position
  })
  unknown <- vapply(variable, anyNA, TRUE)
  known <- lapply(variable, function(v) v[!is.na(v)])
  rows <- which(!is.na(split$of))
  of <- split$of[rows]
  held <- lengths(known)[of]
  case <- rep.int(rows - 1L, held)
  variables <- unlist(known[of], use.names = FALSE)
  values <- if (value == "one") rep(1, length(case)) else rep.int(1 / count[of], held)
  list(case = case, variable = variables, value = values, unseen = sum(unknown[of]))
}

# Terms whose variables are evaluated with the special multi() found,
# whether or not the package is attached: in an environment holding it,
# enclosed by `parent` (by default the terms' own).
with_specials <- function(terms, parent = environment(terms)) {
  env <- new.env(parent = if (is.null(parent)) baseenv() else parent)
  env$multi <- multi
  environment(terms) <- env
  terms
}
