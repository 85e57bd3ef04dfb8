# The logistic fit against the squared fit of the same model, for both
# majorisers of the log-loss ("update": bounded afresh at every weight;
# "sweep": one quadratic surrogate per sweep), on MovieLens "liked" (rating 4
# or more; user + movie one-hot) and on synthetic_pairwise(, "binomial"), a
# click set with known pairwise structure (its true eta scores the best
# log-loss any model can reach).
#
# - Cost per sweep: ((fit with iIter = k) - (fit with iIter = 0)) / k, same
#   seed, the median of --reps runs; the runs of all forms and thread counts
#   are interleaved (rep by rep), since the machine may be shared. Every
#   threaded fit is checked identical() to the one-thread fit.
# - Time to target: on a train/test split (MovieLens: movielens_split()'s;
#   clicks: the generator's test cases), the test log-loss after each sweep
#   (the trace of one fit per form; clicks: a fifth of the cases drawn); the
#   target is the test log-loss the "update" form reaches after the defaults'
#   20 sweeps; time = set-up + the sweeps that reach it x the cost per sweep,
#   per thread count.
# Writes bench/results/logistic.csv (cost) and logistic-target.csv (time).
# Usage: Rscript bench/logistic.R [--threads=1,15] [--reps=5] [--sweeps=5] [--sets=movielens,clicks]
#        [--clicks=1e7]
source("bench/data.R")
args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
counts <- as.integer(strsplit(option("threads", paste(1, parallel::detectCores(), sep = ",")), ",")[[1]])
reps <- as.integer(option("reps", "5"))
k <- as.integer(option("sweeps", "5"))
sets <- strsplit(option("sets", "movielens,clicks"), ",")[[1]]
click_triplets <- as.numeric(option("clicks", "1e7"))
train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
forms <- c("squared", "update", "sweep")

# Training and test triplets of the cases `test` (numbers from 1) and the rest,
# each renumbered from 0 in case order.
split_cases <- function(mX, y, test) {
  held <- mX[, 1] %in% (test - 1)
  part <- function(rows) {
    m <- mX[rows, , drop = FALSE]
    m[, 1] <- match(m[, 1], unique(m[, 1])) - 1
    m
  }
  list(train = part(!held), train_y = y[-test], test = part(held), test_y = y[test])
}

load_set <- function(name) {
  if (name == "movielens") {
    data <- movielens_set()
    y <- as.numeric(data$vY >= 4)
    # the demo's split (its row names are the rows of the ratings)
    test <- sort(as.integer(rownames(Veltrano::movielens_split()$test)))
    list(name = "movielens_liked", mX = data$mX, y = y, squared_y = data$vY, split = split_cases(data$mX, y, test),
         cost_models = list(order1 = 4L, order2 = c(0L, 8L), order2_32 = c(0L, 32L), order3 = c(0L, 0L, 8L),
                            mixed = c(1L, 8L, 4L)),
         target_model = c(1L, 32L))
  } else {
    data <- synthetic_pairwise(click_triplets, "binomial")
    # a fifth of the cases to score on
    fix_seed(3)
    test <- sort(sample.int(length(data$vY), length(data$vY) %/% 5))
    list(name = data$name, mX = data$mX, y = data$vY, squared_y = data$vY,
         split = split_cases(data$mX, data$vY, test),
         cost_models = list(order1 = 4L, order2 = c(0L, 8L), order3 = c(0L, 0L, 8L), mixed = c(1L, 8L, 4L)),
         target_model = c(1L, 8L), best = {
           eta <- data$eta[test]
           yt <- data$vY[test]
           -mean(yt * plogis(eta, log.p = TRUE) + (1 - yt) * plogis(-eta, log.p = TRUE))
         })
  }
}

settings <- function(form, vK, mX, y, squared_y, iter, threads) {
  s <- list(iIter = as.integer(iter), dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(0.05, 0.08, 0.05),
            mX = mX, vY = if (form == "squared") squared_y else y, iThreads = threads)
  if (form != "squared") s$sLoss <- "logistic"
  if (form == "sweep") s$sMajoriser <- "sweep"
  s
}

timed <- function(s) {
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  fit <- train(s)
  list(seconds = proc.time()[["elapsed"]] - t0, fit = fit)
}

