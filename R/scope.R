# What a formula model keeps of the place it was fitted in: nothing. Its terms
# evaluate in base R's environment, so a model fitted inside a function does
# not hold that function's frame, and every variable of the formula comes
# from the data given to predict(), never from wherever the model is used.

# The terms as the model keeps them: evaluated in base R's environment, where
# the functions of base R (log(), sqrt(), I()) are found. Other functions are
# found on the search path, as for any code run at top level.
detached_terms <- function(terms) {
  environment(terms) <- baseenv()
  terms
}

# The variables of the terms that the data must hold: each one the data have,
# and each one they lack unless it is a constant of base R (pi, T, letters),
# which a formula may use as such.
formula_columns <- function(terms, data) {
  variables <- all.vars(terms)
  base <- vapply(variables, exists, TRUE, envir = baseenv(), inherits = FALSE)
  variables[variables %in% names(data) | !base]
}

# A formula fit without the environments it captured: the terms of its
# encoding, of its model frame (`model = TRUE`) and any formula object in its
# call (as do.call() writes one).
detach_environments <- function(fit) {
  fit$encoding$terms <- detached_terms(fit$encoding$terms)
  if (!is.null(fit$model)) attr(fit$model, "terms") <- detached_terms(attr(fit$model, "terms"))
  for (k in seq_along(fit$call)[-1]) {
    if (inherits(fit$call[[k]], "formula")) environment(fit$call[[k]]) <- baseenv()
  }
  fit
}
