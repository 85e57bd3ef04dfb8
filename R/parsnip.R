# The tidymodels engine: a parsnip model type fm_regression() with the engine
# "veltrano", registered when parsnip is loaded (parsnip is suggested, not
# imported), so that workflows and tune::tune_grid() can fit and tune it.

#' A factorization machine for tidymodels
#'
#' `fm_regression()` describes, for parsnip, a factorization machine of orders 1 and 2, fitted by [fm_train()] through the engine
#' `"veltrano"`: a regression (`family = "gaussian"`) or, in the
#' classification mode, for a two-level factor outcome, a logistic fit
#' (`family = "binomial"`), which predicts classes and probabilities. Its main arguments can be tuned with `tune::tune()`. The
#' engine is registered when the parsnip package is loaded; parsnip, and tune
#' for tuning, must be installed. Other arguments of [fm_train()] (`ids`,
#' `init_sd`, `lambda` of order 3 is not used) go to
#' `parsnip::set_engine("veltrano", ...)`, e.g. `ids = TRUE` to treat integer
#' columns as categories, or `penalty_type = "sqrt"` for [fm_train()]'s
#' `penalty`.
#'
#' @param mode `"regression"` (the default) or `"classification"`.
#' @param factors The number of order-2 factors: a whole number (default
#'   that of [fm_train()] for the mode's family, 32).
#' @param penalty The `lambda` of order 2 (default that of [fm_train()] for
#'   the family: 0.15 for regression).
#' @param penalty_linear The `lambda` of order 1 (default that of
#'   [fm_train()] for the family: 0.1 for regression).
#' @param iter The number of sweeps (default that of [fm_train()] for the
#'   family: 20 for regression).
#' @return A parsnip model of class `fm_regression`, to be given an engine and fitted.
#' @examples
#' if (requireNamespace("parsnip", quietly = TRUE)) {
#'   ratings <- data.frame(user = factor(c("a", "a", "b", "c", "c", "b")),
#'                         item = factor(c("p", "q", "p", "q", "r", "r")),
#'                         rating = c(4, 3, 5, 2, 4, 3))
#'   model <- parsnip::set_engine(fm_regression(factors = 2, iter = 5), "veltrano")
#'   fit <- parsnip::fit(model, rating ~ user + item, data = ratings)
#'   predict(fit, ratings)
#'   ratings$liked <- factor(ratings$rating >= 4)
#'   model2 <- parsnip::set_engine(fm_regression("classification", factors = 2, iter = 5), "veltrano")
#'   fit2 <- parsnip::fit(model2, liked ~ user + item, data = ratings)
#'   predict(fit2, ratings, type = "prob")
#' }
#' @export
fm_regression <- function(mode = "regression", factors = NULL, penalty = NULL, penalty_linear = NULL,
                          iter = NULL) {
  if (!requireNamespace("parsnip", quietly = TRUE))
    stop_arg("fm_regression() needs the parsnip package: install.packages(\"parsnip\").")
  if (!is.character(mode) || length(mode) != 1 || !mode %in% c("regression", "classification"))
    stop_arg("`mode` must be \"regression\" or \"classification\", not ", show_value(mode), ".")
  register_parsnip()
  args <- list(factors = rlang_enquo(substitute(factors), parent.frame()),
               penalty = rlang_enquo(substitute(penalty), parent.frame()),
               penalty_linear = rlang_enquo(substitute(penalty_linear), parent.frame()),
               iter = rlang_enquo(substitute(iter), parent.frame()))
  parsnip::new_model_spec("fm_regression", args = args, eng_args = NULL, mode = mode,
                          user_specified_mode = TRUE, method = NULL, engine = NULL,
                          user_specified_engine = FALSE)
}

# A quosure of an argument's expression, as parsnip keeps its arguments
# (rlang comes with parsnip).
rlang_enquo <- function(expr, env) rlang::new_quosure(expr, env)

