#' Fit a factorization machine
#'
#' Fits a factorization machine of interaction orders 1 to 3 for regression
#' (squared error) or binary classification (log-loss, `family = "binomial"`)
#' by coordinate descent with a ridge penalty per order (see [veltrano-model] for
#' the model and the fit). Each row of the data is a case, each column a
#' variable and each non-zero entry a triplet (case, variable, value).
#'
#' @section Zeros and entries:
#' Only non-zero entries are data. A zero, whether written in a dense matrix,
#' stored in a sparse one or produced by duplicated entries that cancel, is
#' an absent entry: it adds nothing to the model and nothing to the penalty.
#' (A zero-valued triplet given to the fit would still count once in the
#' penalty of its variable's weights; the interface never makes one.)
#' Duplicated entries of a triplet-form matrix stand for their sum, as in the
#' Matrix package. A dense matrix and its sparse twins therefore give the
#' same triplets, in the same order, and bit-identical fits.
#'
#' Every row is a case, also a row without any entry: it takes part in the
#' intercept's fit.
#'
#' @section The formula interface:
#' `fm_train(rating ~ userId + movieId, data = ratings)` takes the target from
#' the left side and one predictor per term on the right, as [lm()] resolves
#' the terms: `.` stands for every other column and `-` removes a term
#' (`medv ~ . - chas` uses every column but `medv` and `chas`; a removed
#' column is neither encoded nor looked at, also for missing values or by
#' [predict()][predict.veltrano_fm]). Factor, character and logical columns
#' become one 0/1 variable per level (one-hot, built sparse, never as a dense
#' model matrix); numeric columns are one variable holding their (scaled)
#' values, and so are Dates (in days) and date-times (`POSIXct`, in
#' seconds). Other column types (say `difftime`) are refused with their type
#' named. No intercept column is added and no interaction terms may be
#' written: the model has its own intercept and its own interactions.
#' Character levels are sorted bytewise, so the fit does not depend on the
#' locale. A formula without an intercept (`- 1`, `+ 0`) is refused: the
#' model always fits its own. A column of several values per row (genres
#' such as `"Comedy|Drama"`, or a list column) is written `multi(genres)`: one
#' variable per value, one entry per value a row holds (see [multi()]).
#' `extra` adds the columns of a matrix to those of the formula.
#'
#' Integer columns are numbers unless `ids` says otherwise. With
#' `ids = TRUE`, an integer column becomes categories when it has at least
#' two training rows per distinct value (user and item numbers); a column
#' of mostly unique values (a timestamp) stays a number, with a message
#' naming it: name it in `ids` to make it categories all the same. A
#' character `ids` names the columns that are categories, whatever their
#' type; use it when some integer columns are measurements (`ids = TRUE`
#' would make a temperature with few distinct values categories). A
#' column used as a number draws a warning saying to name it in `ids` when
#' it looks like ids: its name holds an id word (`id`, `key`, `user`,
#' `item`, `movie`, `product`, `customer`, `session`, ...; `userId`,
#' `movie_id` and `ITEM.ID` do, `year`, `tax` and `width` do not) and its
#' values are whole numbers other than only 0 and 1, integer or double (the
#' tidymodels route turns integer columns into doubles). Columns named in
#' `ids` never draw it; the number of rows and of distinct values plays no
#' part, so a small sample warns as the whole data do.
#'
#' `subset` and `na.action` select the rows as for `lm()`: `subset` is
#' evaluated in `data`; with `na.action = na.omit` (R's default option) rows
#' with a missing target or predictor are left out, with a message saying
#' how many, and with `na.fail` a missing value is an error naming its
#' column and row. Only the columns the formula uses count.
#'
#' @section Scaling:
#' Coordinate descent from a small random start crawls when a column's
#' values are large (in the hundreds, say), and the fit can then end worse
#' than the mean. So by default (`scale = TRUE`) numeric columns are
#' rescaled before the fit, with statistics of the training rows (those
#' left after `subset` and `na.action`, less those a `validation` fraction
#' holds out) that the model keeps in its
#' `encoding` and [predict()][predict.veltrano_fm] applies to new data:
#'
#' * in the formula method, each numeric column (Dates and date-times
#'   included) is centred on its mean and divided by its standard deviation,
#'   as [scale()] does;
#' * for a matrix, dense or sparse, each column is divided, without
#'   centring, by the power of two nearest to the root mean square of its
#'   entries (its values other than 0; with `weights`, each counted with
#'   its row's weight). Zeros stay zeros, so every container of the same
#'   data still gives the same fit bit for bit, and a power of two divides
#'   out exactly. (Earlier releases counted the zeros in the mean, which blew
#'   the counts of a rare word up to dozens.)
#'
#' A column whose values are all 0 or 1 (one-hot data, flags) is left as it
#' is, so such data fit exactly as without scaling; so is a constant column
#' and a matrix column without entries. The target is never scaled.
#' `scale = FALSE` fits the data as given. For a numeric matrix whose
#' columns have means large against their spread, centring them yourself
#' (or using the formula method on a data frame) can fit better: matrices
#' are not centred, as that would turn every zero into an entry.
#'
#' The rule was chosen by 5-fold cross-validation with the defaults of the
#' time: on Boston (MASS, `medv ~ .`) the CV RMSE was 3.52, against 24.1
#' without scaling, 4.87 for `lm()` and 9.20 for the mean; on mtcars
#' (`mpg ~ .`) 3.34, against 11.9 without scaling, 4.63 for `lm()` and 6.05
#' for the mean (today's defaults: 3.60 and 3.23). Centring beat dividing by the standard deviation, the root mean
#' square or the largest value on every data frame measured, and dividing
#' by the root mean square converges where dividing by the standard
#' deviation alone does not, hence the rule for matrices.
#'
#' [coef()][coef.veltrano_fm], [factor_weights()] and
#' [tidy()][tidy.veltrano_fm] show the weights per unit of the data as given:
#' the weights of a column divided by s are divided by s. For a centred
#' column that is the whole story only in a model without interactions,
#' whose intercept then takes the centring in; with interactions, its
#' weights are per unit but measured from the training mean, and those
#' functions say so.
#'
#' @section Defaults:
#' Arguments left out take the defaults of the family and the penalty form
#' (`penalty` left out: `"sqrt"`), chosen on a suite of data sets
#' (`bench/suite.R` in the package sources): MovieLens ratings (user + movie;
#' with genres + year), Boston and mtcars (5-fold CV), a bag-of-words set
#' (4,000 documents, 20,000 words) and a synthetic set with known pairwise
#' structure for `"gaussian"`; MovieLens "liked", kernlab's spam, the
#' bag-of-words set and the synthetic set as clicks for `"binomial"`. Every
#' candidate (penalty form, `factors` 16 or 64, `lambda` of order 1 0.05 to
#' 0.8 and of order 2 0.1 to 6.4, `init_sd` 0.03 or 0.1, every `iter` up to
#' 50, binomial 30) was scored on every set of its family by test loss; the
#' defaults of each form have the lowest mean over the sets of (test loss /
#' the best test loss any candidate reached there), among the candidates at
#' least as good on MovieLens as the earlier defaults (binomial `"entry"`:
#' none was, so it keeps them). Order 3 was not in the suite: its `lambda`
#' is that of order 2 (`"entry"`: 0.05).
#'
#' | family | penalty | factors | lambda | iter | init_sd | mean ratio |
#' |---|---|---|---|---:|---:|---:|
#' | gaussian | `"sqrt"` (default) | c(1, 64) | c(0.2, 0.2, 0.2) | 20 | 0.03 | 1.061 |
#' | gaussian | `"entry"` | c(1, 64) | c(0.05, 0.1, 0.05) | 46 | 0.03 | 1.109 |
#' | gaussian | `"weight"` | c(1, 16) | c(0.2, 0.8, 0.8) | 50 | 0.03 | 1.047 |
#' | binomial | `"sqrt"` (default) | c(1, 16) | c(0.05, 0.8, 0.8) | 25 | 0.03 | 1.031 |
#' | binomial | `"entry"` | c(1, 32) | c(0.05, 0.08, 0.05) | 20 | 0.1 | (earlier) |
#' | binomial | `"weight"` | c(1, 64) | c(0.05, 3.2, 3.2) | 15 | 0.1 | 1.018 |
#'
#' The mean ratios are those of the suite run with the scaling for wide
#' data below. In that run the rule's first candidates differ from these
#' defaults by at most 1% of mean ratio (gaussian `"sqrt"`: `init_sd` 0.1
#' and 8 sweeps, 1.053; binomial `"sqrt"`: `c(1, 64)`, `lambda` of order 2
#' 0.2, 9 sweeps, 1.020; `bench/results/suite.csv`), mostly on the small
#' sets, and are no better on MovieLens (user + movie 0.874 and liked 0.560
#' alike, genres + year 0.864 against 0.862); the defaults were kept. Binomial `"entry"` loses to the share of events on
#' the synthetic clicks (0.511 against 0.505); no candidate of the suite's
#' grid with that form beats the share on every set and keeps MovieLens
#' "liked" within 0.570.
#'
#' On the demo's MovieLens split (`demo("movielens", package = "Veltrano")`)
#' the gaussian defaults give a test RMSE of 0.874 for user + movie and 0.862
#' with genres + year (the global mean: 1.06), the binomial ones a log-loss
#' of 0.560 on "liked" (the share: 0.693). Every form's defaults but
#' binomial `"entry"` beat the constant (the share of events) on every set
#' of the suite, the bag of words through the scaling for wide data below;
#' on spam they lose to `glm()`, which [fm_cv()]'s search beats.
#'
#' **Wide data.** On data with more variables (those with an entry in the
#' training rows) than cases, the default `lambda` is multiplied by
#' (variables / cases)^g, with g = 3.5 for `"entry"`, 2.5 for `"sqrt"` and
#' 3.5 for `"weight"` (both families); data with no more variables than cases
#' keep the defaults as they are, and a `lambda` given is used as given.
#' Such data overfit at the penalty that suits long data: on the
#' bag-of-words set (4.9 words with an entry per training document) every
#' form's plain defaults lost to the constant. Of the powers 2 to 4 in
#' halves at which a form's defaults beat the constant there in both
#' families, each form's has the lowest mean of test loss over the constant
#' (`bench/wide_growth.R`; `bench/suite.R` scores every candidate so
#' scaled): test RMSE 0.566, 0.521 and 0.512 (constant 0.571, lasso 0.522),
#' log-loss 0.637, 0.596 and 0.577 (share 0.641, lasso 0.592). It is the only set of the suite with more variables
#' than cases, so on wide data of another kind [fm_cv()] is the surer
#' route: its search runs its lambda path on to where the data want it.
#'
#' Each sweep of a binomial fit minimises one quadratic bound of the
#' penalised log-loss, formed at the sweep's start from the logistic
#' function's curvature bound 1/4, with the arithmetic of a gaussian sweep:
#' a sweep costs about what a gaussian one does, never raises the penalised
#' log-loss (where no row repeats a variable) and the fit converges to the
#' same optimum as one that bounds the loss afresh at every weight
#' (`bench/logistic.R`).
#'
#' @param x The data: a numeric (or logical) matrix, any sparse or dense
#'   matrix of the Matrix package (`dgCMatrix`, `dgTMatrix`, `dgRMatrix`,
#'   symmetric, triangular, logical and pattern forms are converted), or a
#'   slam `simple_triplet_matrix`. One row per case, one column per variable.
#' @param formula A formula `target ~ predictors`, for the formula method.
#' @param data A data frame holding the target and the predictors of
#'   `formula`, one row per case.
#' @param y The targets, one per row of `x`: finite numbers; for
#'   `family = "binomial"` a factor with two levels (the second is the event,
#'   as for [glm()]), a logical vector (`TRUE` is the event) or the numbers
#'   0 and 1. The formula method takes the response in these forms too.
#' @param factors The number of factors of each interaction order: a vector of
#'   whole numbers of 0 or more, order 1 first. `c(1, 64)` (the default of
#'   the gaussian family, section Defaults) is a linear part and 64
#'   second-order factors; `c(1, 32)` 32 of them; `c(1, 32, 8)` adds 8 third-order
#'   factors; `0` fits the intercept alone. At most three entries: the model
#'   has orders 1 to 3. `NULL` (the default) takes the family's and form's
#'   default.
#' @param lambda The ridge penalty of each order, order 1 first: finite
#'   numbers of 0 or more, either one value for every order or at least one
#'   entry for each of orders 1 to 3 that has factors (extra entries are
#'   ignored), on one scale for every `penalty` form. `NULL` (the default)
#'   takes the family's and form's default (section Defaults; gaussian
#'   `"sqrt"`: `c(0.2, 0.2, 0.2)`), scaled up on data with more variables
#'   than cases (section Defaults, Wide data); the model's `settings$lambda`
#'   is the lambda fitted.
#' @param iter The number of coordinate-descent sweeps: a whole number of 0 or
#'   more. `0` returns the random initial model. `NULL` (the default) takes
#'   the family's and form's default (gaussian `"sqrt"`: `20`).
#' @param init_sd The standard deviation of the normal initial weights: a
#'   finite number of 0 or more. `NULL` (the default) takes the family's and
#'   form's default (gaussian `"sqrt"`: `0.03`). The weights are drawn from R's
#'   generator, so [set.seed()] makes a fit reproducible bit for bit.
#' @param intercept Whether the intercept is fitted: `TRUE` (the default) or
#'   `FALSE`, which keeps its random initial value.
#' @param ids For the formula method: `FALSE` (the default), `TRUE` to treat
#'   integer predictor columns with at least two training rows per distinct
#'   value as categories, or a character vector of predictors to treat as
#'   categories whatever their type (see The formula interface).
#' @param scale Whether numeric columns are rescaled for the fit, as section
#'   Scaling says: `TRUE` (the default) or `FALSE` (the data as given).
#' @param subset For the formula method: the rows of `data` to fit, as a
#'   logical vector or row numbers, evaluated in `data` (as for `lm()`).
#'   Default: every row.
#' @param na.action For the formula method: what to do with rows whose
#'   target or a predictor is missing: a function such as [na.omit()] (drop
#'   them), [na.exclude()] (drop them; [fitted()][fitted.veltrano_fm] and
#'   [residuals()][residuals.veltrano_fm] give them `NA`) or [na.fail()]
#'   (stop), or its name. Default `getOption("na.action")`, `"na.omit"` in a
#'   standard R session.
#' @param extra For the formula method: extra columns, `NULL` (the default)
#'   or a matrix of any kind the matrix method takes (a bag of words of a
#'   text, a user's history), one row per row of `data`. Its columns are
#'   variables numbered after the formula's, named by its column names, and
#'   scaled as a matrix's columns are (section Scaling). `subset` and
#'   `na.action` leave out the same rows of it (a row with a missing value
#'   in `extra` counts as a row with a missing predictor). New data need
#'   their rows of it: `predict(fit, newdata, extra = )`, matched by column
#'   name (by position without names); `validation = list(data = , extra =
#'   )`; [fm_cv()] gives each fit and fold its rows.
#' @param model For the formula method: whether the model frame is kept in
#'   the model as `model`, as `lm()` keeps it: `TRUE` or `FALSE` (the
#'   default).
#' @param family The loss, as for [glm()]: `"gaussian"` (the default;
#'   squared error, the regression fit) or `"binomial"` (log-loss of the
#'   logistic function of the model's value: a logistic factorization
#'   machine), given by name, as the family function (`family = binomial`) or
#'   as its value with the canonical link (`binomial()`, [stats::gaussian()]).
#'   A binomial fit predicts probabilities (see
#'   [predict()][predict.veltrano_fm]). Settings left `NULL` take the family's
#'   defaults (section Defaults).
#' @param weights Case weights: `NULL` (the default, every row counts once)
#'   or one finite number of 0 or more per row, not all 0. A row of weight `a`
#'   counts as `a` copies of itself, its share of the penalty included: with
#'   whole-number weights a fit equals, up to rounding, the fit of the data
#'   with each row repeated that many times, and weights of 1 give the
#'   unweighted fit bit for bit. The formula method evaluates `weights` in
#'   `data` first, as [lm()] does (`weights = w` names a column), and rows
#'   that `subset` or `na.action` leave out take their weights with them.
#'   The standardisation of `scale` counts each row with its weight too
#'   (weights that total less than 1, or more than a double holds, count one
#'   copy each on average). Only the weights' ratios matter to the fit itself:
#'   weights multiplied by the same power of two give it bit for bit, and
#'   weights of any size (near 1e308 or 5e-324) fit as well as those near 1.
#'   Training and validation scores are weighted.
#' @param validation Data to score after every sweep, kept as the trace
#'   `fit$trace` (see [plot()][plot.veltrano_fm]): `NULL` (the default, no
#'   trace); a fraction strictly between 0 and 1 of the rows, held out of the
#'   fit and of the scaling statistics (drawn from R's generator before the
#'   weights, so [set.seed()] fixes them; `fit$validation_rows` names them);
#'   or new data of the training kind: for a formula fit a data frame with
#'   the response and the predictors (with `weights`, weighted by the
#'   `weights` expression evaluated in it), or `list(data = , weights = )`;
#'   for a matrix fit `list(x = , y = )`, with an optional `weights` element.
#'   A binomial response is matched to the training classes by label,
#'   whatever the order of its levels. Rows with a missing target or
#'   predictor are left out of the scores, and so are, with a warning, rows
#'   with an infinite value or whose prediction is not a number. The trace holds
#'   the training and validation RMSE (`train_rmse`, `valid_rmse`) or, for a
#'   binomial fit, log-loss (`train_logloss`, `valid_logloss`) and the
#'   validation AUC (`valid_auc`), weighted by the case weights. Validation
#'   predictions of a gaussian fit are clamped to the training target range. Monitoring changes nothing in
#'   the fit: the weights are bit for bit those of the same fit without it.
#' @param patience Early stopping: `NULL` (the default, every sweep is run) or
#'   a whole number of 1 or more. The fit stops when the validation RMSE
#'   (binomial: log-loss) has not improved for `patience` sweeps and keeps the weights after the best
#'   sweep (`fit$best.sweep`), bit for bit those of a fit with `iter` set to
#'   it. Needs `validation`.
#' @param progress Whether a progress bar (sweep, RMSEs, time left) is shown:
#'   `TRUE`, `FALSE` or `NULL` (the default): shown in interactive sessions
#'   for fits that take more than two seconds, never under `R CMD check` or
#'   in scripts run by `Rscript` unless `TRUE`. Press Ctrl-C to stop a fit.
#' @param start A model fitted by `fm_train()` on data encoded the same way
#'   (the same variables, and for a formula fit the same levels) and with the
#'   same `factors`: the fit starts from its weights instead of random draws,
#'   and R's random-number state is left as it was. The power sums are
#'   rebuilt from the weights with rounding of their own, so `iter = m`
#'   started from a fit of `k` sweeps comes close to, but is not bit for bit,
#'   a fit of `k + m` sweeps. Default `NULL`.
#' @param penalty How `lambda` penalises a variable's weights, with m_j the
#'   variable's number of training entries (with `weights`, the sum of its
#'   entries' case weights) and mean m its mean over the variables with
#'   entries: `"entry"` lambda m_j, once per entry, so a frequent variable
#'   is shrunk more than a rare one; `"weight"` lambda x
#'   mean m for every weight alike, as in ridge regression; `"sqrt"` in
#'   between, lambda x sqrt(m_j x mean m), with `lambda` multiplied by
#'   sum(m_j) / sum(sqrt(m_j x mean m)) so that every form puts the same
#'   total penalty on weights of one size: `lambda` has one scale for every
#'   form. The values themselves are never changed, so `init_sd` means the
#'   same in every form. A variable without entries gets weights of 0. Each
#'   form has defaults of its own (section Defaults). `NULL` (the default):
#'   the family's form, `"sqrt"` for both families.
#' @param threads The most threads the fit may use: a whole number from 1 to
#'   1024 (a system that cannot start that many runs on those it can). The fit is bit for bit the same at every thread count, and uses
#'   fewer threads where its work is too short to pay for them: one thread per
#'   2^19 power sums touched in the set-up (about a millisecond of work), and
#'   in the sweeps only for the orders whose factors run faster on the threads
#'   than on one (the first factor sweeps of each order are timed both ways);
#'   data whose variables mostly share cases with their neighbours, such as
#'   bag-of-words counts, sweep on one thread. Default
#'   `getOption("Veltrano.threads")` when set, else the cores available to the
#'   R process, as [parallelly::availableCores()] counts them (its CPU
#'   affinity, cgroup limits, `options(mc.cores)`, `_R_CHECK_LIMIT_CORES_`
#'   under `R CMD check`, job schedulers' allocations), at most the
#'   environment variable `OMP_THREAD_LIMIT`, and at most 2 in tests run on
#'   CRAN.
#' @param ... Nothing: any other argument is refused with an error, among
#'   them `offset`.
#'
#' @return A fitted model of class `c("veltrano_fm", "FMmodel")`: a list
#'   whose first six elements are the model record of the native fit
#'   (`weights`, `factors`, `variables`, `traincases`, `min.target`,
#'   `max.target`), followed by what is needed to encode new data the same
#'   way (`variable_names`, `encoding`), what was fitted (`settings`:
#'   `family`, `factors`, `lambda`, `iter`, `init_sd`, `intercept`,
#'   `penalty`, defaults filled in), the `family`'s name, the training scores
#'   (gaussian: `rmse`, of the fitted values clamped to the target range as
#'   [predict()][predict.veltrano_fm] clamps them, and `rmse_unclamped`, of
#'   the fitted values as they are; binomial: `logloss` and `auc`, with the
#'   response's `classes`, the labels of 0 and 1), the `call`, the `version`
#'   of Veltrano that fitted it, the fitted values (`fitted.values`, from the
#'   residuals the fit leaves; clamped for gaussian, probabilities for
#'   binomial, which also keeps their `linear.predictors`) and the targets
#'   (`y`): 16 bytes per training row (24 for binomial). With `weights`, the
#'   model keeps them as `prior.weights`. A formula fit adds the name of its
#'   `response`, `na.action` when rows were left out and, with
#'   `model = TRUE`, the model frame `model`. It survives [saveRDS()] and
#'   [readRDS()]; models of earlier releases are read in the present form.
#'   Use [predict()][predict.veltrano_fm], [print()][print.veltrano_fm] and
#'   [summary()][summary.veltrano_fm] on it, the accessors of
#'   [veltrano_fm-accessors] (`coef()`, `factor_weights()`, `fitted()`,
#'   `residuals()`, `nobs()`) and the broom summaries of
#'   [tidy()][tidy.veltrano_fm].
#'
#' @examples
#' set.seed(1)
#' x <- matrix(rbinom(60, 1, 0.3), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
#' y <- 1 + x[, "a"] - 2 * x[, "b"] * x[, "c"] + rnorm(20, sd = 0.1)
#' fit <- fm_train(x, y, factors = c(1, 2), lambda = 0.01)
#' fit
#' predict(fit, x[1:3, ])
#'
#' # Classification: a logical (or two-level factor, or 0/1) response, with
#' # case weights.
#' event <- x[, "a"] == 1 & x[, "b"] == 0
#' fit_b <- fm_train(x, event, factors = c(1, 2), family = "binomial", weights = rep(1:2, 10))
#' fit_b
#' predict(fit_b, x[1:3, ], type = "class")
#'
#' # The formula interface: factors become one-hot variables.
#' ratings <- data.frame(user = c("u1", "u1", "u2", "u3", "u3"),
#'                       item = c("i1", "i2", "i1", "i2", "i3"),
#'                       rating = c(4, 3, 5, 2, 4))
#' fit2 <- fm_train(rating ~ user + item, data = ratings, factors = c(1, 2))
#' predict(fit2, data.frame(user = "u2", item = "i3"))
#' @export
fm_train <- function(x, ...) UseMethod("fm_train")

