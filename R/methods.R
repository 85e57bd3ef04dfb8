#' Print and summarise a fitted factorization machine
#'
#' `print()` shows the call and what the model is at a glance: its orders and
#' factors, the numbers of variables and training cases, and for a gaussian
#' fit the target range and the training RMSE of the fitted values clamped to
#' the target range, as [predict()][predict.veltrano_fm] gives them, and
#' beside it that of the fitted values unclamped; for a binomial fit the two
#' classes and the training log-loss and AUC (weighted by the case weights
#' when there are any). `summary()` checks the model as `print()` does and
#' adds the settings of the fit (sweeps, initial sd, intercept), the threads
#' the fit's set-up and sweeps ran on and, for each
#' order, the size of its weights.
#'
#' @param x A model fitted by [fm_train()], or its summary.
#' @param object A model fitted by [fm_train()].
#' @param digits The number of significant digits shown: a whole number;
#'   default `getOption("digits") - 3`.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `summary.veltrano_fm`: a list with the call, a data frame `orders`
#'   (order, factors, lambda, weights, RMS weight), the intercept, the counts,
#'   the target range, the training scores (`rmse`, clamped, and
#'   `rmse_unclamped`; for a binomial fit `logloss` and `auc`) and the fit's
#'   settings (`iter`, `init_sd`, `intercept_fitted`) and `threads_used`, the
#'   threads the set-up and the sweeps ran on (`NULL` for models of earlier
#'   releases).
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(40, 1, 0.4), 10, 4)
#' fit <- fm_train(x, rowSums(x), factors = c(1, 2), iter = 5)
#' print(fit)
#' summary(fit)
#' @name veltrano_fm-methods
NULL

#' @rdname veltrano_fm-methods
#' @method print veltrano_fm
#' @export
print.veltrano_fm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  x <- check_model(x)
  cat("Factorization machine\n\n")
  print_call(x$call)
  print_lines(overview_lines(x, digits))
  invisible(x)
}

#' @rdname veltrano_fm-methods
#' @method summary veltrano_fm
#' @export
summary.veltrano_fm <- function(object, ...) {
  object <- check_model(object)
  factors <- object$factors
  settings <- object$settings
  shown <- seq_len(max(c(1, which(factors > 0))))
  starts <- 1 + object$variables * c(0, cumsum(factors))
  rms <- vapply(shown, function(d) {
    block <- object$weights[seq_len(object$variables * factors[d]) + starts[d]]
    if (length(block)) sqrt(mean(block^2)) else NA_real_
  }, 0)
  orders <- data.frame(order = shown, factors = factors[shown],
                       lambda = lambda_per_order(settings$lambda, length(shown))[shown],
                       weights = object$variables * factors[shown], rms_weight = rms)
  orders$lambda[orders$order > 3] <- NA
  structure(list(call = object$call, orders = orders, intercept = object$weights[1],
                 variables = object$encoding$ncol, model_variables = object$variables,
                 traincases = object$traincases, target = c(object$min.target, object$max.target),
                 rmse = object$rmse, rmse_unclamped = object$rmse_unclamped, iter = settings$iter,
                 init_sd = settings$init_sd, intercept_fitted = settings$intercept, family = object$family,
                 classes = object$classes, logloss = object$logloss, auc = object$auc,
                 threads_used = object$threads.used),
            class = "summary.veltrano_fm")
}

#' @rdname veltrano_fm-methods
#' @method print summary.veltrano_fm
#' @export
print.summary.veltrano_fm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Factorization machine\n\n")
  print_call(x$call)
  print_lines(c(
    "intercept" = paste0(format(x$intercept, digits = digits),
                         if (!x$intercept_fitted) " (not fitted)" else ""),
    "variables" = variables_text(x$variables, x$model_variables),
    "training cases" = format(x$traincases, big.mark = ","),
    fm_family(x$family)$score_lines(x, x$target, digits),
    "sweeps" = format(x$iter),
    "initial sd" = format(x$init_sd, digits = digits),
    if (!is.null(x$threads_used))
      c("threads used" = paste0(x$threads_used[["setup"]], " (set-up), ", x$threads_used[["sweeps"]], " (sweeps)"))))
  cat("\n")
  orders <- x$orders
  orders$rms_weight <- format(orders$rms_weight, digits = digits)
  names(orders) <- c("order", "factors", "lambda", "weights", "RMS weight")
  print(orders, row.names = FALSE)
  invisible(x)
}

overview_lines <- function(x, digits) {
  c("orders (factors)" = orders_text(x$factors),
    "variables" = variables_text(x$encoding$ncol, x$variables),
    "training cases" = format(x$traincases, big.mark = ","),
    model_family(x)$score_lines(x, c(x$min.target, x$max.target), digits))
}

# The training RMSE of the clamped fitted values (those predict() gives),
# and beside it that of the fitted values as the model computes them: a clamp
# can hide a fit that went far outside the targets' range. Models of the
# first release hold the clamped one alone.
rmse_text <- function(rmse, unclamped, digits) {
  text <- format(rmse, digits = digits)
  if (!is.null(unclamped)) text <- paste0(text, " (unclamped: ", format(unclamped, digits = digits), ")")
  text
}

orders_text <- function(factors) {
  used <- which(factors > 0)
  if (length(used) == 0) return("intercept only")
  text <- paste0(used, " (", factors[used], ")", collapse = ", ")
  if (any(used > 3)) text <- paste0(text, "; orders above 3 add nothing")
  text
}

# The model holds weights up to the last variable with a training entry.
variables_text <- function(variables, model_variables) {
  text <- format(variables, big.mark = ",")
  if (model_variables < variables)
    text <- paste0(text, " (", format(variables - model_variables, big.mark = ","),
                   " at the end without entries)")
  text
}

range_text <- function(target, digits) {
  paste(format(target[1], digits = digits), "to", format(target[2], digits = digits))
}

print_call <- function(call) {
  cat("Call:\n", paste(deparse(call, width.cutoff = 70L), collapse = "\n"), "\n\n", sep = "")
}

print_lines <- function(values) {
  labels <- formatC(names(values), width = -max(nchar(names(values))))
  cat(paste0("  ", labels, "  ", values, "\n"), sep = "")
}
