# Factorization machines on the MovieLens ratings shipped by dslabs: an 80/20
# split with a fixed seed; order-1 (biases), order-2 and order-3 models
# through the formula interface, each against the global-mean baseline; and a
# plot of the test RMSE of each model as the number of sweeps grows.
# The plot goes to the file named by VELTRANO_DEMO_PLOT, else to tempdir().
library(Veltrano)

data("movielens", package = "dslabs", envir = environment())
ratings <- movielens[c("rating", "userId", "movieId", "genres", "year")]
ratings$year[is.na(ratings$year)] <- 0L  # a few films have no year: one category of their own

set.seed(2024)
test_rows <- sample(nrow(ratings), round(0.2 * nrow(ratings)))
train <- ratings[-test_rows, ]
test <- ratings[test_rows, ]
rmse <- function(prediction) sqrt(mean((prediction - test$rating)^2))

# userId, movieId and year are integer columns: ids = TRUE makes them
# categories, one variable per user, film and year; genres is a factor.
form <- rating ~ userId + movieId + genres + year
models <- list("order 1 (biases)" = list(factors = 1),
               "order 2" = list(factors = c(1, 32)),
               "order 3" = list(factors = c(1, 32, 8)))

fit_model <- function(factors, iter = 20) {
  set.seed(1)
  fm_train(form, data = train, factors = factors, iter = iter, ids = TRUE)
}

cat(sprintf("MovieLens: %d ratings by %d users of %d films; %d for training, %d for testing\n\n",
            nrow(ratings), length(unique(ratings$userId)), length(unique(ratings$movieId)),
            nrow(train), nrow(test)))
baseline <- rmse(mean(train$rating))
table <- do.call(rbind, lapply(names(models), function(name) {
  factors <- models[[name]]$factors
  fit_time <- system.time(fit <- fit_model(factors))[["elapsed"]]
  predict_time <- system.time(prediction <- predict(fit, test))[["elapsed"]]
  data.frame(model = name, factors = paste(factors, collapse = ", "),
             test_rmse = round(rmse(prediction), 4), baseline_rmse = round(baseline, 4),
             fit_s = round(fit_time, 2), predict_s = round(predict_time, 2))
}))
print(table, row.names = FALSE)
cat("\nbaseline: the training mean predicted for every test rating\n",
    "order 3: with the default lambda[3] its weights stay near zero on these data; smaller\n",
    "values overfit (demo(\"tuning\", package = \"Veltrano\") shows the measurements)\n", sep = "")

iters <- c(1, 2, 3, 5, 8, 12, 20, 30)
curves <- sapply(models, function(m) vapply(iters, function(i) rmse(predict(fit_model(m$factors, i), test)), 0))
plot_file <- Sys.getenv("VELTRANO_DEMO_PLOT", file.path(tempdir(), "movielens-rmse.png"))
grDevices::png(plot_file, width = 800, height = 560, res = 110)
graphics::matplot(iters, curves, type = "b", pch = 15:17, lty = 1, col = 2:4, log = "x",
                  ylim = range(curves, baseline), xlab = "sweeps (iter)", ylab = "test RMSE",
                  main = "MovieLens (dslabs), 80/20 split: test RMSE by number of sweeps")
graphics::abline(h = baseline, lty = 2, col = "grey40")
graphics::legend("right", c(colnames(curves), "global mean"), col = c(2:4, "grey40"),
                 pch = c(15:17, NA), lty = c(1, 1, 1, 2), bty = "n")
invisible(grDevices::dev.off())
cat("plot of test RMSE against iter written to", normalizePath(plot_file), "\n")
