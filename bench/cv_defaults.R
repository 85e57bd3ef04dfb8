# 5-fold CV RMSE of fm_train() with its defaults on Boston (MASS) and mtcars,
# next to lm(), glmnet (ridge and lasso, lambda.min of an inner 10-fold CV on
# the model matrix), ranger (500 trees) and the training fold's mean, where
# installed. Folds from set.seed(1); fold k of fit seed s is fitted after
# set.seed(s + k); the FM figure is the mean over the fit seeds (min-max in
# brackets). Writes bench/results/cv_defaults.csv.
# Usage: Rscript bench/cv_defaults.R (R_LIBS=build/lib)
suppressPackageStartupMessages(library(Veltrano))
has <- function(p) requireNamespace(p, quietly = TRUE)
rmse <- function(p, y) sqrt(mean((p - y)^2))
sets <- list(Boston = list(data = MASS::Boston, formula = medv ~ .),
             mtcars = list(data = datasets::mtcars, formula = mpg ~ .))
seeds <- c(100, 200, 300)
rows <- list()
for (name in names(sets)) {
  d <- sets[[name]]$data
  f <- sets[[name]]$formula
  y <- d[[all.vars(f)[1]]]
  set.seed(1)
  folds <- sample(rep(1:5, length.out = nrow(d)))
  X <- stats::model.matrix(f, d)[, -1]
  p <- list()
  for (s in seeds) {
    p[[paste0("fm", s)]] <- numeric(nrow(d))
    for (k in 1:5) {
      set.seed(s + k)
      fit <- fm_train(f, data = d[folds != k, ])
      p[[paste0("fm", s)]][folds == k] <- predict(fit, d[folds == k, ])
    }
  }
  base <- c("mean", "lm", if (has("glmnet")) c("ridge", "lasso"), if (has("ranger")) "ranger")
  for (b in base) p[[b]] <- numeric(nrow(d))
  for (k in 1:5) {
    i <- folds == k
    p$mean[i] <- mean(y[!i])
    p$lm[i] <- stats::predict(stats::lm(f, d[!i, ]), d[i, ])
    if (has("glmnet")) for (a in c(ridge = 0, lasso = 1)) {
      set.seed(k)
      cvg <- glmnet::cv.glmnet(X[!i, ], y[!i], alpha = a)
      p[[if (a == 0) "ridge" else "lasso"]][i] <- stats::predict(cvg, X[i, ], s = "lambda.min")
    }
    if (has("ranger"))
      p$ranger[i] <- stats::predict(ranger::ranger(f, d[!i, ], seed = k, num.threads = 1), d[i, ])$predictions
  }
  scores <- vapply(p, rmse, 0, y = y)
  fm <- scores[startsWith(names(scores), "fm")]
  rows[[name]] <- data.frame(data = name, model = c("fm", base), rmse = c(mean(fm), scores[base]),
                             min = c(min(fm), scores[base]), max = c(max(fm), scores[base]))
  cat(sprintf("%-7s FM %.2f (%.2f-%.2f) | %s\n", name, mean(fm), min(fm), max(fm),
              paste(sprintf("%s %.2f", base, scores[base]), collapse = " | ")))
}
out <- do.call(rbind, rows)
out$commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
out$r_version <- paste(R.version$major, R.version$minor, sep = ".")
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(out, "bench/results/cv_defaults.csv", row.names = FALSE)
