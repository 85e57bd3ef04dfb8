# The plots: the learning curve of a fit with validation data, and the
# cross-validated score of fm_cv() by sweeps or by lambda.

#' Learning curve of a fitted factorization machine
#'
#' Draws the training and validation RMSE (for a binomial fit the log-loss)
#' after each sweep of a fit made with validation data
#' (`fm_train(..., validation = )`), and marks the sweep whose weights the
#' model keeps when the fit stopped early.
#'
#' @param x A model fitted by [fm_train()] with `validation`.
#' @param log Which axes are logarithmic, as for [plot()]: `""` (the default)
#'   or `"x"`, `"y"`, `"xy"`.
#' @param ... Further graphical parameters passed to [plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(400, 1, 0.3), 100, 4)
#' y <- drop(x %*% c(1, -1, 2, 0)) + rnorm(100, sd = 0.3)
#' fit <- fm_train(x, y, factors = c(1, 2), iter = 15, validation = 0.25)
#' fit$trace
#' plot(fit)
#' @export
plot.veltrano_fm <- function(x, log = "", ...) {
  x <- check_model(x)
  trace <- x$trace
  if (is.null(trace))
    stop_arg("the model has no trace: fit it with `validation` (a fraction of the rows or ",
             "validation data) to record the RMSE after every sweep.")
  family <- model_family(x)
  measure <- family$measure
  train <- trace[[paste0("train_", measure)]]
  valid <- trace[[paste0("valid_", measure)]]
  values <- c(train, valid)
  graphics::plot(trace$sweep, train, type = "b", pch = 16, col = "#0072B2", log = log,
                 ylim = range(values[is.finite(values)]), xlab = "sweep", ylab = family$measure_label,
                 main = "Learning curve", ...)
  graphics::lines(trace$sweep, valid, type = "b", pch = 17, col = "#D55E00")
  if (!is.null(x$best.sweep)) graphics::abline(v = x$best.sweep, lty = 2, col = "grey40")
  graphics::legend("topright", c("training", "validation", if (!is.null(x$best.sweep)) "kept sweep"),
                   col = c("#0072B2", "#D55E00", "grey40"), pch = c(16, 17, NA),
                   lty = c(1, 1, if (!is.null(x$best.sweep)) 2), bg = "white")
  invisible(x)
}

#' @rdname veltrano_cv-methods
#' @method plot veltrano_cv
#' @export
plot.veltrano_cv <- function(x, type = c("sweeps", "lambda"), order = 2, ...) {
  type <- match.arg(type)
  cv <- x$cv
  m <- fm_family(x$family)$measure
  label <- fm_family(x$family)$measure_label
  points <- split(cv, cv$point)
  cols <- grDevices::hcl.colors(max(2, length(points)), "Dark 3")
  bars <- function(at, mean, se, col) {
    ok <- is.finite(se) & se > 0
    if (any(ok)) graphics::arrows(at[ok], (mean - se)[ok], at[ok], (mean + se)[ok], angle = 90,
                                  code = 3, length = 0.03, col = col)
  }
  if (type == "sweeps") {
    graphics::plot(range(cv$sweep), range(c(cv[[m]] - cv$se, cv[[m]] + cv$se), na.rm = TRUE), type = "n",
                   xlab = "sweeps (iter)", ylab = paste("CV", label), main = paste("Cross-validated", label, "by sweeps"), ...)
    for (k in seq_along(points)) {
      p <- points[[k]]
      graphics::lines(p$sweep, p[[m]], col = cols[k], lwd = 2)
      bars(p$sweep, p[[m]], p$se, cols[k])
    }
    graphics::points(x$best$iter, x$best[[m]], pch = 8, cex = 1.5)
    if (length(points) > 1)
      graphics::legend("topright", paste0("factors ", vapply(points, function(p) p$factors[1], ""), "; lambda ",
                                          vapply(points, function(p) p$lambda[1], "")),
                       col = cols, lwd = 2, bg = "white", cex = 0.8)
    return(invisible(x))
  }
  at_best <- do.call(rbind, lapply(points, function(p) p[which.min(p[[m]]), ]))
  value <- vapply(x$grid, function(g) lambda_per_order(g$lambda, 3)[order], 0)[at_best$point]
  rest <- vapply(x$grid, function(g) {
    l <- lambda_per_order(g$lambda, 3)
    paste0("factors ", paste(g$factors, collapse = ", "), "; other lambda ", paste(l[-order], collapse = ", "))
  }, "")[at_best$point]
  groups <- split(seq_along(value), rest)
  positive <- all(value > 0)
  graphics::plot(range(value), range(c(at_best[[m]] - at_best$se, at_best[[m]] + at_best$se), na.rm = TRUE),
                 type = "n", log = if (positive) "x" else "", xlab = paste0("lambda of order ", order),
                 ylab = paste("CV", label, "(at the best sweep)"), main = paste("Cross-validated", label, "by lambda"), ...)
  for (k in seq_along(groups)) {
    i <- groups[[k]][order(value[groups[[k]]])]
    graphics::lines(value[i], at_best[[m]][i], type = "b", pch = 16, col = cols[k], lwd = 2)
    bars(value[i], at_best[[m]][i], at_best$se[i], cols[k])
  }
  if (length(groups) > 1) graphics::legend("topright", names(groups), col = cols[seq_along(groups)], lwd = 2,
                                           bg = "white", cex = 0.8)
  invisible(x)
}

