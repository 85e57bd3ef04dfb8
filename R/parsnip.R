# The tidymodels model: a parsnip model type factorization_machine() with
# the engine "veltrano", registered when parsnip is loaded (parsnip is
# suggested, not imported), so that workflows and tune::tune_grid() can fit
# and tune it. fm_regression() is its former name, kept as a deprecated alias.

#' A factorization machine for tidymodels
#'
#' `factorization_machine()` describes, for parsnip, a factorization machine
#' of orders 1 and 2 fitted by [fm_train()] through the engine `"veltrano"`:
#' in the regression mode a fit of the squared error (`family = "gaussian"`),
#' in the classification mode, for a two-level factor outcome, a logistic fit
#' (`family = "binomial"`) that predicts classes and probabilities (the
#' second level is the event). Its main arguments can be tuned with
#' `tune::tune()`. The model is registered with parsnip when parsnip is
#' loaded; parsnip, and tune for tuning, must be installed. Other arguments
#' of [fm_train()] go to `parsnip::set_engine("veltrano", ...)`: for example
#' `ids = TRUE` to treat integer columns as categories, `init_sd`, or
#' `penalty_type = "weight"` for [fm_train()]'s `penalty`.
#'
#' Arguments left out take the defaults of [fm_train()] for the mode's
#' family and the penalty form (`penalty_type`, else the family's), from
#' the table in the section Defaults of [fm_train()]: a model with no
#' arguments fits what `fm_train()` fits with no arguments.
#'
#' When `iter` is tuned, `tune` fits each point of the other parameters once,
#' with the largest `iter`, and scores the smaller values from that fit: the
#' fit keeps its weights after every sweep, and its predictions after `k`
#' sweeps are bit for bit those of a fit with `iter = k` from the same seed.
#' The weights kept take `iter` times the model's weights in memory; the
#' engine argument `keep_sweeps = FALSE` keeps only the last (for a large
#' model that is not tuned over `iter`).
#'
#' `fm_regression()`, the former name of the model, is deprecated: it warns
#' once per session and returns what `factorization_machine()` returns for
#' the same arguments; it will be removed in the next release.
#'
#' @param mode `"regression"` (the default) or `"classification"`.
#' @param engine The engine: `"veltrano"` (the default and only one).
#' @param factors The number of order-2 factors: a whole number (`NULL`, the
#'   default: the factors of [fm_train()]'s default).
#' @param penalty The `lambda` of order 2 (`NULL`, the default: that of
#'   [fm_train()]'s default).
#' @param penalty_linear The `lambda` of order 1 (`NULL`, the default: that
#'   of [fm_train()]'s default).
#' @param iter The number of sweeps (`NULL`, the default: that of
#'   [fm_train()]'s default).
#' @return A parsnip model of class `factorization_machine`,
#'   to be fitted with `parsnip::fit()` or put in a workflow.
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE)) {
#'   ratings <- data.frame(user = factor(c("a", "a", "b", "c", "c", "b")),
#'                         item = factor(c("p", "q", "p", "q", "r", "r")),
#'                         rating = c(4, 3, 5, 2, 4, 3))
#'   set.seed(1)
#'   fit <- parsnip::fit(factorization_machine(factors = 2, iter = 5), rating ~ user + item,
#'                       data = ratings)
#'   predict(fit, ratings)
#'   ratings$liked <- factor(ratings$rating >= 4)
#'   set.seed(1)
#'   fit2 <- parsnip::fit(factorization_machine("classification", factors = 2, iter = 5),
#'                        liked ~ user + item, data = ratings)
#'   predict(fit2, ratings, type = "prob")
#' }
#' @export
factorization_machine <- function(mode = "regression", engine = "veltrano", factors = NULL, penalty = NULL,
                                  penalty_linear = NULL, iter = NULL) {
  args <- list(factors = rlang_enquo(substitute(factors), parent.frame()),
               penalty = rlang_enquo(substitute(penalty), parent.frame()),
               penalty_linear = rlang_enquo(substitute(penalty_linear), parent.frame()),
               iter = rlang_enquo(substitute(iter), parent.frame()))
  new_fm_model(mode, !missing(mode), engine, !missing(engine), args)
}

#' @rdname factorization_machine
#' @export
fm_regression <- function(mode = "regression", factors = NULL, penalty = NULL, penalty_linear = NULL,
                          iter = NULL) {
  if (!isTRUE(deprecation$fm_regression)) {
    deprecation$fm_regression <- TRUE
    warning(warningCondition(paste0("`fm_regression()` is deprecated and will be removed in the next release: ",
                                    "use `factorization_machine()`, which takes the same arguments. ",
                                    "This warning is shown once per session."),
                             old = "fm_regression", new = "factorization_machine", package = "Veltrano",
                             class = "deprecatedWarning"))
  }
  call <- match.call()
  call[[1]] <- factorization_machine
  eval(call, parent.frame())
}

# The deprecation warnings already given in this session.
deprecation <- new.env(parent = emptyenv())

# The parsnip model, once its arguments are quosures.
new_fm_model <- function(mode, user_mode, engine, user_engine, args) {
  if (!requireNamespace("parsnip", quietly = TRUE))
    stop_arg("factorization_machine() needs the parsnip package: install.packages(\"parsnip\").")
  if (!is.character(mode) || length(mode) != 1 || !mode %in% c("regression", "classification"))
    stop_arg("`mode` must be \"regression\" or \"classification\", not ", show_value(mode), ".")
  if (!identical(engine, "veltrano"))
    stop_arg("`engine` must be \"veltrano\", not ", show_value(engine), ".")
  register_parsnip()
  parsnip::new_model_spec("factorization_machine", args = args, eng_args = NULL, mode = mode,
                          user_specified_mode = user_mode, method = NULL, engine = engine,
                          user_specified_engine = user_engine)
}

# A quosure of an argument's expression, as parsnip keeps its arguments
# (rlang comes with parsnip).
rlang_enquo <- function(expr, env) rlang::new_quosure(expr, env)

#' @importFrom stats update
#' @method update factorization_machine
#' @export
update.factorization_machine <- function(object, parameters = NULL, factors = NULL, penalty = NULL,
                                         penalty_linear = NULL, iter = NULL, fresh = FALSE, ...) {
  args <- list(factors = rlang_enquo(substitute(factors), parent.frame()),
               penalty = rlang_enquo(substitute(penalty), parent.frame()),
               penalty_linear = rlang_enquo(substitute(penalty_linear), parent.frame()),
               iter = rlang_enquo(substitute(iter), parent.frame()))
  parsnip::update_spec(object = object, parameters = parameters, args_enquo_list = args, fresh = fresh,
                       cls = "factorization_machine", ...)
}

#' Fit of the parsnip engine
#'
#' Called by parsnip for [factorization_machine()] with the engine `"veltrano"`: a
#' formula fit by [fm_train()] with order-2 `factors` and the two penalties;
#' settings not given take [fm_train()]'s defaults for `family` (and for
#' `penalty_type`, the penalty form).
#'
#' @inheritParams fm_train
#' @param factors The number of order-2 factors.
#' @param penalty,penalty_linear `lambda` of orders 2 and 1.
#' @param penalty_type [fm_train()]'s `penalty`.
#' @param keep_sweeps `TRUE` (the default) to keep the weights after every
#'   sweep, so that `tune` scores every `iter` value from one fit; `FALSE`
#'   keeps only the last.
#' @param ... Further arguments of [fm_train()].
#' @return A model fitted by [fm_train()].
#' @keywords internal
#' @export
factorization_machine_fit <- function(formula, data, factors = NULL, penalty = NULL, penalty_linear = NULL,
                                      iter = NULL, penalty_type = NULL, family = "gaussian", keep_sweeps = TRUE,
                                      ...) {
  check_flag(keep_sweeps, "keep_sweeps")
  lambda <- NULL
  if (!is.null(penalty) || !is.null(penalty_linear)) {
    lambda <- lambda_per_order(family_defaults(as_family(family), penalty_type)$lambda, 3)
    if (!is.null(penalty_linear)) lambda[1] <- penalty_linear
    if (!is.null(penalty)) lambda[2] <- penalty
  }
  fit <- function() {
    fm_train(formula, data = data, factors = if (!is.null(factors)) c(1, factors), lambda = lambda, iter = iter,
             penalty = penalty_type, family = family, progress = FALSE, ...)
  }
  if (keep_sweeps) keeping_sweeps(fit()) else fit()
}

#' Tuning ranges of the factorization machine's parameters
#'
#' The dials parameters that [factorization_machine()] gives `tune`: the
#' order-2 `factors` on a log2 scale from 4 to 256, `penalty` and
#' `penalty_linear` (lambda of orders 2 and 1, on the scale every penalty
#' form shares) on a log10 scale from 0.01 to 5, around the defaults (the
#' range of [fm_cv()]'s lambda path and beyond), and `iter` from 5 to 60
#' sweeps. They need the dials package.
#'
#' @param range The range, on the transformed scale (log2 for `fm_factors()`,
#'   log10 for `fm_penalty()`, sweeps for `fm_iter()`).
#' @param trans The transformation, as dials takes it.
#' @return A dials quantitative parameter.
#' @examples
#' if (requireNamespace("dials", quietly = TRUE)) {
#'   fm_factors()
#'   dials::grid_regular(fm_factors(), fm_penalty(), levels = 3)
#' }
#' @export
fm_factors <- function(range = c(2, 8), trans = scales::transform_log2()) {
  dials::new_quant_param(type = "integer", range = range, inclusive = c(TRUE, TRUE), trans = trans,
                         label = c(fm_factors = "# Order-2 Factors"), finalize = NULL)
}

#' @rdname fm_factors
#' @export
fm_penalty <- function(range = c(-2, log10(5)), trans = scales::transform_log10()) {
  dials::new_quant_param(type = "double", range = range, inclusive = c(TRUE, TRUE), trans = trans,
                         label = c(fm_penalty = "Lambda"), finalize = NULL)
}

#' @rdname fm_factors
#' @export
fm_iter <- function(range = c(5L, 60L), trans = NULL) {
  dials::new_quant_param(type = "integer", range = range, inclusive = c(TRUE, TRUE), trans = trans,
                         label = c(fm_iter = "# Sweeps"), finalize = NULL)
}

# Class probabilities as parsnip wants them: one column per level.
parsnip_probabilities <- function(results, object) {
  probabilities <- data.frame(1 - results, results)
  names(probabilities) <- object$lvl
  probabilities
}

# Registers the model type and its engine with parsnip, once per session.
register_parsnip <- function() {
  model <- "factorization_machine"
  if (model %in% parsnip::get_model_env()$models) return(invisible())
  parsnip::set_new_model(model)
  for (mode in c("regression", "classification")) {
    parsnip::set_model_mode(model, mode)
    parsnip::set_model_engine(model, mode, "veltrano")
    parsnip::set_dependency(model, "veltrano", "Veltrano", mode = mode)
  }
  arg <- function(name, fun) {
    parsnip::set_model_arg(model = model, eng = "veltrano", parsnip = name, original = name,
                           func = list(pkg = "Veltrano", fun = fun), has_submodel = name == "iter")
  }
  arg("factors", "fm_factors")
  arg("penalty", "fm_penalty")
  arg("penalty_linear", "fm_penalty")
  arg("iter", "fm_iter")
  for (mode in c("regression", "classification")) {
    parsnip::set_fit(model = model, eng = "veltrano", mode = mode,
                     value = list(interface = "formula", protect = c("formula", "data"),
                                  func = c(pkg = "Veltrano", fun = "factorization_machine_fit"),
                                  defaults = list(family = if (mode == "regression") "gaussian" else "binomial")))
    parsnip::set_encoding(model = model, eng = "veltrano", mode = mode,
                          options = list(predictor_indicators = "none", compute_intercept = FALSE,
                                         remove_intercept = FALSE, allow_sparse_x = FALSE))
  }
  registerS3method("multi_predict", "_veltrano_fm", multi_predict_fm, envir = asNamespace("parsnip"))
  parsnip::set_pred(model = model, eng = "veltrano", mode = "regression", type = "numeric",
                    value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data), unseen = "ignore")))
  parsnip::set_pred(model = model, eng = "veltrano", mode = "classification", type = "class",
                    value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data), unseen = "ignore",
                                             type = "class")))
  parsnip::set_pred(model = model, eng = "veltrano", mode = "classification", type = "prob",
                    value = list(pre = NULL, post = parsnip_probabilities, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data), unseen = "ignore",
                                             type = "response")))
  invisible()
}