#' @importFrom stats update
#' @method update fm_regression
#' @export
update.fm_regression <- function(object, parameters = NULL, factors = NULL, penalty = NULL,
                                 penalty_linear = NULL, iter = NULL, fresh = FALSE, ...) {
  args <- list(factors = rlang_enquo(substitute(factors), parent.frame()),
               penalty = rlang_enquo(substitute(penalty), parent.frame()),
               penalty_linear = rlang_enquo(substitute(penalty_linear), parent.frame()),
               iter = rlang_enquo(substitute(iter), parent.frame()))
  parsnip::update_spec(object = object, parameters = parameters, args_enquo_list = args, fresh = fresh,
                       cls = "fm_regression", ...)
}

#' Fit of the parsnip engine
#'
#' Called by parsnip for [fm_regression()] with the engine `"veltrano"`: a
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
fm_regression_fit <- function(formula, data, factors = NULL, penalty = NULL, penalty_linear = NULL,
                              iter = NULL, penalty_type = NULL, family = "gaussian", ...) {
  family <- check_family(family)
  penalty_type <- if (is.null(penalty_type)) default_penalty(family) else check_penalty(penalty_type)
  defaults <- family_defaults(family, penalty_type)
  lambda <- lambda_per_order(defaults$lambda, 3)
  if (!is.null(penalty_linear)) lambda[1] <- penalty_linear
  if (!is.null(penalty)) lambda[2] <- penalty
  fm_train(formula, data = data, factors = c(1, if (is.null(factors)) defaults$factors[2] else factors),
           lambda = lambda, iter = if (is.null(iter)) defaults$iter else iter, penalty = penalty_type,
           family = family, progress = FALSE, ...)
}

# Class probabilities as parsnip wants them: one column per level.
parsnip_probabilities <- function(results, object) {
  probabilities <- data.frame(1 - results, results)
  names(probabilities) <- object$lvl
  probabilities
}

# Registers fm_regression and its engine with parsnip, once per session.
register_parsnip <- function() {
  if ("fm_regression" %in% parsnip::get_model_env()$models) return(invisible())
  parsnip::set_new_model("fm_regression")
  for (mode in c("regression", "classification")) {
    parsnip::set_model_mode("fm_regression", mode)
    parsnip::set_model_engine("fm_regression", mode, "veltrano")
    parsnip::set_dependency("fm_regression", "veltrano", "Veltrano", mode = mode)
  }
  arg <- function(name, original, fun) {
    parsnip::set_model_arg(model = "fm_regression", eng = "veltrano", parsnip = name, original = original,
                           func = list(pkg = "dials", fun = fun), has_submodel = FALSE)
  }
  arg("factors", "factors", "num_comp")
  arg("penalty", "penalty", "penalty")
  arg("penalty_linear", "penalty_linear", "penalty")
  arg("iter", "iter", "epochs")
  for (mode in c("regression", "classification")) {
    parsnip::set_fit(model = "fm_regression", eng = "veltrano", mode = mode,
                     value = list(interface = "formula", protect = c("formula", "data"),
                                  func = c(pkg = "Veltrano", fun = "fm_regression_fit"),
                                  defaults = list(family = if (mode == "regression") "gaussian" else "binomial")))
    parsnip::set_encoding(model = "fm_regression", eng = "veltrano", mode = mode,
                          options = list(predictor_indicators = "none", compute_intercept = FALSE,
                                         remove_intercept = FALSE, allow_sparse_x = FALSE))
  }
  parsnip::set_pred(model = "fm_regression", eng = "veltrano", mode = "regression", type = "numeric",
                    value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data))))
  parsnip::set_pred(model = "fm_regression", eng = "veltrano", mode = "classification", type = "class",
                    value = list(pre = NULL, post = NULL, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data),
                                             type = "class")))
  parsnip::set_pred(model = "fm_regression", eng = "veltrano", mode = "classification", type = "prob",
                    value = list(pre = NULL, post = parsnip_probabilities, func = c(fun = "predict"),
                                 args = list(object = quote(object$fit), newdata = quote(new_data),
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
