# Penalty forms. The native fit gives each variable j a penalty count c_j:
# "entry" counts lambda once per entry (c_j = m_j, the variable's entry
# count, or the sum of its entries' case weights), "weight" once per weight
# at the mean count (c_j = mean m, as in ridge regression), "sqrt" in between
# (c_j = sqrt(m_j mean m)); a variable without entries gets c_j = 0. lambda is
# on one scale for every form: the native lambda of a form is the user's
# times sum(m_j) / sum(c_j), so that a model whose weights are all alike
# carries the same total penalty whatever the form. For "entry" and "weight"
# the factor is 1 (sum(c_j) = sum(m_j)), so only "sqrt" is converted.

penalty_forms <- c("entry", "sqrt", "weight")

check_penalty <- function(penalty) {
  if (!is.character(penalty) || length(penalty) == 0 || anyNA(penalty) || !all(penalty %in% penalty_forms))
    stop_arg("`penalty` must be \"entry\", \"sqrt\" or \"weight\", not ", show_value(penalty), ".")
  penalty[1]
}

# The factor from the user's lambda to the native one for the training
# `data` (triplets, or columns, of `data$variables` variables), with case
# weights (NULL: 1 each), as the comment above says.
penalty_factor <- function(penalty, data, weights = NULL) {
  if (penalty != "sqrt") return(1)
  m <- entry_weights(data, weights)
  m <- m[m > 0]
  sum(m) / sum(sqrt(m * mean(m)))
}

# m_j of each variable of `data` (triplets, or columns): the entries' count,
# or the sum of their case weights (NULL: 1 each) in case order.
entry_weights <- function(data, weights = NULL) {
  if (!is.null(data$columns)) return(column_entry_weights(data$columns, data$variables, weights))
  triplets <- data$triplets
  a <- if (is.null(weights)) rep(1, nrow(triplets)) else scaled_weights(weights)[triplets[, 1] + 1]
  # the factor of the variable numbers, made from their codes (factor() would
  # write every number as a string)
  variable <- structure(as.integer(triplets[, 2]) + 1L, levels = as.character(seq_len(data$variables) - 1),
                        class = "factor")
  vapply(split(a, variable), sum, 0)
}

# m_j of each of the first `variables` variables of columns (frame_columns()):
# the entries' count, or the sum of their case weights in case order, as
# entry_weights() forms it from the triplets the columns stand for.
column_entry_weights <- function(columns, variables, weights = NULL) {
  a <- if (!is.null(weights)) scaled_weights(weights)
  m <- numeric(variables)
  for (column in columns) {
    if (!is.null(column$codes)) {
      levels <- column$levels
      counts <- if (is.null(a)) {
        as.double(tabulate(column$codes, levels))
      } else {
        codes <- as.integer(column$codes)
        keep <- which(codes <= levels)
        vapply(split(a[keep], factor(codes[keep], levels = seq_len(levels))), sum, 0)
      }
      at <- column$variable + seq_len(levels)
    } else if (!is.null(column$p)) {
      levels <- length(column$p) - 1
      at <- column$variable + seq_len(levels)
      counts <- if (is.null(a)) as.double(diff(column$p)) else
        vapply(split(a[column$i + 1], factor(rep.int(seq_len(levels), diff(column$p)), levels = seq_len(levels))),
               sum, 0)
    } else {
      keep <- which(column_values(column) != 0)
      counts <- if (is.null(a)) as.double(length(keep)) else sum(a[keep])
      at <- column$variable + 1
    }
    inside <- at <= variables
    m[at[inside]] <- counts[inside]
  }
  m
}
