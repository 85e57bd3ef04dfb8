# What a fit fits (its settings) apart from how it is fitted (its control).
# The settings are the family, the factors, lambda, iter, init_sd, the
# intercept and the penalty: the model keeps them as `settings`. The control
# is validation, early stopping, the progress bar, a warm start and threads:
# they change how the fit runs and what it reports, never its weights
# (early stopping keeps the weights of a sweep that a plain fit of that many
# sweeps gives). The defaults per family are written here once, for
# fm_train(), fm_cv() and the parsnip engine alike.

# The penalty form of a family's fits when `penalty` is left out.
default_penalty <- function(family) "sqrt"

# The defaults of each family and penalty form, chosen on the suite of
# bench/suite.R (see ?fm_train, section Defaults): per family and form, the
# candidate with the lowest mean over the suite's sets of (test loss / the
# best test loss of any candidate on that set), among those at least as good
# on MovieLens as the earlier defaults; the binomial "entry" keeps the
# earlier defaults (no candidate of the suite reached them). Order 3 was not
# in the suite: its lambda is that of order 2 ("entry": the earlier 0.05).
# `growth`: on wide data the default lambda grows as (variables / cases) to
# this power (wide_data_scale()).
defaults_by_family <- list(
  gaussian = list(
    entry = list(factors = c(1, 64), lambda = c(0.05, 0.1, 0.05), iter = 46, init_sd = 0.03, growth = 3.5),
    sqrt = list(factors = c(1, 64), lambda = c(0.2, 0.2, 0.2), iter = 20, init_sd = 0.03, growth = 2.5),
    weight = list(factors = c(1, 16), lambda = c(0.2, 0.8, 0.8), iter = 50, init_sd = 0.03, growth = 3.5)),
  binomial = list(
    entry = list(factors = c(1, 32), lambda = c(0.05, 0.08, 0.05), iter = 20, init_sd = 0.1, growth = 3.5),
    sqrt = list(factors = c(1, 16), lambda = c(0.05, 0.8, 0.8), iter = 25, init_sd = 0.03, growth = 2.5),
    weight = list(factors = c(1, 64), lambda = c(0.05, 3.2, 3.2), iter = 15, init_sd = 0.1, growth = 3.5))
)

# The factor of a default lambda on data with more variables than cases.
# Such data overfit at the lambda that suits long data (on the suite's bag
# of words, with 4.9 words that have an entry per training document, every
# form's defaults lost to the constant): with r the number of variables
# with an entry over the number of cases, the default lambda is multiplied
# by max(1, r)^growth, `growth` being the form's (3.5 "entry", 2.5 "sqrt",
# 3.5 "weight": of the powers 2 to 4 in halves at which both families'
# defaults beat the constant there, the one with the lowest mean loss over
# the constant; bench/wide_growth.R). Data with no more variables
# than cases keep the defaults as they are. `data`: the training data
# (triplets, or columns with their number of variables), less the rows
# `held` (a logical vector over the rows, or NULL) when a validation
# fraction holds some out.
wide_data_scale <- function(growth, data, held = NULL) {
  rows <- if (is.null(held)) data$rows else sum(!held)
  # held rows count with weight 0, so a variable counts when a kept row has it
  filled <- sum(entry_weights(data, if (!is.null(held)) as.double(!held)) > 0)
  max(1, filled / rows)^growth
}

# `settings` with the default lambda scaled for wide data (wide_data_scale())
# when the user left `lambda` out (`lambda` NULL).
data_settings <- function(settings, lambda, data, held = NULL) {
  if (!is.null(lambda)) return(settings)
  growth <- family_defaults(settings$family, settings$penalty)$growth
  settings$lambda <- settings$lambda * wide_data_scale(growth, data, held)
  settings
}

# The defaults of a family (anything as_family() takes) and penalty form
# (NULL: the family's).
family_defaults <- function(family, penalty = NULL) {
  family <- as_family(family)$family
  defaults_by_family[[family]][[if (is.null(penalty)) default_penalty(family) else check_penalty(penalty)]]
}