#' @rdname fm_train
#' @export
fm_train.matrix <- function(x, y, factors = NULL, lambda = NULL, iter = NULL, init_sd = NULL, intercept = TRUE,
                            scale = TRUE, ..., family = c("gaussian", "binomial"), weights = NULL,
                            validation = NULL, patience = NULL, progress = NULL, start = NULL,
                            penalty = NULL, threads = default_threads()) {
  check_no_dots(dots_names(...), "fm_train()", c("x", "y", leading_arguments, "scale", trailing_arguments))
  settings <- fit_settings(family, factors, lambda, iter, init_sd, intercept, penalty)
  check_flag(scale, "scale")
  control <- fit_control(validation, patience, progress, start, threads)
  x <- data_matrix(x, "x")
  check_column_names(colnames(x), "x")
  response <- as_family(settings$family)$response(y, nrow(x), "`y`", "`x`")
  weights <- check_case_weights(weights, nrow(x), "`weights`", "`x`")
  call <- generic_call(match.call())
  restoring_seed({
    control$held <- held_rows(control$validation, nrow(x))
    # a sparse matrix goes to the native fit as it is, unless a validation fraction splits it
    encoded <- if (is.null(control$held)) matrix_columns(x, "x", finite = TRUE, scale = scale, weights = weights)
    if (is.null(encoded)) {
      encoded <- matrix_triplets(x, "x", finite = TRUE, scale = scale, weights = weights,
                                 counted = if (!is.null(control$held)) !control$held)
    }
    encoding <- list(kind = "matrix", columns = colnames(x), ncol = ncol(x))
    if (!is.null(encoded$divisor)) encoding$scale <- encoded$divisor
    settings <- data_settings(settings, lambda, encoded, control$held)
    fit_model(fit_data(encoded, response, weights), encoding, colnames(x), settings, control, call)
  })
}

