# The per-weight penalty. The native fit counts lambda once per triplet, so a
# variable with n_j entries has its weights penalised n_j times. Giving
# variable j's entries the value x * sqrt(n_j / mean n) instead of x leaves
# the model's family unchanged (its weights stand for the scaled values) and
# makes the penalty of every weight lambda times the mean count: each weight
# is penalised once, as in ridge regression, at a level that keeps lambda on
# its usual scale. Prediction scales new data's entries the same way.

check_penalty <- function(penalty) {
  if (!is.character(penalty) || length(penalty) == 0 || anyNA(penalty) ||
      !all(penalty %in% c("entry", "weight")))
    stop_arg("`penalty` must be \"entry\" or \"weight\", not ", show_value(penalty), ".")
  penalty[1]
}

# sqrt(n_j / mean n) for each of the `variables` variables, n_j the number of
# training triplets of variable j and the mean taken over the variables with
# entries; variables without an entry keep 1.
penalty_scale <- function(triplets, variables) {
  counts <- tabulate(triplets[, 2] + 1, variables)
  scale <- sqrt(counts / mean(counts[counts > 0]))
  scale[counts == 0] <- 1
  scale
}

# Triplets with each value times its variable's scale; variables past the
# scale's end (unknown to the model) are left as they are.
scale_triplets <- function(triplets, scale) {
  known <- triplets[, 2] < length(scale)
  triplets[known, 3] <- triplets[known, 3] * scale[triplets[known, 2] + 1]
  triplets
}
