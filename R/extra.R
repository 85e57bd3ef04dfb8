# Extra columns of a formula fit: a matrix (a bag of words, a user's
# history) with one row per row of the data, whose variables are numbered
# after the formula's. Its rows follow the data's through subset and
# na.action (the model frame carries each row's number as "(extra)"), and
# its columns are encoded and scaled as the matrix method does, the
# statistics kept in the encoding's `extra` for prediction.

# `extra` checked and converted (data_matrix()) for data of `rows` rows;
# NULL stays NULL. `name` names it in messages.
extra_matrix <- function(extra, rows, name = "extra") {
  if (is.null(extra)) return(NULL)
  if (is.data.frame(extra))
    stop_arg("`", name, "` must be a matrix (numeric, Matrix or slam), not a data frame: put data-frame ",
             "columns in the formula.")
  x <- data_matrix(extra, name)
  if (nrow(x) != rows)
    stop_arg("`", name, "` has ", nrow(x), " rows, but the data have ", rows, ": give one row per row of the data.")
  check_column_names(colnames(x), name)
  x
}

# Each row's number, NA for a row of `x` with a missing value: the model
# frame's column "(extra)", so that na.action drops those rows too and the
# rows it keeps are known.
extra_row_numbers <- function(x) {
  numbers <- seq_len(nrow(x))
  missing <- if (is.matrix(x)) which(rowSums(is.na(x)) > 0) else unique(x@i[is.na(x@x)]) + 1L
  numbers[missing] <- NA
  numbers
}

# Training: the rows of `x` the model frame kept, encoded after the
# formula's `encoded` triplets (whose encoding has `width` variables).
# Returns `encoded` with the extra entries and the encoding's `extra` part.
add_extra_training <- function(encoded, x, rows, width, scale, weights) {
  if (!identical(rows, seq_len(nrow(x)))) x <- x[rows, , drop = FALSE]
  more <- matrix_triplets(x, "extra", finite = TRUE, scale = scale, weights = weights)
  encoded <- append_triplets(encoded, more, width)
  encoded$extra <- list(columns = colnames(x), ncol = ncol(x))
  if (!is.null(more$divisor)) encoded$extra$scale <- more$divisor
  encoded
}

# New data: `x` encoded as the model's extra columns (matched by name when
# both have names, else by position; scaled as in training), after the
# formula's `encoded` triplets; variables from `limit` on carry no weight.
add_extra_new <- function(encoded, x, encoding, limit) {
  x <- match_columns(x, encoding$extra, "extra")
  more <- matrix_triplets(x, "extra", divisor = encoding$extra$scale)
  encoded <- append_triplets(encoded, more, encoding$ncol - encoding$extra$ncol)
  triplets <- encoded$triplets
  if (encoded$variables > limit) encoded$triplets <- triplets[triplets[, 2] < limit, , drop = FALSE]
  encoded$missing <- sort(union(encoded$missing, more$missing))
  encoded
}

# The triplets of `more` after those of `encoded`, its variables numbered
# from `offset` on.
append_triplets <- function(encoded, more, offset) {
  shifted <- more$triplets
  shifted[, 2] <- shifted[, 2] + offset
  encoded$triplets <- rbind(encoded$triplets, shifted)
  if (nrow(shifted)) encoded$variables <- max(encoded$variables, more$variables + offset)
  encoded
}
