# Binomial factorization machines on two data sets, each split 80/20 with a
# fixed seed and scored on the test part by log-loss and AUC against the
# training mean:
# - MovieLens "liked" (dslabs): whether a user rated a film 4 or more, from
#   the user and the film alone (one-hot, ids = TRUE);
# - spam (kernlab): whether an e-mail is spam, from 57 numeric columns
#   (word and character frequencies, runs of capitals; log(1 + x) of each),
#   against a plain logistic regression by glm().
library(Veltrano)

scores <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  ranks <- rank(p)
  events <- sum(y)
  auc <- (sum(ranks[y == 1]) - events * (events + 1) / 2) / (events * (length(y) - events))
  c(log_loss = round(-mean(y * log(p) + (1 - y) * log(1 - p)), 4), AUC = round(auc, 4))
}
show <- function(rows) print(do.call(rbind, rows), row.names = FALSE)

split <- lapply(movielens_split(), function(part) transform(part, liked = rating >= 4))
train <- split$train
test <- split$test
cat(sprintf("MovieLens liked: %d ratings, %.1f%% liked; %d for training, %d for testing\n\n",
            nrow(train) + nrow(test), 100 * mean(c(train$liked, test$liked)), nrow(train), nrow(test)))
set.seed(1)
seconds <- system.time(fit <- fm_train(liked ~ userId + movieId, data = train, ids = TRUE,
                                       family = "binomial"))[["elapsed"]]
print(fit)
cat("\n")
show(list(data.frame(model = "training mean", t(scores(rep(mean(train$liked), nrow(test)), test$liked)), fit_s = 0),
          data.frame(model = "factorization machine", t(scores(predict(fit, test), test$liked)),
                     fit_s = round(seconds, 2))))

data("spam", package = "kernlab", envir = environment())
features <- setdiff(names(spam), "type")
spam[features] <- lapply(spam[features], log1p)
set.seed(2024)
test_rows <- sample(nrow(spam), round(0.2 * nrow(spam)))
train <- spam[-test_rows, ]
test <- spam[test_rows, ]
is_spam <- as.double(test$type == "spam")
cat(sprintf("\nspam: %d e-mails, %.1f%% spam, %d numeric columns; %d for training, %d for testing\n\n",
            nrow(spam), 100 * mean(spam$type == "spam"), length(features), nrow(train), nrow(test)))
seconds_glm <- system.time(logistic <- suppressWarnings(glm(type ~ ., data = train, family = binomial)))[["elapsed"]]
set.seed(1)
seconds <- system.time(fit <- fm_train(type ~ ., data = train, family = "binomial"))[["elapsed"]]
show(list(data.frame(model = "training mean", t(scores(rep(mean(train$type == "spam"), nrow(test)), is_spam)),
                     fit_s = 0),
          data.frame(model = "glm logistic regression", t(scores(predict(logistic, test, type = "response"), is_spam)),
                     fit_s = round(seconds_glm, 2)),
          data.frame(model = "factorization machine", t(scores(predict(fit, test), is_spam)),
                     fit_s = round(seconds, 2))))
cat("\nclasses of the first test e-mails:", format(predict(fit, test[1:6, ], type = "class")), "\n")