# The settings of a fit, checked; NULL takes the family's default, for the
# penalty form given (NULL: the family's). `family` is anything as_family()
# takes.
fit_settings <- function(family = "gaussian", factors = NULL, lambda = NULL, iter = NULL, init_sd = NULL,
                         intercept = TRUE, penalty = NULL) {
  family <- as_family(family)
  penalty <- if (is.null(penalty)) default_penalty(family$family) else check_penalty(penalty)
  defaults <- family_defaults(family, penalty)
  settings <- list(family = family$family, factors = if (is.null(factors)) defaults$factors else factors,
                   lambda = if (is.null(lambda)) defaults$lambda else lambda,
                   iter = if (is.null(iter)) defaults$iter else iter,
                   init_sd = if (is.null(init_sd)) defaults$init_sd else init_sd, intercept = intercept,
                   penalty = penalty)
  check_factors(settings$factors)
  check_lambda(settings$lambda, settings$factors)
  check_count(settings$iter, "iter")
  check_sd(settings$init_sd, "init_sd")
  check_flag(settings$intercept, "intercept")
  settings
}

# The control of a fit, checked: `validation` as given (a fraction, or data
# checked against `terms` for a formula fit), `patience`, `progress` (NULL:
# progress_default()), `start` (a model) and `threads`.
fit_control <- function(validation = NULL, patience = NULL, progress = NULL, start = NULL,
                        threads = default_threads(), terms = NULL) {
  check_validation_arg(validation, terms)
  if (!is.null(patience)) {
    check_count(patience, "patience")
    if (patience < 1) stop_arg("`patience` must be a whole number of 1 or more, or NULL, not ", show_value(patience), ".")
    if (is.null(validation))
      stop_arg("`patience` needs validation data to stop on: give `validation` as well.")
  }
  if (!is.null(progress)) check_flag(progress, "progress")
  if (!is.null(start) && !inherits(start, "veltrano_fm"))
    stop_arg("`start` must be a model fitted by fm_train(), not ", show_value(start), ".")
  check_threads(threads)
  list(validation = validation, patience = patience, progress = if (is.null(progress)) progress_default() else progress,
       start = start, threads = threads)
}

# `lambda` as one value per order, for `orders` orders: a single value stands
# for every order; a longer vector is used as given.
lambda_per_order <- function(lambda, orders) {
  if (length(lambda) == 1) rep(lambda, orders) else lambda
}

# Whether a progress bar is shown by default: in interactive sessions, not
# under R CMD check (which sets _R_CHECK_PACKAGE_NAME_) nor in tests.
progress_default <- function() {
  interactive() && !nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !nzchar(Sys.getenv("TESTTHAT"))
}

# The default number of threads: the option Veltrano.threads when set, else
# the cores available to this process (available_cores()), at most
# OMP_THREAD_LIMIT, and at most 2 in tests run on CRAN (testthat without
# NOT_CRAN = "true"). The fit and the prediction use fewer when their work is
# too short to pay for more; results do not depend on it.
default_threads <- function() {
  option <- getOption("Veltrano.threads")
  if (!is.null(option)) return(option)
  threads <- available_cores()
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) threads <- min(threads, limit)
  if (identical(Sys.getenv("TESTTHAT"), "true") && !identical(Sys.getenv("NOT_CRAN"), "true"))
    threads <- min(threads, 2L)
  as.integer(threads)
}

# The cores this process may use, as parallelly::availableCores() finds them:
# its CPU affinity, cgroup CPU sets and quotas, options(mc.cores),
# _R_CHECK_LIMIT_CORES_ under R CMD check (2), and the allocations of job
# schedulers (Slurm, PBS, SGE, LSF); at least 1.
available_cores <- function() {
  max(1L, as.integer(parallelly::availableCores()))
}
