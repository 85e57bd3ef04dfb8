# The suite that chooses the defaults of fm_train(): every candidate setting
# (penalty form x lambda x factors x init_sd, every number of sweeps up to
# ITER read from one fit's validation trace) is scored on every set of its
# family, and the rule is the lowest mean over the sets of (test loss / the
# best test loss any candidate reached on that set), per family and per
# penalty form. Sets:
#   gaussian: MovieLens ratings user + movie and user + movie + genres + year
#     (the demo's split, set.seed(2024), 80/20), Boston and mtcars (5-fold CV
#     RMSE, folds from set.seed(1)), the bag-of-words set of bench/data.R
#     (4,000 documents, 20,000 words, a dgCMatrix, 80/20) and
#     synthetic_pairwise() (50,000 cases, 80/20);
#   binomial: MovieLens liked (rating of 4 or more, user + movie), kernlab's
#     spam (log(1 + x) of the 57 columns, as demo("classification")), the
#     bag-of-words set with the top third of its targets as events, and
#     synthetic_pairwise(family = "binomial") (100,000 cases).
# Baselines: the training mean (share of events), lm()/glm() where the data
# are a small frame, cv.glmnet (lasso) on the bag-of-words set.
# A candidate's lambda is scaled on each set as fm_train() scales its default
# lambda there (the factor of wide data of the candidate's penalty form; 1
# on every set but the bag of words), so that the chosen candidate is what
# the defaults give on every set.
# Every fit runs on one thread; WORKERS (default 6) fits run at once through
# parallel::mclapply, so a candidate's result does not depend on them.
# Writes bench/results/suite.csv (one line per set: baselines, best, the
# chosen defaults per family and form) and bench/results/suite-ranking.csv
# (the 15 best candidates of each family and form by the rule), and
# bench/results/suite-defaults.csv: the test loss of fm_train()'s defaults
# of every family and form on every set of the family, fitted as a user
# would (no factors, lambda or iter given), beside the constant; the whole
# grid goes to build/suite-grid.rds.
# Usage: R_LIBS=build/lib Rscript bench/suite.R   (WORKERS=6 ITER=50 ITER_BINOMIAL=30)
# In pieces: SETS=movielens,movielens_gy fits those sets only and keeps
# their grid in build/suite-part-<sets>.rds; COMBINE=1 then reads every part
# and writes the tables.
suppressPackageStartupMessages(library(Veltrano))
source("bench/data.R")
workers <- as.integer(Sys.getenv("WORKERS", "6"))
iter_max <- c(gaussian = as.integer(Sys.getenv("ITER", "50")), binomial = as.integer(Sys.getenv("ITER_BINOMIAL", "30")))
only <- Sys.getenv("SETS", "")

split_rows <- function(n, seed) {
  set.seed(seed)
  sample(n, round(0.2 * n))
}

# Each set: family, and either (train, test) or `folds` for CV; `kind`
# "formula" (with `formula` and `args`) or "matrix".
sets <- list()
data("movielens", package = "dslabs", envir = environment())
ratings <- movielens[c("rating", "userId", "movieId", "genres", "year")]
ratings$year[is.na(ratings$year)] <- 0L
ratings$liked <- ratings$rating >= 4
held <- split_rows(nrow(ratings), 2024)
sets$movielens <- list(family = "gaussian", kind = "formula", formula = rating ~ userId + movieId,
                       train = ratings[-held, ], test = ratings[held, ], args = list(ids = TRUE))
sets$movielens_gy <- list(family = "gaussian", kind = "formula", formula = rating ~ userId + movieId + genres + year,
                          train = ratings[-held, ], test = ratings[held, ], args = list(ids = TRUE))
sets$movielens_liked <- list(family = "binomial", kind = "formula", formula = liked ~ userId + movieId,
                             train = ratings[-held, ], test = ratings[held, ], args = list(ids = TRUE))
set.seed(1)
boston <- MASS::Boston
sets$boston <- list(family = "gaussian", kind = "formula", formula = medv ~ ., data = boston,
                    folds = sample(rep(1:5, length.out = nrow(boston))), args = list())
set.seed(1)
sets$mtcars <- list(family = "gaussian", kind = "formula", formula = mpg ~ ., data = datasets::mtcars,
                    folds = sample(rep(1:5, length.out = nrow(datasets::mtcars))), args = list())
data("spam", package = "kernlab", envir = environment())
features <- setdiff(names(spam), "type")
spam[features] <- lapply(spam[features], log1p)
held <- split_rows(nrow(spam), 2024)
sets$spam <- list(family = "binomial", kind = "formula", formula = type ~ ., train = spam[-held, ],
                  test = spam[held, ], args = list())
words <- words_set(2e5)
x <- Matrix::sparseMatrix(i = words$mX[, 1] + 1, j = words$mX[, 2] + 1, x = words$mX[, 3],
                          dims = c(length(words$vY), 20000))
