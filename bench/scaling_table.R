# The speed-ups of bench/results/threads.csv against the machine's limit in
# bench/results/bandwidth.csv (take both in one session: `make bench-bandwidth`
# and then bench/threads.R): for each set, model and thread count above one,
# the set-up, sweep and prediction speed-ups over one thread, the random
# read-modify-write loop's speed-up at the same count, and each speed-up as a
# fraction of it. Writes bench/results/scaling.md.
# Usage: Rscript bench/scaling_table.R [SET ...] (default: every set in threads.csv)
args <- commandArgs(TRUE)
threads <- read.csv("bench/results/threads.csv")
bandwidth <- read.csv("bench/results/bandwidth.csv")
random <- bandwidth[bandwidth$kind == "random", ]
sets <- if (length(args)) args else unique(threads$set)
rows <- threads[threads$set %in% sets & threads$threads > 1, ]
limit <- random$speedup[match(rows$threads, random$threads)]
lines <- c(sprintf("Commit %s (threads.csv), %s (bandwidth.csv); load average %.1f to %.1f during the bandwidth run.",
                   paste(unique(rows$commit), collapse = ", "), paste(unique(random$commit), collapse = ", "),
                   random$load_before[1], random$load_after[1]),
           "",
           "| set | model | threads | set-up | sweep | predict | random access | sweep / limit | set-up / limit | predict / limit |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for (k in seq_len(nrow(rows))) {
  r <- rows[k, ]
  lines <- c(lines, sprintf("| %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |", r$set, r$model,
                            r$threads, r$setup_speedup, r$sweep_speedup, r$predict_speedup, limit[k],
                            r$sweep_speedup / limit[k], r$setup_speedup / limit[k], r$predict_speedup / limit[k]))
}
writeLines(lines, "bench/results/scaling.md")
cat(lines, sep = "\n")
