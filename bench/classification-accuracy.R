# Accuracy of binomial fits on MovieLens "liked" (rating of 4 or more), the
# demo's 80/20 split, user + movie: test log-loss and AUC of the binomial
# defaults and of the fm_cv() choice (5-fold CV on the training part only),
# against the training mean and a ridge logistic regression
# (cv.glmnet(family = "binomial", alpha = 0), 10 folds) on the same one-hot
# matrix.
# Writes bench/results/classification-accuracy.csv. WORKERS (default 4)
# fits run at once in the CV.
library(Veltrano)
split <- lapply(movielens_split(), function(part) transform(part, liked = rating >= 4))
train <- split$train
test <- split$test
workers <- as.integer(Sys.getenv("WORKERS", "4"))
y <- as.double(test$liked)
# The AUC by ranks (Mann-Whitney): ties count one half through their mean rank.
auc <- function(y, p) {
  events <- sum(y == 1)
  (sum(rank(p)[y == 1]) - events * (events + 1) / 2) / (events * sum(y == 0))
}
scores <- function(p) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  c(logloss = -mean(y * log(p) + (1 - y) * log(1 - p)), auc = auc(y, p))
}
rows <- list()
add <- function(method, settings, p, seconds) {
  s <- scores(p)
  rows[[length(rows) + 1]] <<- data.frame(method = method, settings = settings, test_logloss = s[["logloss"]],
                                          test_auc = s[["auc"]], seconds = seconds)
  print(rows[[length(rows)]], row.names = FALSE, digits = 4)
}

add("training mean", "", rep(mean(train$liked), nrow(test)), 0)

if (requireNamespace("glmnet", quietly = TRUE)) {
  # one 0/1 column per user and per film, as the formula fit encodes them
  both <- rbind(train, test)
  user <- match(both$userId, sort(unique(both$userId)))
  movie <- match(both$movieId, sort(unique(both$movieId)))
  onehot <- Matrix::sparseMatrix(i = rep(seq_len(nrow(both)), 2), j = c(user, max(user) + movie), x = 1)
  train_x <- onehot[seq_len(nrow(train)), ]
  test_x <- onehot[nrow(train) + seq_len(nrow(test)), ]
  set.seed(1)
  t <- system.time(ridge <- glmnet::cv.glmnet(train_x, train$liked, family = "binomial", alpha = 0))
  add("cv.glmnet ridge logistic", sprintf("lambda.min %.3g", ridge$lambda.min),
      as.vector(stats::predict(ridge, test_x, s = "lambda.min", type = "response")), t[["elapsed"]])
  add("cv.glmnet ridge logistic", sprintf("lambda.1se %.3g", ridge$lambda.1se),
      as.vector(stats::predict(ridge, test_x, s = "lambda.1se", type = "response")), t[["elapsed"]])
}

set.seed(1)
t <- system.time(fit <- fm_train(liked ~ userId + movieId, data = train, ids = TRUE, family = "binomial"))
control <- fit$settings
add("fm_train defaults", sprintf("factors %s; lambda %s; iter %d", paste(control$factors, collapse = ", "),
                                 paste(control$lambda, collapse = ", "), control$iter),
    predict(fit, test), t[["elapsed"]])

# One CV per penalty form, each over factors x lambda (orders 1 and 2) around
# where that form's penalty lies; the choice among them is the lowest CV
# log-loss, all on the training part.
grids <- list(entry = list(c(0.03, 0.05, 0.08), c(0.05, 0.08, 0.12)),
              sqrt = list(c(0.1, 0.2), c(0.15, 0.25, 0.4)),
              weight = list(c(0.2, 0.4), c(0.3, 0.5, 0.8)))
cvs <- list()
for (penalty in names(grids)) {
  grid_lambda <- unname(as.list(as.data.frame(t(expand.grid(grids[[penalty]][[1]], grids[[penalty]][[2]], 0)))))
  t <- system.time(cv <- fm_cv(liked ~ userId + movieId, data = train, ids = TRUE, family = "binomial",
                               penalty = penalty, factors = list(c(1, 32), c(1, 64)), lambda = grid_lambda,
                               iter = 40, folds = 5, seed = 7, workers = workers))
  b <- cv$best
  cvs[[penalty]] <- cv
  add(paste0("fm_cv, penalty \"", penalty, "\""),
      sprintf("factors %s; lambda %s; iter %d; CV log-loss %.4f", paste(b$factors, collapse = ", "),
              paste(b$lambda, collapse = ", "), b$iter, b$logloss),
      predict(cv$fit, test), t[["elapsed"]])
}
chosen <- names(cvs)[which.min(vapply(cvs, function(cv) cv$best$logloss, 0))]
cat("fm_cv choice over the penalty forms (lowest CV log-loss):", chosen, "\n")
rows[[length(rows) + 1]] <- transform(rows[[length(rows) - 3 + match(chosen, names(cvs))]],
                                      method = paste0("fm_cv choice (", chosen, ")"))

table <- do.call(rbind, rows)
print(table, row.names = FALSE, digits = 4)
dir.create("bench/results", showWarnings = FALSE)
write.csv(cbind(table, r_version = R.version.string, workers = workers,
                commit = system("git rev-parse --short HEAD", intern = TRUE)),
          "bench/results/classification-accuracy.csv", row.names = FALSE)
