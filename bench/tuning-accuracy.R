# Accuracy of fm_cv() choices on the demo's MovieLens split: for each model
# (user + movie; user + movie + genres + year) and each penalty, a 5-fold CV
# on the training part over factors x lambda, iter monitored up to 40; then
# the refit's test RMSE, against the defaults. Writes a CSV to bench/results/.
library(Veltrano)
split <- movielens_split()  # the 80/20 split of the demos (seed 2024)
train <- split$train
test <- split$test
rmse <- function(p) sqrt(mean((p - test$rating)^2))
workers <- as.integer(Sys.getenv("WORKERS", "4"))
models <- list("user + movie" = rating ~ userId + movieId,
               "user + movie + genres + year" = rating ~ userId + movieId + genres + year)
lambda2 <- list(entry = c(0.1, 0.15, 0.2), sqrt = c(0.3, 0.375, 0.45), weight = c(0.5, 0.7, 0.9))
rows <- list()
for (m in names(models)) {
  set.seed(1)
  t <- system.time(fit <- fm_train(models[[m]], data = train, ids = TRUE))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(model = m, choice = "defaults", penalty = "entry", factors = 32,
                                         lambda = "0.1, 0.15", iter = 20, cv_rmse = NA, cv_se = NA,
                                         test_rmse = rmse(predict(fit, test)), seconds = t)
  for (penalty in names(lambda2)) {
    grid <- as.list(as.data.frame(t(expand.grid(c(0.18, 0.3), lambda2[[penalty]]))))
    t <- system.time(cv <- fm_cv(models[[m]], data = train, ids = TRUE, penalty = penalty,
                                 factors = list(c(1, 32), c(1, 64)), lambda = unname(grid), iter = 40,
                                 folds = 5, seed = 7, workers = workers))[["elapsed"]]
    b <- cv$best
    rows[[length(rows) + 1]] <- data.frame(model = m, choice = "fm_cv", penalty = penalty,
                                           factors = b$factors[2], lambda = paste(b$lambda, collapse = ", "),
                                           iter = b$iter, cv_rmse = b$rmse, cv_se = b$se,
                                           test_rmse = rmse(predict(cv$fit, test)), seconds = t)
    print(rows[[length(rows)]])
  }
}
table <- do.call(rbind, rows)
table$global_mean <- rmse(mean(train$rating))
print(table, row.names = FALSE, digits = 4)
dir.create("bench/results", showWarnings = FALSE)
write.csv(cbind(table, r_version = R.version.string, workers = workers,
                commit = system("git rev-parse --short HEAD", intern = TRUE)),
          "bench/results/tuning-accuracy.csv", row.names = FALSE)
