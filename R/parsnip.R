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
#' `penalty_type = "sqrt"` for [fm_train()]'s `penalty`.
#'
#' `fm_regression()`, the former name of the model, is deprecated: it warns
#' once per session and returns what `factorization_machine()` returns for
#' the same arguments; it will be removed in the next release.
#'
#' @param mode `"regression"` (the default) or `"classification"`.
#' @param engine The engine: `"veltrano"` (the default and only one).
#' @param factors The number of order-2 factors: a whole number (default
#'   that of [fm_train()] for the mode's family, 32).
#' @param penalty The `lambda` of order 2 (default that of [fm_train()] for
#'   the mode's family: 0.15 for regression, 0.08 for classification).
#' @param penalty_linear The `lambda` of order 1 (default that of
#'   [fm_train()] for the mode's family: 0.1 for regression, 0.05 for
#'   classification).
#' @param iter The number of sweeps (default that of [fm_train()] for the
#'   mode's family: 20).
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
#' settings not given take [fm_train()]'s defaults for `family`.
#'
#' @inheritParams fm_train
#' @param factors The number of order-2 factors.
#' @param penalty,penalty_linear `lambda` of orders 2 and 1.
#' @param penalty_type [fm_train()]'s `penalty`.
#' @param ... Further arguments of [fm_train()].
#' @return A model fitted by [fm_train()].
#' @keywords internal
#' @export
factorization_machine_fit <- function(formula, data, factors = NULL, penalty = NULL, penalty_linear = NULL,
                                      iter = NULL, penalty_type = NULL, family = "gaussian", ...) {
  defaults <- family_defaults(as_family(family), penalty_type)
  lambda <- lambda_per_order(defaults$lambda, 3)
  if (!is.null(penalty_linear)) lambda[1] <- penalty_linear
  if (!is.null(penalty)) lambda[2] <- penalty
  fm_train(formula, data = data, factors = c(1, if (is.null(factors)) defaults$factors[2] else factors),
           lambda = lambda, iter = if (is.null(iter)) defaults$iter else iter, penalty = penalty_type,
           family = family, progress = FALSE, ...)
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
                           func = list(pkg = "Veltrano", fun = fun), has_submodel = FALSE)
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
# workflow restored in a new session finds it.
.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("parsnip")) {
    register_parsnip()
  } else {
    setHook(packageEvent("parsnip", "onLoad"), function(...) register_parsnip())
  }
}
