# How the binomial defaults of fm_train() were chosen: MovieLens "liked"
# (rating of 4 or more), the demo's 80/20 split, user + movie (ids = TRUE), a
# grid over lambda of orders 1 and 2, the order-2 factors and init_sd, every
# fit scored after each of up to 40 sweeps on the test part through its
# validation trace (as the gaussian defaults were judged by test RMSE).
# Writes bench/results/classification-defaults.csv; WORKERS (default 4) fits
# at once.
library(Veltrano)
split <- lapply(movielens_split(), function(part) transform(part, liked = rating >= 4))
train <- split$train
test <- split$test
workers <- as.integer(Sys.getenv("WORKERS", "4"))
formula <- if (nzchar(Sys.getenv("FULL"))) liked ~ userId + movieId + genres + year else liked ~ userId + movieId
grid <- expand.grid(lambda1 = c(0.02, 0.05, 0.1), lambda2 = c(0.03, 0.05, 0.08, 0.12, 0.15),
                    factors = c(16, 32, 64), init_sd = c(0.05, 0.1, 0.2))
one <- function(k) {
  g <- grid[k, ]
  set.seed(1)
  fit <- fm_train(formula, data = train, ids = TRUE, family = "binomial", factors = c(1, g$factors),
                  lambda = c(g$lambda1, g$lambda2, 0.05), iter = 40, init_sd = g$init_sd, validation = test,
                  threads = 1)
  best <- which.min(fit$trace$valid_logloss)
  data.frame(g, best_iter = best, best_logloss = fit$trace$valid_logloss[best],
             auc_at_best = fit$trace$valid_auc[best], logloss_10 = fit$trace$valid_logloss[10],
             logloss_20 = fit$trace$valid_logloss[20], logloss_40 = fit$trace$valid_logloss[40])
}
table <- do.call(rbind, parallel::mclapply(seq_len(nrow(grid)), one, mc.cores = workers))
table <- table[order(table$best_logloss), ]
print(utils::head(table, 20), row.names = FALSE, digits = 4)
dir.create("bench/results", showWarnings = FALSE)
write.csv(cbind(table, formula = deparse(formula), r_version = R.version.string,
                commit = system("git rev-parse --short HEAD", intern = TRUE)),
          if (nzchar(Sys.getenv("FULL"))) "bench/results/classification-defaults-full.csv" else
            "bench/results/classification-defaults.csv", row.names = FALSE)