held <- split_rows(nrow(x), 2024)
sets$words <- list(family = "gaussian", kind = "matrix", x = x, y = words$vY, held = held)
sets$words_binomial <- list(family = "binomial", kind = "matrix", x = x,
                            y = as.numeric(words$vY > stats::quantile(words$vY[-held], 2 / 3)), held = held)
pairwise_matrix <- function(s) {
  Matrix::sparseMatrix(i = s$mX[, 1] + 1, j = s$mX[, 2] + 1, x = s$mX[, 3])
}
p <- synthetic_pairwise(2e5)
sets$pairwise <- list(family = "gaussian", kind = "matrix", x = pairwise_matrix(p), y = p$vY,
                      held = split_rows(length(p$vY), 2024))
p <- synthetic_pairwise(4e5, "binomial")
sets$pairwise_binomial <- list(family = "binomial", kind = "matrix", x = pairwise_matrix(p), y = p$vY,
                               held = split_rows(length(p$vY), 2024))
if (nzchar(only)) sets <- sets[strsplit(only, ",")[[1]]]

# The factor of each set and penalty form by which fm_train() scales a
# default lambda there: one fit of no sweeps with the default lambda.
wide_scale <- function(set, penalty) {
  args <- c(list(factors = 1, iter = 0, penalty = penalty, family = set$family, threads = 1, progress = FALSE), set$args)
  fit <- suppressWarnings(suppressMessages(
    if (set$kind == "formula") do.call(fm_train, c(list(set$formula, data = if (is.null(set$folds)) set$train else set$data), args))
    else do.call(fm_train, c(list(set$x[-set$held, ], set$y[-set$held]), args))))
  fit$settings$lambda[1] / Veltrano:::family_defaults(set$family, penalty)$lambda[1]
}
for (name in names(sets)) {
  sets[[name]]$scale <- vapply(c("entry", "sqrt", "weight"), function(p) wide_scale(sets[[name]], p), 0)
  cat(name, "lambda scale", format(sets[[name]]$scale, digits = 4), "\n")
}

# The test loss after every sweep of one candidate on one set (CV sets: the
# RMSE pooled over the folds' held-out rows).
score_candidate <- function(set, cand, defaults = FALSE) {
  iter <- if (defaults) Veltrano:::family_defaults(set$family, cand$penalty)$iter else iter_max[[set$family]]
  measure <- if (set$family == "gaussian") "valid_rmse" else "valid_logloss"
  fit_one <- function(train, test) {
    set.seed(1)
    # the defaults as a user gets them; a candidate with its lambda scaled
    # as the defaults' would be on this set
    args <- c(if (defaults) list(penalty = cand$penalty) else
                list(factors = c(1, cand$k), lambda = c(cand$l1, cand$l2) * set$scale[[cand$penalty]], iter = iter,
                     init_sd = cand$sd, penalty = cand$penalty),
              list(family = set$family, threads = 1, progress = FALSE), set$args)
    fit <- if (set$kind == "formula") {
      suppressWarnings(suppressMessages(do.call(fm_train, c(list(set$formula, data = train, validation = test), args))))
    } else {
      suppressWarnings(do.call(fm_train, c(list(set$x[-set$held, ], set$y[-set$held],
                                                validation = list(x = set$x[set$held, ], y = set$y[set$held])), args)))
    }
    score <- fit$trace[[measure]]
    length(score) <- iter
    score
  }
  if (!is.null(set$folds)) {
    squares <- 0
    for (k in 1:5) squares <- squares + sum(set$folds == k) * fit_one(set$data[set$folds != k, ], set$data[set$folds == k, ])^2
    return(sqrt(squares / length(set$folds)))
  }
  fit_one(set$train, set$test)
}

grid <- expand.grid(penalty = c("entry", "sqrt", "weight"), k = c(16, 64), l2 = 0.1 * 2^(0:6),
                    l1 = c(0.05, 0.2, 0.8), sd = c(0.03, 0.1), stringsAsFactors = FALSE)
