# The speed-ups of bench/results/threads.csv against the machine's limit in
# bench/results/bandwidth.csv (take both in one session: `make bench-bandwidth`
# and then bench/threads.R): for each set, model and thread count above one,
# the set-up, sweep and prediction speed-ups over one thread, the random
# read-modify-write loop's speed-up at the same count, and each speed-up as a
# fraction of it. Where bench/results/phases.csv has the set and model, also
# the blended limit of the sweep: with s the share of the one-thread sweep
# that passes over the cases in order (split and grouped long variables and
# the intercept) and 1 - s that of random access (the runs in chunks or in
# order), 1 / ((1 - s) / R + s / T), R and T the random-access and triad
# speed-ups at that count; the sweep as a fraction of it. Writes
# bench/results/scaling.md.
# Usage: Rscript bench/scaling_table.R [SET ...] (default: every set in threads.csv)
args <- commandArgs(TRUE)
threads <- read.csv("bench/results/threads.csv")
bandwidth <- read.csv("bench/results/bandwidth.csv")
phases <- if (file.exists("bench/results/phases.csv")) read.csv("bench/results/phases.csv") else NULL
random <- bandwidth[bandwidth$kind == "random", ]
triad <- bandwidth[bandwidth$kind == "triad", ]
sets <- if (length(args)) args else unique(threads$set)
rows <- threads[threads$set %in% sets & threads$threads > 1, ]
limit <- random$speedup[match(rows$threads, random$threads)]
stream <- triad$speedup[match(rows$threads, triad$threads)]
share <- if (is.null(phases)) rep(NA, nrow(rows)) else
  phases$stream_share[match(paste(rows$set, rows$model), paste(phases$set, phases$model))]
blended <- 1 / ((1 - share) / limit + share / stream)
lines <- c(sprintf("Commit %s (threads.csv), %s (bandwidth.csv)%s; load average %.1f to %.1f during the bandwidth run.",
                   paste(unique(rows$commit), collapse = ", "), paste(unique(random$commit), collapse = ", "),
                   if (is.null(phases)) "" else sprintf(", %s (phases.csv)", paste(unique(phases$commit), collapse = ", ")),
                   random$load_before[1], random$load_after[1]),
           "",
           paste("| set | model | threads | set-up | sweep | predict | random access | triad | stream share | blended |",
                 "sweep / limit | sweep / blended | set-up / limit | predict / limit |"),
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
cell <- function(x) ifelse(is.na(x), "", sprintf("%.2f", x))
for (k in seq_len(nrow(rows))) {
  r <- rows[k, ]
  lines <- c(lines, sprintf("| %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %.2f | %s | %.2f | %.2f |",
                            r$set, r$model, r$threads, r$setup_speedup, r$sweep_speedup, r$predict_speedup, limit[k],
                            stream[k], cell(share[k]), cell(blended[k]), r$sweep_speedup / limit[k],
                            cell(r$sweep_speedup / blended[k]), r$setup_speedup / limit[k],
                            r$predict_speedup / limit[k]))
}
writeLines(lines, "bench/results/scaling.md")
cat(lines, sep = "\n")
