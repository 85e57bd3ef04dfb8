# The point of bench/tidymodels.R where the workflow and fm_cv() differ most
# (factors 32, lambda 0.1, the fits that overfit most): both under 10 seeds
# each, on the same 3 folds, at 10 and 20 sweeps, the order-1 lambda, init_sd
# and the penalty form pinned as there. Writes
# bench/results/tidymodels-seeds.csv (each run) and prints the means, the
# spreads and a t-test at 20 sweeps.
# Usage: R_LIBS=build/lib Rscript bench/tidymodels-seeds.R
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages({library(Veltrano); library(parsnip); library(tune); library(workflows); library(rsample)})
split <- movielens_split(); train <- split$train
form <- rating ~ userId + movieId + genres + year
ids <- c("userId", "movieId", "year")
set.seed(5); folds <- vfold_cv(train, v = 3)
foldid <- integer(nrow(train)); for (k in 1:3) foldid[complement(folds$splits[[k]])] <- k
cvs <- sapply(10:19, function(seed) {
  cv <- fm_cv(form, data = train, ids = ids, factors = list(c(1, 32)), lambda = list(c(0.2, 0.1)), iter = 20,
              foldid = foldid, seed = seed, penalty = "sqrt", init_sd = 0.03, threads = 1, progress = FALSE)
  cv$cv$rmse[cv$cv$sweep %in% c(10, 20)]
})
m <- set_engine(factorization_machine(factors = 32, penalty = 0.1, iter = tune(), penalty_linear = 0.2), "veltrano",
                ids = ids, penalty_type = "sqrt", init_sd = 0.03, threads = 1)
wf <- add_model(add_formula(workflow(), form), m)
tunes <- sapply(10:19, function(seed) {
  set.seed(100 + seed); r <- collect_metrics(tune_grid(wf, folds, grid = data.frame(iter = c(10, 20))))
  r$mean[r$.metric == "rmse"]
})
print(rbind(cv_mean = rowMeans(cvs), cv_sd = apply(cvs, 1, sd), tune_mean = rowMeans(tunes), tune_sd = apply(tunes, 1, sd)))
print(t.test(cvs[2, ], tunes[2, ]))
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
write.csv(data.frame(iter = rep(c(10, 20), 20), run = rep(c("fm_cv", "tune_grid"), each = 20),
                     seed = rep(rep(10:19, each = 2), 2), rmse = c(cvs, tunes), commit = commit,
                     note = "shared 15-core machine"),
          "bench/results/tidymodels-seeds.csv", row.names = FALSE)