# the long jobs first, so the workers end together
if (nzchar(Sys.getenv("SMOKE"))) grid <- grid[grid$k == 16 & grid$sd == 0.1 & grid$l1 == 0.2 & grid$l2 %in% c(0.1, 0.4), ]
jobs <- expand.grid(candidate = seq_len(nrow(grid)), set = names(sets), stringsAsFactors = FALSE)
families <- vapply(sets, function(s) s$family, "")
cost <- ifelse(families[jobs$set] == "binomial", 3, 1) * grid$k[jobs$candidate]
jobs <- jobs[order(-cost), ]
part_file <- function(names) sprintf("build/suite-part-%s.rds", paste(names, collapse = ","))
if (nzchar(Sys.getenv("COMBINE"))) {
  # a set fitted in several pieces counts as its latest piece fitted it
  files <- Sys.glob("build/suite-part-*.rds")
  parts <- lapply(files[order(file.mtime(files), decreasing = TRUE)], readRDS)
  seen <- character(0)
  for (i in seq_along(parts)) {
    kept <- setdiff(names(parts[[i]]$sets), seen)
    parts[[i]]$long <- parts[[i]]$long[parts[[i]]$long$set %in% kept, ]
    parts[[i]]$base <- parts[[i]]$base[kept]
    parts[[i]]$sets <- parts[[i]]$sets[kept]
    seen <- c(seen, kept)
  }
  long <- do.call(rbind, lapply(parts, `[[`, "long"))
  seconds <- sum(vapply(parts, `[[`, 0, "seconds"))
  base <- do.call(c, lapply(parts, `[[`, "base"))
  scales <- do.call(c, lapply(parts, `[[`, "sets"))
  for (name in names(scales)) sets[[name]]$scale <- scales[[name]]$scale
  sets <- sets[names(scales)]
} else if (nzchar(Sys.getenv("REUSE")) && file.exists("build/suite-grid.rds")) {
  saved <- readRDS("build/suite-grid.rds")
  long <- saved$long
  seconds <- saved$seconds
} else {
  cat(nrow(jobs), "fits (CV sets: 5 each) on", workers, "workers\n")
  started <- Sys.time()
  scores <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    tryCatch(score_candidate(sets[[jobs$set[i]]], grid[jobs$candidate[i], ]),
             error = function(e) rep(NA_real_, iter_max[[sets[[jobs$set[i]]]$family]]))
  }, mc.cores = workers, mc.preschedule = FALSE)
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("%.0f s\n", seconds))
  long <- do.call(rbind, lapply(seq_len(nrow(jobs)), function(i) {
    s <- scores[[i]]
    data.frame(set = jobs$set[i], candidate = jobs$candidate[i], sweep = seq_along(s), loss = s)
  }))
  long$family <- vapply(sets, function(s) s$family, "")[long$set]
  dir.create("build", showWarnings = FALSE)
  saveRDS(list(grid = grid, long = long, seconds = seconds, workers = workers), "build/suite-grid.rds")
}

# Baselines on the same splits.
baselines <- function(set) {
  rmse <- function(p, y) sqrt(mean((p - y)^2))
  logloss <- function(p, y) {
    p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
    -mean(y * log(p) + (1 - y) * log(1 - p))
  }
  score <- if (set$family == "gaussian") rmse else logloss
  out <- c()
  if (!is.null(set$folds)) {
    y <- set$data[[all.vars(set$formula)[1]]]
    p <- l <- numeric(length(y))
    for (k in 1:5) {
      i <- set$folds == k
      p[i] <- mean(y[!i])
      l[i] <- stats::predict(stats::lm(set$formula, set$data[!i, ]), set$data[i, ])
    }
    return(c(constant = score(p, y), lm = score(l, y)))
  }
  if (set$kind == "formula") {
    response <- all.vars(set$formula)[1]
    y_train <- as.double(set$train[[response]] == if (is.factor(set$train[[response]])) levels(set$train[[response]])[2] else TRUE)
    y_test <- as.double(set$test[[response]] == if (is.factor(set$test[[response]])) levels(set$test[[response]])[2] else TRUE)
    if (set$family == "gaussian") {
      y_train <- set$train[[response]]
      y_test <- set$test[[response]]
    }
    out["constant"] <- score(rep(mean(y_train), length(y_test)), y_test)
    if (identical(deparse(set$formula), "type ~ .")) {
      g <- suppressWarnings(stats::glm(set$formula, data = set$train, family = stats::binomial))
      out["glm"] <- score(stats::predict(g, set$test, type = "response"), y_test)
    }
    return(out)
  }
  y_train <- set$y[-set$held]
  y_test <- set$y[set$held]
  out["constant"] <- score(rep(mean(y_train), length(y_test)), y_test)
  if (ncol(set$x) == 20000) {
    set.seed(1)
    family <- if (set$family == "gaussian") "gaussian" else "binomial"
    g <- glmnet::cv.glmnet(set$x[-set$held, ], y_train, family = family, alpha = 1)
    out["cv.glmnet lasso"] <- score(as.vector(stats::predict(g, set$x[set$held, ], s = "lambda.min",
                                                             type = "response")), y_test)
  }
  out
}
if (!nzchar(Sys.getenv("COMBINE"))) base <- lapply(sets, baselines)
if (nzchar(only)) {
  # a piece: keep its grid, baselines and sets' scales for COMBINE
  saveRDS(list(long = long, seconds = seconds, base = base,
               sets = lapply(sets, function(s) list(family = s$family, scale = s$scale))), part_file(names(sets)))
  quit(save = "no")
}

