# The two kinds of work in one sweep of a large set, timed on one thread
# through the all-cores schedule (build/bench/sweeps with "phases"): the runs
# handed out in chunks or done in order, which read and write the residuals
# and power sums of scattered cases (random access), and the long variables
# split into blocks or grouped by ranges of cases, with the intercept, which
# pass over the cases in order (streams). Each kind's share of their sum is
# what bench/scaling_table.R weighs the measured random-access and triad
# speed-ups with. Writes bench/results/phases.csv (medians over the repetitions).
# Usage: Rscript bench/phases.R [PROGRAM [SET [REPS]]]
source("bench/data.R")
args <- commandArgs(TRUE)
program <- if (length(args) >= 1) args[[1]] else "build/bench/sweeps"
name <- if (length(args) >= 2) args[[2]] else "synthetic_1e7"
reps <- if (length(args) >= 3) args[[3]] else "5"
models <- list(order1 = "4,0,0", order2 = "0,8,0", order3 = "0,0,8", mixed = "1,8,4")
cores <- parallel::detectCores()
path <- tempfile(fileext = ".bin")
write_triplets(make_set(name)$mX, path)
on.exit(unlink(path))
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
rows <- list()
for (model in names(models)) {
  raw <- read.csv(text = system2(program, c(path, models[[model]], reps, cores, "phases"), stdout = TRUE))
  med <- tapply(raw$value, raw$kind, stats::median) / 1e6
  rows[[model]] <- data.frame(commit = commit, set = name, model = model, threads = cores,
                              one_thread_ms = med[["one_thread_sweep"]], random_ms = med[["phase_random"]],
                              stream_ms = med[["phase_stream"]],
                              stream_share = med[["phase_stream"]] / (med[["phase_random"]] + med[["phase_stream"]]))
}
out <- do.call(rbind, rows)
write.csv(out, "bench/results/phases.csv", row.names = FALSE)
print(out, digits = 3, row.names = FALSE)
