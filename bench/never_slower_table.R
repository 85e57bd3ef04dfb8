# The never-slower table from bench/results/never_slower.csv: per set and
# model, the one-thread times, the worst and best ratio over the counts 2 to
# all cores and the default, the count of the worst, and the threads used at
# all cores. Writes bench/results/never_slower.md.
x <- read.csv("bench/results/never_slower.csv")
keys <- unique(x[, c("set", "model")])
lines <- c("| set | model | load | fit 1t ms | worst fit (at) | best fit | predict 1t ms | worst predict (at) | best predict | default | used at all |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (k in seq_len(nrow(keys))) {
  y <- x[x$set == keys$set[k] & x$model == keys$model[k], ]
  one <- y[y$threads == 1, ]
  many <- y[y$threads > 1, ]
  top <- many[which.max(many$threads), ]
  def <- y[y$default, ]
  lines <- c(lines, sprintf("| %s | %s | %.1f | %.1f | %.2f (%d) | %.2f | %.1f | %.2f (%d) | %.2f | %d: %.2f / %.2f | %s |",
    keys$set[k], keys$model[k], one$load_before, one$fit_ms, max(many$fit_ratio), many$threads[which.max(many$fit_ratio)],
    min(many$fit_ratio), one$predict_ms, max(many$predict_ratio), many$threads[which.max(many$predict_ratio)],
    min(many$predict_ratio), def$threads[1], def$fit_ratio[1], def$predict_ratio[1], top$threads_used))
}
writeLines(lines, "bench/results/never_slower.md")
cat(lines, sep = "\n")
