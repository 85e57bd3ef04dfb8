# fm_recommend() for every user x every film of MovieLens (671 x 9,066, about
# 6 million pairs) against predict() on the same pairs as one data frame,
# with the same model and threads. Run from the package sources:
#   Rscript bench/recommend-timing.R [threads]
suppressMessages(library(Veltrano))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args)) as.integer(args[1]) else 4L
split <- movielens_split()
set.seed(1)
train <- transform(split$train, year = as.numeric(year))
fit <- fm_train(rating ~ userId + movieId + multi(genres) + year, data = train,
                ids = c("userId", "movieId"), penalty = "sqrt", iter = 20, threads = threads)
ratings <- dslabs::movielens
users <- data.frame(userId = sort(unique(ratings$userId)))
films <- unique(ratings[c("movieId", "genres", "year")])
films$year[is.na(films$year)] <- 0L
films$year <- as.numeric(films$year)
films <- films[order(films$movieId), ]
# Heap peaks are measured in a clean heap (before the grid exists): garbage of
# earlier large calls would raise R's collection threshold and with it the peak.
# The largest R heap in use during a call, above what was in use before it.
peak <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}
mb_recommend <- peak(function() fm_recommend(fit, users, films, n = 10, unseen = "ignore", threads = threads))
mb_exclude <- peak(function() fm_recommend(fit, users, films, n = 10, exclude = split$train[c("userId", "movieId")],
                                           unseen = "ignore", threads = threads))

grid <- cbind(users[rep(seq_len(nrow(users)), each = nrow(films)), , drop = FALSE],
              films[rep(seq_len(nrow(films)), nrow(users)), ])
cat(nrow(users), "users x", nrow(films), "films =", nrow(grid), "pairs\n")
mb_predict <- peak(function() predict(fit, grid, type = "link", truncate = FALSE, unseen = "ignore", threads = threads))
time <- function(expr) {
  gc()
  t <- replicate(3, system.time(force(expr()))[["elapsed"]])
  median(t)
}
t_predict <- time(function() predict(fit, grid, type = "link", truncate = FALSE, unseen = "ignore", threads = threads))
t_recommend <- time(function() fm_recommend(fit, users, films, n = 10, unseen = "ignore", threads = threads))
t_exclude <- time(function() fm_recommend(fit, users, films, n = 10, exclude = split$train[c("userId", "movieId")],
                                          unseen = "ignore", threads = threads))
# the top 10 are those of the grid's predictions ranked by brute force
scores <- predict(fit, grid, type = "link", truncate = FALSE, unseen = "ignore", threads = threads)
top <- fm_recommend(fit, users, films, n = 10, unseen = "ignore", threads = threads)
by_hand <- unlist(lapply(split(seq_along(scores), rep(seq_len(nrow(users)), each = nrow(films))),
                         function(at) head(order(-scores[at]), 10)), use.names = FALSE)
stopifnot(identical(top$.item, by_hand))
result <- data.frame(what = c("predict() on the grid", "fm_recommend(n = 10)", "fm_recommend(n = 10, exclude = training pairs)"),
                     seconds = round(c(t_predict, t_recommend, t_exclude), 2))
result$ratio <- round(result$seconds / t_predict, 2)
result$peak_heap_mb <- round(c(mb_predict, mb_recommend, mb_exclude))
print(result, row.names = FALSE)
cat(R.version.string, "; commit", system("git rev-parse --short HEAD", intern = TRUE), "; threads", threads,
    "; shared 15-core machine; median of 3\n")
dir.create("bench/results", showWarnings = FALSE)
result <- cbind(commit = system("git rev-parse --short HEAD", intern = TRUE), r_version = as.character(getRversion()),
                machine = "shared 15-core VM", date = format(Sys.time(), "%Y-%m-%d %H:%M"), pairs = nrow(grid), threads = threads, result)
write.csv(result, "bench/results/recommend-timing.csv", row.names = FALSE)
