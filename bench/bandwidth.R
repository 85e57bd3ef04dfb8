# Runs build/bench/bandwidth (the machine's random-access and streaming
# scaling, and the pool's hand-off cost, at 1 to all cores, repetitions
# interleaved) and writes the raw figures to bench/results/bandwidth_raw.csv
# and the medians with their speed-ups over one thread to
# bench/results/bandwidth.csv, with the load average before and after.
# Usage: Rscript bench/bandwidth.R [PROGRAM [THREADS [REPS]]]
args <- commandArgs(TRUE)
program <- if (length(args) >= 1) args[[1]] else "build/bench/bandwidth"
threads <- if (length(args) >= 2) args[[2]] else as.character(parallel::detectCores())
reps <- if (length(args) >= 3) args[[3]] else "5"
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
before <- load_average()
raw <- read.csv(text = system2(program, c(threads, reps), stdout = TRUE))
after <- load_average()
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
raw$commit <- commit
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
write.csv(raw, "bench/results/bandwidth_raw.csv", row.names = FALSE)
med <- aggregate(cbind(seconds, rate) ~ kind + threads, raw, stats::median)
one <- med[med$threads == 1, ]
med$speedup <- med$rate / one$rate[match(med$kind, one$kind)]
med$load_before <- before
med$load_after <- after
med$commit <- commit
med <- med[order(med$kind, med$threads), ]
write.csv(med, "bench/results/bandwidth.csv", row.names = FALSE)
wide <- reshape(med[, c("kind", "threads", "rate", "speedup")], idvar = "threads", timevar = "kind",
                direction = "wide")
cat(sprintf("load average %.2f before, %.2f after (shared machine)\n", before, after))
print(wide, digits = 3, row.names = FALSE)
