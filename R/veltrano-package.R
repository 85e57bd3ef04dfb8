#' Veltrano: higher-order factorization machines by coordinate descent
#'
#' Fits factorization machines of interaction orders 1 to 3 on sparse data
#' with [fm_train()]: regression (squared error, `family = "gaussian"`) and
#' binary classification (log-loss, `family = "binomial"`), with optional
#' case weights, and predicts values, probabilities or classes with
#' [predict()][predict.veltrano_fm]. Data come as matrices (dense, Matrix or
#' slam sparse forms) or as formulas on data frames, whose factor columns
#' become sparse one-hot variables. Fits are exact and reproducible: every
#' floating-point operation of the fit is fixed, the result is the same bits
#' at every number of threads, and the initial weights come from R's
#' random-number generator, so [set.seed()] fixes a fit bit for bit.
#'
#' A fit can be monitored on validation data and stopped early
#' (`validation`, `patience`, [plot()][plot.veltrano_fm]); [fm_cv()] chooses
#' `factors`, `lambda` and the number of sweeps by cross-validation;
#' [factorization_machine()] is the model for tidymodels; [tidy()],
#' [glance()] and [augment()] give broom summaries. The model and its fit are
#' described in [veltrano-model]; `vignette("tuning", package = "Veltrano")`
#' tells how to choose the settings, on [movielens_split()].
#'
#' @keywords internal
#' @useDynLib Veltrano, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom Matrix drop0 sparseMatrix
#' @importFrom methods as is
#' @importFrom stats coef fitted nobs predict residuals weights
"_PACKAGE"

#' The model and how it is fitted
#'
#' @description
#' A factorization machine predicts a target from a sparse set of (variable,
#' value) entries of a case. With x_j the value of variable j in the case
#' (absent entries are zero), the model's value is
#'
#' \deqn{\hat y = w_0 + \sum_{o=1}^{3} \sum_{f=1}^{K_o} \sum_{j_1 < \dots < j_o}
#'   \prod_{t=1}^{o} v^{(o)}_{f, j_t} x_{j_t}}{y = w0 + sum over orders o,
#'   factors f and sets of o distinct entries of the product of v[o, f, j] x[j]}
#'
#' that is, an intercept, and for each order o and each of its K_o factors
#' the sum over every set of o distinct entries of the case of the product of
#' their terms. Each factor has one weight per variable. Order 1 is a linear
#' model (a bias per variable); an order-2 factor scores every pair of
#' entries by the product of their weights, so the order-2 part is a low-rank
#' model of all pairwise interactions; order 3 does the same for triples. The
#' sums over pairs and triples are never enumerated: per case and factor, the
#' power sums P_s of the terms give them as (P_1^2 - P_2) / 2 and
#' (P_1^3 - 3 P_1 P_2 + 2 P_3) / 6.
#'
#' In a regression (`family = "gaussian"`) the model's value is the
#' prediction. In a binary classification (`family = "binomial"`) it is the
#' linear predictor \eqn{\eta}{eta}, on the log-odds scale: the predicted
#' probability of the event is the logistic function
#' \eqn{1 / (1 + e^{-\eta})}{1 / (1 + exp(-eta))} of it (with order 1
#' alone, the model is a logistic regression).
#'
#' @section The fit:
#' Training minimises the loss of the cases plus a ridge penalty. The loss is
#' the sum over the cases of the squared error (`family = "gaussian"`) or of
#' the log-loss, the negative log-likelihood of the 0/1 targets
#' (`family = "binomial"`), each case counted with its case weight (1
#' without `weights`). The penalty of a weight of order o is
#' \eqn{\lambda_o} times its square, counted once for each entry of its
#' variable (with that entry's case weight). The fit starts from normal
#' weights with standard deviation `init_sd` drawn from R's generator and
#' runs `iter` sweeps of coordinate descent: a sweep updates the intercept,
#' then each weight of orders 1, 2 and 3 in turn, in a fixed order, with all
#' others held fixed. With every other weight fixed the model's value is
#' linear in any one weight, so each update has a closed form.
#'
#' * Squared error: the update sets the weight to its best value, the sum,
#'   over the variable's entries, of the target less the prediction without
#'   this weight, times the derivative of the prediction by the weight,
#'   divided by the sum of the squared derivatives plus \eqn{\lambda_o} per
#'   entry; the intercept becomes the mean of the targets less the rest of
#'   the model.
#' * Log-loss: the loss has no closed-form minimum in a weight, so each sweep
#'   minimises a quadratic bound of it that touches it where the sweep
#'   starts, using that the curvature of the log-loss in \eqn{\eta}{eta} is
#'   at most 1/4: with \eqn{g_i}{g_i} the probability less the target of case
#'   \eqn{i}{i} at the sweep's start, the bound is a squared error with
#'   working residuals \eqn{4 g_i}{4 g_i} (moved by every update, as the
#'   residuals of a squared fit are) and penalty \eqn{4 \lambda_o}{4 lambda_o},
#'   so the sweep runs the updates of squared error on it. A sweep therefore
#'   never raises the penalised log-loss, computes the probabilities once
#'   per case and costs about what a sweep of squared error does, and the fit
#'   converges to the penalised log-loss's optimum.
#'
#' With case weights, every sum over entries or cases weights its terms by
#' the case's weight. (The interface sums duplicated entries, so a variable
#' occurs at most once in a case.) Every update touches only the cases that
#' have the variable. A weight of a variable without entries becomes 0.
#' Because the penalty counts once per entry, it shrinks every weight of an
#' order by about the same factor, however many cases its variable has;
#' `penalty = "sqrt"` and `"weight"` of [fm_train()] count it per weight
#' instead.
#'
#' The weights are laid out in the model as described in
#' [veltrano_fm-accessors].
#' @name veltrano-model
#' @aliases veltrano-model
NULL