commit <- tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) NA_character_)
rversion <- paste(R.version$major, R.version$minor, sep = ".")
cost_rows <- list()
target_rows <- list()
for (set_name in sets) {
  set <- load_set(set_name)
  cat(sprintf("\n%s: %d triplets, %d cases\n", set$name, nrow(set$mX), max(set$mX[, 1]) + 1))
  # Cost per sweep (whole set) and per sweep of the target model on the
  # training part, every (model, form, threads) once per rep.
  jobs <- list()
  for (model in names(set$cost_models)) for (form in forms) for (threads in counts)
    jobs[[length(jobs) + 1]] <- list(model = model, vK = set$cost_models[[model]], form = form, threads = threads,
                                     mX = set$mX, part = "all")
  for (form in setdiff(forms, "squared")) for (threads in counts)
    jobs[[length(jobs) + 1]] <- list(model = "target", vK = set$target_model, form = form, threads = threads,
                                     mX = set$split$train, part = "train")
  setup <- sweeps <- matrix(NA_real_, length(jobs), reps)
  reference <- list()
  for (r in seq_len(reps)) {
    for (i in seq_along(jobs)) {
      job <- jobs[[i]]
      y <- if (job$part == "train") set$split$train_y else set$y
      squared_y <- if (job$part == "train") set$split$train_y else set$squared_y
      setup[i, r] <- timed(settings(job$form, job$vK, job$mX, y, squared_y, 0L, job$threads))$seconds
      run <- timed(settings(job$form, job$vK, job$mX, y, squared_y, k, job$threads))
      sweeps[i, r] <- run$seconds
      key <- paste(job$model, job$form)
      if (is.null(reference[[key]])) reference[[key]] <- run$fit
      stopifnot(identical(run$fit, reference[[key]]))
    }
    cat(sprintf("rep %d of %d done\n", r, reps))
  }
  for (i in seq_along(jobs)) {
    job <- jobs[[i]]
    cost_rows[[length(cost_rows) + 1]] <- data.frame(
      commit = commit, r = rversion, set = set$name, part = job$part, triplets = nrow(job$mX), model = job$model,
      factors = paste(job$vK, collapse = "-"), form = job$form, threads = job$threads,
      setup_s = median(setup[i, ]), sweep_ms = 1e3 * (median(sweeps[i, ]) - median(setup[i, ])) / k)
  }
  # The test log-loss after each sweep, one fit per form (identical at every
  # thread count), and the time to the target.
  iter <- 40L
  curves <- lapply(setNames(c("update", "sweep"), c("update", "sweep")), function(form) {
    s <- settings(form, set$target_model, set$split$train, set$split$train_y, NULL, iter, max(counts))
    s$mValidX <- set$split$test
    s$vValidY <- set$split$test_y
    timed(s)$fit$trace$valid_logloss
  })
  target <- curves$update[20]
  costs <- do.call(rbind, cost_rows)
  for (form in names(curves)) for (threads in counts) {
    cost <- costs[costs$set == set$name & costs$model == "target" & costs$form == form & costs$threads == threads, ]
    needed <- which(curves[[form]] <= target)[1]
    target_rows[[length(target_rows) + 1]] <- data.frame(
      commit = commit, r = rversion, set = set$name, factors = paste(set$target_model, collapse = "-"),
      form = form, threads = threads, target = target, sweeps = needed, seconds = cost$setup_s + needed * cost$sweep_ms / 1e3,
      logloss_20 = curves[[form]][20], best_logloss = min(curves[[form]]), best_sweep = which.min(curves[[form]]),
      bayes_logloss = if (is.null(set$best)) NA_real_ else set$best)
  }
}

cost <- do.call(rbind, cost_rows)
cost$vs_squared <- NA_real_
cost$speedup <- NA_real_
for (i in seq_len(nrow(cost))) {
  same <- cost$set == cost$set[i] & cost$model == cost$model[i] & cost$part == cost$part[i]
  squared <- cost$sweep_ms[same & cost$form == "squared" & cost$threads == cost$threads[i]]
  if (length(squared)) cost$vs_squared[i] <- cost$sweep_ms[i] / squared
  cost$speedup[i] <- cost$sweep_ms[same & cost$form == cost$form[i] & cost$threads == counts[1]] / cost$sweep_ms[i]
}
time <- do.call(rbind, target_rows)
time$vs_update <- NA_real_
for (i in seq_len(nrow(time))) {
  time$vs_update[i] <- time$seconds[time$set == time$set[i] & time$form == "update" & time$threads == time$threads[i]] /
    time$seconds[i]
}
print(cost[, c("set", "model", "factors", "form", "threads", "setup_s", "sweep_ms", "vs_squared", "speedup")],
      digits = 3, row.names = FALSE)
print(time[, c("set", "factors", "form", "threads", "target", "sweeps", "seconds", "vs_update", "logloss_20",
               "best_logloss", "bayes_logloss")], digits = 4, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(cost, "bench/results/logistic.csv", row.names = FALSE)
write.csv(time, "bench/results/logistic-target.csv", row.names = FALSE)
