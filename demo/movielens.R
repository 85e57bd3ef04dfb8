# Factorization machines on the MovieLens ratings shipped by dslabs: an 80/20
# split with a fixed seed; order-1 (biases), order-2 and order-3 models
# through the formula interface, each against the global-mean baseline; and a
# plot of the test RMSE of each model as the number of sweeps grows, as the
# gain over the global mean, with the order-3 less order-2 difference beside.
# The plot goes to the file named by VELTRANO_DEMO_PLOT, else to tempdir().
library(Veltrano)

# The 80/20 split from seed 2024; a few films have no year: year 0, one
# category of their own.
split <- movielens_split()
train <- split$train
test <- split$test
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
            nrow(train) + nrow(test), length(unique(c(train$userId, test$userId))),
            length(unique(c(train$movieId, test$movieId))),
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
# Left: each model's gain over the global mean, so the mean is the axis's
# zero and the models fill the panel. Right: order 3 less order 2, whose
# curves coincide to a few millionths on the left.
gain <- 100 * (1 - curves / baseline)
gap <- 1e6 * (curves[, 3] - curves[, 2])
cols <- c("#D55E00", "#0072B2", "#009E73")
grDevices::png(plot_file, width = 1100, height = 560, res = 110)
old <- graphics::par(mar = c(4.5, 4.5, 3, 1), oma = c(0, 0, 2, 0))
graphics::layout(matrix(1:2, 1), widths = c(3, 2))
graphics::matplot(iters, gain, type = "n", log = "x", xlab = "sweeps (iter)",
                  ylab = "test RMSE below the global mean's (%)",
                  main = sprintf("Gain over the global mean (RMSE %.3f)", baseline))
graphics::grid(equilogs = FALSE)
graphics::lines(iters, gain[, 1], type = "b", pch = 15, col = cols[1], lwd = 2)
graphics::lines(iters, gain[, 2], type = "b", pch = 16, col = cols[2], lwd = 4, cex = 1.2)
graphics::lines(iters, gain[, 3], type = "b", pch = 2, col = cols[3], lwd = 1.5, lty = 2, cex = 1.6)
graphics::legend("bottomright", c(colnames(curves)[1:2], "order 3 (on order 2: see right)"),
                 col = cols, pch = c(15, 16, 2), lty = c(1, 1, 2), lwd = c(2, 4, 1.5), bg = "white")
graphics::plot(iters, gap, type = "b", log = "x", pch = 2, col = cols[3], lwd = 1.5, lty = 2, cex = 1.4,
               ylim = range(gap, 0), xlab = "sweeps (iter)", ylab = "difference in test RMSE (millionths)",
               main = "Order 3 less order 2")
graphics::abline(h = 0, col = cols[2], lwd = 2)
graphics::grid(equilogs = FALSE)
graphics::legend("topleft", c("order 3 - order 2", "order 2 (zero)"), col = cols[3:2], pch = c(2, NA),
                 lty = c(2, 1), lwd = c(1.5, 2), bg = "white")
graphics::mtext("MovieLens (dslabs), 80/20 split: test RMSE by number of sweeps", outer = TRUE, font = 2)
graphics::par(old)
invisible(grDevices::dev.off())
cat("plot of test RMSE against iter written to", normalizePath(plot_file), "\n")
