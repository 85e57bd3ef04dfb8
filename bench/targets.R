# The accuracy targets of the defaults and of fm_cv()'s search, side by side,
# on the demo's MovieLens split (set.seed(2024), 80/20) and on the kept split
# (set.seed(2025), 80/20, kept for acceptance: the suite that chose the
# defaults never saw it): test RMSE (user + movie; with genres + year) and
# log-loss (liked) of the fm_train() defaults of every penalty form, and of
# fm_cv() with its defaults on the training part only. Then the sets where
# fm_cv() must not lose to the obvious baseline: spam (glm()) and the
# bag-of-words set (cv.glmnet lasso), and the cost of the search: its wall
# time over that of one fit with the earlier defaults (factors c(1, 32),
# lambda c(0.1, 0.15, 0.05), 20 sweeps) on the same data, one worker, the
# same threads (THREADS, default 2); the one fit's time is the median of
# three.
# Writes bench/results/targets.csv. Usage: R_LIBS=build/lib Rscript bench/targets.R
suppressPackageStartupMessages(library(Veltrano))
source("bench/data.R")
threads <- as.integer(Sys.getenv("THREADS", "2"))
parts <- strsplit(Sys.getenv("PARTS", "movielens,spam,words"), ",")[[1]]
rmse <- function(p, y) sqrt(mean((p - y)^2))
logloss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(y * log(p) + (1 - y) * log(1 - p))
}
rows <- list()
add <- function(...) {
  rows[[length(rows) + 1]] <<- data.frame(...)
  print(rows[[length(rows)]], row.names = FALSE, digits = 4)
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
# The wall time of one fit with the earlier defaults: the median of three, as
# one short fit's time varies more than a search's on a shared machine.
base_time <- function(fit) {
  median(vapply(1:3, function(i) {
    set.seed(1)
    system.time(quiet(fit()))[["elapsed"]]
  }, 0))
}
old_defaults <- list(factors = c(1, 32), lambda = c(0.1, 0.15, 0.05), iter = 20, init_sd = 0.1)

if ("movielens" %in% parts) {
  data("movielens", package = "dslabs", envir = environment())
  ratings <- movielens[c("rating", "userId", "movieId", "genres", "year")]
  ratings$year[is.na(ratings$year)] <- 0L
  ratings$liked <- ratings$rating >= 4
  models <- list(list(name = "user + movie", formula = rating ~ userId + movieId, family = "gaussian"),
                 list(name = "user + movie + genres + year", formula = rating ~ userId + movieId + genres + year,
                      family = "gaussian"),
                 list(name = "liked: user + movie", formula = liked ~ userId + movieId, family = "binomial"))
  splits <- c(demo = 2024, kept = 2025)
  for (split_name in names(splits)) {
    split <- splits[[split_name]]
    set.seed(split)
    held <- sample(nrow(ratings), round(0.2 * nrow(ratings)))
    train <- ratings[-held, ]
    test <- ratings[held, ]
    for (m in models) {
      y <- if (m$family == "gaussian") test$rating else as.double(test$liked)
      score <- if (m$family == "gaussian") rmse else logloss
      base <- base_time(function() fm_train(m$formula, data = train, ids = TRUE, family = m$family,
                                            factors = old_defaults$factors, lambda = old_defaults$lambda,
                                            iter = old_defaults$iter, threads = threads))
      for (penalty in c("entry", "sqrt", "weight")) {
        set.seed(1)
        t <- system.time(fit <- quiet(fm_train(m$formula, data = train, ids = TRUE, family = m$family, penalty = penalty,
                                               threads = threads)))[["elapsed"]]
        control <- fit$settings
        add(split = split_name, seed = split, model = m$name, method = paste0("fm_train defaults, penalty ", penalty),
            settings = sprintf("factors %s; lambda %s; iter %d; init_sd %g", paste(control$factors, collapse = ", "),
                               paste(control$lambda, collapse = ", "), control$iter, control$init_sd),
            test_loss = score(predict(fit, test), y), seconds = t, cost = t / base)
      }
      t <- system.time(cv <- quiet(fm_cv(m$formula, data = train, ids = TRUE, family = m$family, seed = 1,
                                         threads = threads)))[["elapsed"]]
      b <- cv$best
      add(split = split_name, seed = split, model = m$name, method = "fm_cv defaults (search)",
          settings = sprintf("factors %s; lambda %s; iter %d; %d points", paste(b$factors, collapse = ", "),
                             paste(signif(b$lambda, 3), collapse = ", "), b$iter, length(cv$grid)),
          test_loss = score(predict(cv, test), y), seconds = t, cost = t / base)
      add(split = split_name, seed = split, model = m$name, method = "constant",
          settings = "", test_loss = score(rep(if (m$family == "gaussian") mean(train$rating) else mean(train$liked),
                                               nrow(test)), y), seconds = 0, cost = 0)
    }
  }
}

if ("spam" %in% parts) {
  data("spam", package = "kernlab", envir = environment())
  features <- setdiff(names(spam), "type")
  spam[features] <- lapply(spam[features], log1p)
  set.seed(2024)
  held <- sample(nrow(spam), round(0.2 * nrow(spam)))
  train <- spam[-held, ]
  test <- spam[held, ]
  y <- as.double(test$type == "spam")
  g <- quiet(glm(type ~ ., data = train, family = binomial))
  add(split = "demo", seed = 2024, model = "spam", method = "glm()", settings = "",
      test_loss = logloss(predict(g, test, type = "response"), y), seconds = NA, cost = NA)
  base <- base_time(function() fm_train(type ~ ., data = train, family = "binomial", factors = old_defaults$factors,
                                        lambda = old_defaults$lambda, iter = old_defaults$iter, threads = threads))
  set.seed(1)
  fit <- quiet(fm_train(type ~ ., data = train, family = "binomial", threads = threads))
  add(split = "demo", seed = 2024, model = "spam", method = "fm_train defaults", settings = "",
      test_loss = logloss(predict(fit, test), y), seconds = NA, cost = NA)
  t <- system.time(cv <- quiet(fm_cv(type ~ ., data = train, family = "binomial", seed = 1, threads = threads)))[["elapsed"]]
  add(split = "demo", seed = 2024, model = "spam", method = "fm_cv defaults (search)",
      settings = sprintf("factors %s; lambda %s; iter %d", paste(cv$best$factors, collapse = ", "),
                         paste(signif(cv$best$lambda, 3), collapse = ", "), cv$best$iter),
      test_loss = logloss(predict(cv, test), y), seconds = t, cost = t / base)
}

if ("words" %in% parts) {
  words <- words_set(2e5)
  x <- Matrix::sparseMatrix(i = words$mX[, 1] + 1, j = words$mX[, 2] + 1, x = words$mX[, 3],
                            dims = c(length(words$vY), 20000))
  set.seed(2024)
  held <- sample(nrow(x), round(0.2 * nrow(x)))
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") words$vY else as.numeric(words$vY > stats::quantile(words$vY[-held], 2 / 3))
    score <- if (family == "gaussian") rmse else logloss
    set.seed(1)
    g <- glmnet::cv.glmnet(x[-held, ], y[-held], family = family, alpha = 1)
    add(split = "demo", seed = 2024, model = paste("bag of words", family), method = "cv.glmnet lasso", settings = "",
        test_loss = score(as.vector(predict(g, x[held, ], s = "lambda.min", type = "response")), y[held]),
        seconds = NA, cost = NA)
    add(split = "demo", seed = 2024, model = paste("bag of words", family), method = "constant", settings = "",
        test_loss = score(rep(mean(y[-held]), length(held)), y[held]), seconds = NA, cost = NA)
    base <- base_time(function() fm_train(x[-held, ], y[-held], family = family, factors = old_defaults$factors,
                                          lambda = old_defaults$lambda, iter = old_defaults$iter, threads = threads))
    set.seed(1)
    fit <- quiet(fm_train(x[-held, ], y[-held], family = family, threads = threads))
    add(split = "demo", seed = 2024, model = paste("bag of words", family), method = "fm_train defaults", settings = "",
        test_loss = score(predict(fit, x[held, ]), y[held]), seconds = NA, cost = NA)
    t <- system.time(cv <- quiet(fm_cv(x[-held, ], y[-held], family = family, seed = 1, threads = threads)))[["elapsed"]]
    add(split = "demo", seed = 2024, model = paste("bag of words", family), method = "fm_cv defaults (search)",
        settings = sprintf("factors %s; lambda %s; iter %d", paste(cv$best$factors, collapse = ", "),
                           paste(signif(cv$best$lambda, 3), collapse = ", "), cv$best$iter),
        test_loss = score(predict(cv, x[held, ]), y[held]), seconds = t, cost = t / base)
  }
}

table <- do.call(rbind, rows)
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
dir.create("bench/results", showWarnings = FALSE)
out <- "bench/results/targets.csv"
if (file.exists(out) && !identical(parts, c("movielens", "spam", "words"))) {
  old <- utils::read.csv(out)
  old <- old[!old$model %in% table$model, setdiff(names(old), c("commit", "threads", "note"))]
  table <- rbind(old, table)
}
utils::write.csv(cbind(table, commit = commit, threads = threads, note = "shared 15-core machine"), out, row.names = FALSE)