#' @rdname fm_train
#' @export
fm_train.Matrix <- fm_train.matrix

#' @rdname fm_train
#' @export
fm_train.simple_triplet_matrix <- fm_train.matrix

#' @export
fm_train.default <- function(x, ...) {
  hint <- if (is.data.frame(x)) ": for a data frame, use a formula, e.g. fm_train(y ~ ., data = df)" else ""
  stop_arg("`x` must be a numeric matrix, a Matrix sparse matrix, a slam simple_triplet_matrix ",
           "or a formula, not ", show_value(x), hint, ".")
}

#' @rdname fm_train
#' @export
fm_train.formula <- function(formula, data, factors = NULL, lambda = NULL, iter = NULL, init_sd = NULL,
                             intercept = TRUE, ids = FALSE, scale = TRUE, subset, na.action = getOption("na.action"),
                             model = FALSE, extra = NULL, ..., family = c("gaussian", "binomial"), weights = NULL,
                             validation = NULL, patience = NULL, progress = NULL, start = NULL,
                             penalty = NULL, threads = default_threads()) {
  check_no_dots(dots_names(...), "fm_train()",
                c("formula", "data", leading_arguments, "ids", "scale", "subset", "na.action", "model",
                  "extra", trailing_arguments))
  settings <- fit_settings(family, factors, lambda, iter, init_sd, intercept, penalty)
  check_ids(ids)
  check_flag(scale, "scale")
  check_flag(model, "model")
  if (missing(data)) stop_arg("`data` is missing: give the data frame that `formula` refers to.")
  check_data_frame(data, "data")
  terms <- formula_terms(formula, data)
  control <- fit_control(validation, patience, progress, start, threads, terms)
  # The weights, like `subset`, are evaluated in `data` first, as lm() does;
  # validation data of this kind give their own weights the same way.
  weights_expr <- substitute(weights)
  weights <- check_case_weights(eval(weights_expr, data, parent.frame()), nrow(data), "`weights`", "`data`")
  extra <- extra_matrix(extra, nrow(data))
  frame <- formula_frame(terms, data, if (!missing(subset)) eval(substitute(subset), data, parent.frame()),
                         weights, na.action, if (!is.null(extra)) extra_row_numbers(extra))
  valid_of <- list(terms = terms, weights = if (!is.null(weights_expr)) frame_weights(weights_expr, parent.frame()))
  call <- generic_call(match.call())
  restoring_seed({
    control$held <- held_rows(control$validation, nrow(frame))
    encoded <- frame_data(frame, terms, data, ids, scale, as_family(settings$family),
                          counted = if (!is.null(control$held)) !control$held, extra = extra)
    settings <- data_settings(settings, lambda, encoded$data, control$held)
    fit <- fit_model(encoded$data, encoded$encoding, encoded$names, settings, control, call, valid_of)
    formula_model(fit, frame, model)
  })
}

# The arguments every method takes beside its own, in the order of the
# signatures (for the message on an unknown argument).
leading_arguments <- c("factors", "lambda", "iter", "init_sd", "intercept")
trailing_arguments <- c("family", "weights", "validation", "patience", "progress", "start", "penalty", "threads")

# Encoded training data (triplets, or columns and their number of entries)
# with their coded targets and case weights, as fit_model() takes them.
fit_data <- function(encoded, response, weights) {
  list(triplets = encoded$triplets, columns = encoded$columns, entries = encoded$entries, rows = encoded$rows,
       variables = encoded$variables, y = response$y, classes = response$classes, weights = weights)
}

# The call as the user wrote it: through the generic, not the method.
generic_call <- function(call) {
  call[[1]] <- as.name("fm_train")
  call
}