# The rule (the summary uses a candidate's loss at its chosen sweep on
# every set), among the candidates at least as good on MovieLens (user +
# movie, liked) as the earlier defaults were on this split (test RMSE
# 0.8817, log-loss 0.5640: bench/results/tuning-accuracy.csv and
# classification-accuracy.csv): a default must not lose the main use case.
floors <- c(movielens = 0.8817, movielens_liked = 0.5640)
long$key <- paste(long$candidate, long$sweep)
choose <- function(rows) {
  best <- tapply(rows$loss, rows$set, min, na.rm = TRUE)
  rows$ratio <- rows$loss / best[rows$set]
  by_key <- tapply(rows$ratio, rows$key, function(r) if (anyNA(r)) Inf else mean(r))
  floor_set <- intersect(names(floors), unique(rows$set))
  at_floor <- rows[rows$set == floor_set, ]
  kept <- at_floor$key[at_floor$loss <= floors[[floor_set]]]
  ranking <- sort(by_key[names(by_key) %in% kept])
  list(best = best, ranking = ranking, rows = rows)
}
summary_rows <- list()
ranking_rows <- list()
for (family in c("gaussian", "binomial")) {
  rows <- long[long$family == family, ]
  whole <- choose(rows)
  for (form in c("any", "entry", "sqrt", "weight")) {
    keys <- names(whole$ranking)
    candidate <- as.integer(sub(" .*", "", keys))
    keep <- if (form == "any") rep(TRUE, length(keys)) else grid$penalty[candidate] == form
    top <- head(keys[keep], 15)
    for (r in seq_along(top)) {
      cand <- grid[as.integer(sub(" .*", "", top[r])), ]
      ranking_rows[[length(ranking_rows) + 1]] <- data.frame(
        family = family, form = form, rank = r, penalty = cand$penalty, factors = cand$k, lambda1 = cand$l1,
        lambda2 = cand$l2, init_sd = cand$sd, iter = as.integer(sub(".* ", "", top[r])),
        mean_ratio = whole$ranking[[top[r]]])
    }
    if (length(top) == 0) next
    chosen <- top[1]
    for (set in names(whole$best)) {
      loss <- rows$loss[rows$set == set & rows$key == chosen]
      cand <- grid[as.integer(sub(" .*", "", chosen)), ]
      summary_rows[[length(summary_rows) + 1]] <- data.frame(
        family = family, set = set, form = form, penalty = cand$penalty, factors = cand$k, lambda1 = cand$l1,
        lambda2 = cand$l2, init_sd = cand$sd, iter = as.integer(sub(".* ", "", chosen)),
        lambda_scale = sets[[set]]$scale[[cand$penalty]], test_loss = loss,
        best_loss = whole$best[[set]], ratio = loss / whole$best[[set]],
        constant = base[[set]][["constant"]],
        baseline = if (length(base[[set]]) > 1) paste(sprintf("%s %.4f", names(base[[set]])[-1], base[[set]][-1]), collapse = "; ") else "")
    }
  }
}
summary <- do.call(rbind, summary_rows)
ranking <- do.call(rbind, ranking_rows)
print(summary, row.names = FALSE, digits = 4)
print(ranking[ranking$rank <= 3, ], row.names = FALSE, digits = 4)
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
note <- sprintf("one thread per fit, %d fits at once on a shared 15-core machine; %.0f s", workers, seconds)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(cbind(summary, commit = commit, r_version = paste(R.version$major, R.version$minor, sep = "."),
                       note = note), "bench/results/suite.csv", row.names = FALSE)
utils::write.csv(cbind(ranking, commit = commit), "bench/results/suite-ranking.csv", row.names = FALSE)

# fm_train()'s defaults of every family and form on every set of the family.
forms <- expand.grid(penalty = c("entry", "sqrt", "weight"), set = names(sets), stringsAsFactors = FALSE)
loss_at_default <- parallel::mclapply(seq_len(nrow(forms)), function(i) {
  tail(score_candidate(sets[[forms$set[i]]], forms[i, ], defaults = TRUE), 1)
}, mc.cores = workers)
defaults_table <- cbind(forms, family = vapply(sets[forms$set], `[[`, "", "family"),
                        lambda_scale = vapply(seq_len(nrow(forms)), function(i) sets[[forms$set[i]]]$scale[[forms$penalty[i]]], 0),
                        test_loss = unlist(loss_at_default),
                        constant = vapply(forms$set, function(s) base[[s]][["constant"]], 0))
defaults_table$beats_constant <- defaults_table$test_loss < defaults_table$constant
print(defaults_table, row.names = FALSE, digits = 4)
utils::write.csv(cbind(defaults_table, commit = commit), "bench/results/suite-defaults.csv", row.names = FALSE)