# When parsnip is loaded (now or later), the engine is registered, so that a
# workflow restored in a new session finds it; when tune is, the model's
# min_grid() method.
.onLoad <- function(libname, pkgname) {
  on_load("parsnip", register_parsnip)
  on_load("tune", function() {
    registerS3method("min_grid", "factorization_machine", min_grid_fm, envir = asNamespace("tune"))
  })
}

# Runs `register()` once `package` is loaded: now, or when it loads.
on_load <- function(package, register) {
  if (isNamespaceLoaded(package)) register() else setHook(packageEvent(package, "onLoad"), function(...) register())
}

# tune's min_grid() for the model: one fit per point of the other
# parameters, with the largest `iter`; the smaller values are its submodels,
# scored by multi_predict() from the weights the fit kept.
min_grid_fm <- function(x, grid, ...) {
  grid <- tibble::new_tibble(lapply(grid, identity), nrow = nrow(grid))
  for (name in names(grid)) if (is.factor(grid[[name]])) grid[[name]] <- as.character(grid[[name]])
  params <- tune::extract_parameter_set_dials(x)
  sweeps <- params$id[params$name == "iter"]
  if (nrow(grid) == 0 || length(sweeps) != 1 || !sweeps %in% names(grid)) {
    grid$.submodels <- rep(list(list()), nrow(grid))
    return(grid)
  }
  others <- setdiff(names(grid), sweeps)
  group <- if (length(others)) vctrs::vec_group_id(grid[others]) else rep(1L, nrow(grid))
  rows <- split(seq_len(nrow(grid)), group)
  fits <- grid[vapply(rows, function(r) r[which.max(grid[[sweeps]][r])], 1L), , drop = FALSE]
  fits$.submodels <- unname(lapply(rows, function(r) {
    values <- grid[[sweeps]][r]
    smaller <- values[values != max(values)]
    if (length(smaller)) stats::setNames(list(smaller), sweeps) else list()
  }))
  fits
}

