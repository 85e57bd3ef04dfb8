# Test RMSE on the demo's MovieLens split of user + movie + genres + year
# (year a number) with the genres as one factor (each combination a level)
# against multi(genres) (one entry per genre, value 1 / count), each with
# the settings fm_cv() chooses on the training part over the same grid.
# Run from the package sources: Rscript bench/multi-accuracy.R [workers]
suppressMessages(library(Veltrano))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args)) as.integer(args[1]) else 3L
split <- movielens_split()
train <- split$train
test <- split$test
forms <- list(`genres as one factor` = rating ~ userId + movieId + genres + year,
              `multi(genres)` = rating ~ userId + movieId + multi(genres) + year)
# every pair of order-1 and order-2 lambdas of these values, the same for both
grid <- apply(expand.grid(c(0.05, 0.1, 0.18, 0.3), c(0.15, 0.25, 0.375, 0.5)), 1, identity, simplify = FALSE)
grid <- lapply(grid, unname)
rows <- lapply(names(forms), function(name) {
  started <- Sys.time()
  cv <- suppressWarnings(fm_cv(forms[[name]], data = train, ids = c("userId", "movieId"), penalty = "sqrt",
              factors = c(1, 32), lambda = grid, iter = 200, folds = 5, seed = 7, workers = workers,
              threads = 1))
  rmse <- sqrt(mean((predict(cv$fit, test, unseen = "ignore") - test$rating)^2))
  data.frame(model = name, lambda = paste(cv$best$lambda, collapse = ", "), iter = cv$best$iter,
             cv_rmse = round(cv$best$rmse, 4), test_rmse = round(rmse, 4),
             minutes = round(as.numeric(difftime(Sys.time(), started, units = "mins")), 1))
})
result <- do.call(rbind, rows)
print(result, row.names = FALSE)
cat("difference (factor - multi):", round(result$test_rmse[1] - result$test_rmse[2], 4), "\n")
cat(R.version.string, "; commit", system("git rev-parse --short HEAD", intern = TRUE),
    "; shared 15-core machine\n")
dir.create("bench/results", showWarnings = FALSE)
result <- cbind(commit = system("git rev-parse --short HEAD", intern = TRUE), r_version = as.character(getRversion()),
                machine = "shared 15-core VM", date = format(Sys.time(), "%Y-%m-%d %H:%M"),
                rows = paste(nrow(train), "train,", nrow(test), "test"), result)
write.csv(result, "bench/results/multi-accuracy.csv", row.names = FALSE)
