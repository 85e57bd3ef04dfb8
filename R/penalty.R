# Penalties per weight. The native fit counts lambda once per triplet, so a
# variable with n_j entries has its weights penalised lambda n_j w^2. Giving
# variable j's entries the value x (n_j / mean n)^(a / 2) instead of x leaves
# the model's family unchanged (its weights stand for the scaled values) and
# makes that penalty lambda n_j^(1 - a) (mean n)^a w^2: "weight" (a = 1)
# penalises every weight once, lambda times the mean count, as in ridge
# regression; "sqrt" (a = 1/2) penalises it lambda sqrt(n_j mean n); "entry"
# (a = 0) is the native penalty. lambda stays on its usual scale. Prediction
# scales new data's entries the same way.

penalty_exponents <- c(entry = 0, sqrt = 0.5, weight = 1)

check_penalty <- function(penalty) {
  if (!is.character(penalty) || length(penalty) == 0 || anyNA(penalty) ||
      !all(penalty %in% names(penalty_exponents)))
    stop_arg("`penalty` must be \"entry\", \"sqrt\" or \"weight\", not ", show_value(penalty), ".")
  penalty[1]
}

# (n_j / mean n)^(a / 2) for each of the `variables` variables, n_j the
# number of training triplets of variable j and the mean taken over the
# variables with entries. A variable without a training entry gets 0: its
# weights were never fitted, so new data's entries of it add nothing.
penalty_scale <- function(triplets, variables, penalty) {
  counts <- tabulate(triplets[, 2] + 1, variables)
  ratio <- counts / mean(counts[counts > 0])
  scale <- if (penalty == "weight") sqrt(ratio) else sqrt(sqrt(ratio))
  scale[counts == 0] <- 0
  scale
}

# Triplets with each value times its variable's scale; variables past the
# scale's end (unknown to the model) are left as they are.
scale_triplets <- function(triplets, scale) {
  known <- triplets[, 2] < length(scale)
  triplets[known, 3] <- triplets[known, 3] * scale[triplets[known, 2] + 1]
  triplets
}