#' Predictions of the parsnip engine at several numbers of sweeps
#'
#' parsnip's `multi_predict()` for a fit of [factorization_machine()]: the
#' predictions after each of `iter` sweeps, from the weights the fit kept
#' after every sweep (the engine's `keep_sweeps`), bit for bit those of a fit
#' with that `iter` and the same seed. `tune` scores every `iter` value of a
#' grid this way, from one fit with the largest.
#'
#' @param object A parsnip fit of [factorization_machine()].
#' @param new_data A data frame.
#' @param type `"numeric"` (regression), `"class"` or `"prob"`
#'   (classification); the default is the mode's first.
#' @param iter Whole numbers from 1 to the fit's `iter` (default: the fit's).
#' @param ... Further arguments of `predict()`.
#' @return A tibble with one row per row of `new_data` and a list column
#'   `.pred` of tibbles, each with a column `iter` and the predictions.
#' @keywords internal
multi_predict_fm <- function(object, new_data, type = NULL, iter = NULL, ...) {
  fit <- object$fit
  swept <- fit$settings$iter
  if (is.null(iter)) iter <- swept
  if (!is.numeric(iter) || !length(iter) || anyNA(iter) || any(iter != round(iter)) || any(iter < 1) ||
      any(iter > swept))
    stop_arg("`iter` must be whole numbers from 1 to the fit's ", swept, " sweeps, not ", show_value(iter), ".")
  if (is.null(type)) type <- if (fit$settings$family == "gaussian") "numeric" else "class"
  iter <- sort(unique(as.integer(iter)))
  predictions <- lapply(iter, function(k) {
    at <- object
    at$fit <- model_after_sweeps(fit, k)
    p <- tibble::as_tibble(stats::predict(at, new_data, type = type, ...))
    p$.row <- seq_len(nrow(p))
    tibble::add_column(p, iter = k, .before = 1)
  })
  long <- do.call(vctrs::vec_rbind, predictions)
  long <- long[order(long$.row, long$iter), , drop = FALSE]
  by_row <- vctrs::vec_split(long[setdiff(names(long), ".row")], long$.row)
  tibble::tibble(.pred = by_row$val)
}

