# The vignette's tidymodels workflow beside fm_cv() on the same folds and the
# same grid (vignettes/tuning.Rmd, chunk "tidymodels"): MovieLens ratings of
# the demo's split (movielens_split(), seed 2024), userId + movieId + genres +
# year, FOLDS rsample folds, factors x penalty (lambda of order 2) x iter,
# the order-1 lambda, init_sd and the penalty form pinned. For each grid point the cross-validated
# RMSE of tune::tune_grid() (the mean over the folds of each fold's RMSE) and
# of fm_cv() at that number of sweeps (the same mean), and their difference.
# Both under SEEDS seeds (the spread of the random starts: the two encode
# different variables, the workflow only a fold's levels, so their draws
# differ). Then the wall time of tune_grid() with iter scored from one fit
# per point (the engine's submodels) and with a refit per iter value (as
# before: iter not a submodel, no sweeps kept), one thread per fit, one
# process, each the fastest of two runs.
# Writes bench/results/tidymodels.csv (the comparison) and
# bench/results/tidymodels-time.csv (the times).
# Usage: R_LIBS=build/lib Rscript bench/tidymodels.R   (FOLDS=3 THREADS=1 SEEDS=3)
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages({
  library(Veltrano)
  library(parsnip)
  library(tune)
  library(workflows)
  library(rsample)
})
folds_n <- as.integer(Sys.getenv("FOLDS", "3"))
threads <- as.integer(Sys.getenv("THREADS", "1"))
repeats <- as.integer(Sys.getenv("SEEDS", "3"))
split <- movielens_split()
train <- split$train
form <- rating ~ userId + movieId + genres + year
ids <- c("userId", "movieId", "year")
grid <- expand.grid(factors = c(32, 64), penalty = c(0.1, 0.2, 0.4), iter = c(10, 20, 30))
points <- unique(grid[c("factors", "penalty")])
# Pinned as the vignette pins them (today's defaults), so that a change of
# the defaults changes neither.
linear <- 0.2
init_sd <- 0.03

set.seed(5)
folds <- vfold_cv(train, v = folds_n)
# The fold of each row: the assessment rows of split k are fold k.
foldid <- integer(nrow(train))
for (k in seq_along(folds$splits)) foldid[complement(folds$splits[[k]])] <- k

workflow_of <- function(...) {
  model <- set_engine(factorization_machine(factors = tune(), penalty = tune(), penalty_linear = linear,
                                            iter = tune()),
                      "veltrano", ids = ids, penalty_type = "sqrt", init_sd = init_sd, threads = threads, ...)
  add_model(add_formula(workflow(), form), model)
}
# The cross-validated RMSE of each grid row, and the seconds of the call.
tuned <- function(wf, seed) {
  set.seed(seed)
  seconds <- system.time(result <- tune_grid(wf, folds, grid = grid))[["elapsed"]]
  m <- collect_metrics(result)
  m <- m[m$.metric == "rmse", ]
  list(rmse = mapply(function(f, p, i) m$mean[m$factors == f & m$penalty == p & m$iter == i],
                     grid$factors, grid$penalty, grid$iter), seconds = seconds)
}
cross_validated <- function(seed) {
  seconds <- system.time(
    cv <- fm_cv(form, data = train, ids = ids, factors = lapply(unique(grid$factors), function(k) c(1, k)),
                lambda = lapply(unique(grid$penalty), function(p) c(linear, p)), iter = max(grid$iter),
                foldid = foldid, seed = seed, penalty = "sqrt", init_sd = init_sd, workers = 1, threads = threads,
                progress = FALSE)
  )[["elapsed"]]
  point_of <- function(f, p) which(vapply(cv$grid, function(g) g$factors[2] == f && g$lambda[2] == p, TRUE))
  list(rmse = mapply(function(f, p, i) cv$cv$rmse[cv$cv$point == point_of(f, p) & cv$cv$sweep == i],
                     grid$factors, grid$penalty, grid$iter), seconds = seconds)
}

# The same workflow and fm_cv() call under several seeds (the spread of the
# random starts); the first seeds are the vignette's.
tune_runs <- lapply(seq_len(repeats), function(r) tuned(workflow_of(), 6 + 10 * (r - 1)))
cv_runs <- lapply(seq_len(repeats), function(r) cross_validated(7 + (r - 1)))
# As before the submodels: iter an ordinary parameter (a fit per value).
env <- get_model_env()
args <- env$factorization_machine_args
refit_args <- args
refit_args$has_submodel[refit_args$parsnip == "iter"] <- FALSE
assign("factorization_machine_args", refit_args, envir = env)
refits <- tuned(workflow_of(keep_sweeps = FALSE), 6)
refits_again <- tuned(workflow_of(keep_sweeps = FALSE), 6)
assign("factorization_machine_args", args, envir = env)
# Each time the fastest of two runs (the machine is shared; load only adds).
submodels_again <- tuned(workflow_of(), 6)
stopifnot(identical(submodels_again$rmse, tune_runs[[1]]$rmse), identical(refits_again$rmse, refits$rmse))

scores <- function(runs) sapply(runs, `[[`, "rmse")
out <- data.frame(grid, tune_grid = tune_runs[[1]]$rmse, fm_cv = cv_runs[[1]]$rmse)
out$difference <- out$tune_grid - out$fm_cv
out$tune_grid_mean <- rowMeans(scores(tune_runs))
out$fm_cv_mean <- rowMeans(scores(cv_runs))
out$difference_of_means <- out$tune_grid_mean - out$fm_cv_mean
out$tune_grid_sd <- apply(scores(tune_runs), 1, stats::sd)
out$fm_cv_sd <- apply(scores(cv_runs), 1, stats::sd)
out$tune_grid_refits <- refits$rmse
print(out, row.names = FALSE, digits = 4)
best <- function(x) which.min(x)
cat(sprintf(paste0("first seeds: largest |difference| %.5f; best point tune_grid %.5f (row %d), fm_cv %.5f (row %d)\n",
                   "over %d seeds: largest |difference of means| %.5f\n"),
            max(abs(out$difference)), min(out$tune_grid), best(out$tune_grid), min(out$fm_cv), best(out$fm_cv),
            repeats, max(abs(out$difference_of_means))))
times <- data.frame(run = c("tune_grid, iter from one fit per point", "tune_grid, a refit per iter value",
                            "fm_cv, same grid and folds"),
                    fits = c(nrow(points), nrow(grid), nrow(points)) * folds_n,
                    sweeps = nrow(points) * c(max(grid$iter), sum(unique(grid$iter)), max(grid$iter)) * folds_n,
                    seconds = c(min(tune_runs[[1]]$seconds, submodels_again$seconds),
                                min(refits$seconds, refits_again$seconds),
                                min(cv_runs[[1]]$seconds, cross_validated(7)$seconds)))
print(times, row.names = FALSE)

commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
stamp <- data.frame(folds = folds_n, threads = threads, rows = nrow(train), seeds = repeats, commit = commit,
                    r = paste(R.version$major, R.version$minor, sep = "."), date = format(Sys.Date()),
                    note = "shared 15-core machine, timed under the exclusive bench lock")
utils::write.csv(cbind(out, stamp), "bench/results/tidymodels.csv", row.names = FALSE)
utils::write.csv(cbind(times, stamp), "bench/results/tidymodels-time.csv", row.names = FALSE)