# The model of a fit after `sweeps` of its sweeps, from the weights it kept:
# bit for bit a fit with iter = sweeps (early stopping: the best sweep up to
# there, by the fit's own rule).
model_after_sweeps <- function(fit, sweeps) {
  if (!is.null(fit$best.sweep)) {
    scores <- fit$trace[[3]][seq_len(min(sweeps, nrow(fit$trace)))]
    sweeps <- best_sweep(scores)
    if (sweeps == fit$best.sweep) return(fit)
  } else if (sweeps == fit$settings$iter) {
    return(fit)
  }
  kept <- match(sweeps, fit$kept$sweeps)
  if (is.na(kept))
    stop_arg("the fit kept only the weights of its last sweep (fitted with the engine's `keep_sweeps = FALSE`, ",
             "or by an earlier release): predictions after ", sweeps, " sweeps need a fit that keeps them.")
  fit$weights <- fit$kept$weights[[kept]]
  fit$kept <- NULL
  fit
}

# The sweep early stopping keeps among validation scores: the first, then
# each lower one, or a number where the best so far is not.
best_sweep <- function(scores) {
  best <- 1L
  for (k in seq_along(scores)[-1]) {
    if (isTRUE(scores[k] < scores[best]) || (is.na(scores[best]) && !is.na(scores[k]))) best <- k
  }
  best
}
