# Times the native routines on the benchmark sets and writes bench/results/.
# Usage (from the repository root, with the package installed, see the
# Makefile's bench target): Rscript bench/run.R CEILING [SET ...]
#
# Per set and model: set-up (a fit with iIter = 0), one sweep (a fit with
# iIter = k minus the fit with iIter = 0, divided by k, same seed), prediction
# on the training triplets, and their costs per touch, a touch being one
# (factor, triplet) pair. The ceiling program walks the same index with the
# sweep's access pattern and nothing else.
source("bench/data.R")
args <- commandArgs(TRUE)
ceiling_program <- args[[1]]
all_sets <- c("movielens", "synthetic_1e5", "synthetic_1e6", "synthetic_1e7")
wanted <- if (length(args) > 1) args[-1] else all_sets

models <- list(order1 = 4L, order2 = c(0L, 4L), order3 = c(0L, 0L, 4L), mixed = c(1L, 8L, 4L))
# sweeps per timed fit and timed repetitions, smaller for the largest set
plan <- list(movielens = c(10, 5), synthetic_1e5 = c(10, 5), synthetic_1e6 = c(5, 3), synthetic_1e7 = c(2, 2))
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)

train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
predict_fit <- function(fit, mX) {
  .Call(Veltrano:::Veltrano_predictFM,
        list(mX = mX, factors = fit$factors, weights = fit$weights, truncate = FALSE,
             min.target = fit$min.target, max.target = fit$max.target, variables = fit$variables))
}
# The fastest of reps runs: the machine may be shared, and noise only adds.
measure <- function(f, reps) {
  b <- bench::mark(f(), iterations = reps, check = FALSE, filter_gc = FALSE)
  c(seconds = as.numeric(b$min), bytes = as.numeric(b$mem_alloc))
}
# Fresh native memory that set-up (training) and prediction write, in bytes:
# each page of it costs a page fault on first touch, which sweeps never pay.
fresh_bytes <- function(...) sum(native_bytes(...))

commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
dirty <- length(tryCatch(system2("git", c("status", "--porcelain", "src"), stdout = TRUE), error = function(e) NULL)) > 0
if (dirty) commit <- paste0(commit, "+")
cpu <- if (file.exists("/proc/cpuinfo")) grep("^model name", readLines("/proc/cpuinfo"), value = TRUE) else character()
machine <- sprintf("%s (%d cores)", if (length(cpu)) trimws(sub(".*:", "", cpu[[1]])) else R.version$platform,
                   parallel::detectCores())
stamp <- data.frame(commit = commit, r_version = paste(R.version$major, R.version$minor, sep = "."),
                    machine = machine, date = format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"))

timings <- list()
ceilings <- list()
memory <- list()
for (name in wanted) {
  message("set ", name)
  data <- make_set(name)
  mX <- data$mX
  vY <- data$vY
  rm(data)
  path <- tempfile(fileext = ".bin")
  write_triplets(mX, path)
  out <- system2(ceiling_program, c(path, "4", "5"), stdout = TRUE)
  unlink(path)
  walk <- read.csv(text = out)
  ceilings[[name]] <- cbind(stamp, set = name, walk)
  ceiling_ns <- walk$value[walk$kind == "ceiling"]
  core_ns <- walk$value[walk$kind == "core"]
  layout <- setNames(walk$value, walk$kind)
  longest <- max(tabulate(mX[, 2] + 1))
  valued <- valued_rows(mX)

  k <- plan[[name]][[1]]
  reps <- plan[[name]][[2]]
  for (model in names(models)) {
    vK <- models[[model]]
    s0 <- list(iIter = 0L, dStdev = 0.1, vK = vK, bIntercept = TRUE, vLambda = c(1, 1, 1), mX = mX, vY = vY)
    sk <- modifyList(s0, list(iIter = as.integer(k)))
    setup <- measure(function() { set.seed(1); train(s0) }, reps)
    fitted <- measure(function() { set.seed(1); train(sk) }, reps)
    set.seed(1)
    fit <- train(sk)
    prediction <- measure(function() predict_fit(fit, mX), reps)
    K <- c(vK, 0L, 0L)[1:3]
    touches <- nrow(mX) * sum(K)
    sweep <- (fitted[["seconds"]] - setup[["seconds"]]) / k
    # per-order figures, weighted by the model's factors of each order
    ceiling_touch <- sum(K * ceiling_ns) / sum(K)
    core_touch <- sum(K * core_ns) / sum(K)
    fresh <- function(training) fresh_bytes(nrow(mX), valued, fit$traincases, fit$variables, longest, vK, training)
    timings[[paste(name, model)]] <- cbind(stamp, data.frame(
      set = name, triplets = nrow(mX), cases = fit$traincases, variables = fit$variables,
      model = model, factors = paste(vK, collapse = "-"), sweeps = k,
      setup_ms = 1e3 * setup[["seconds"]], sweep_ms = 1e3 * sweep, predict_ms = 1e3 * prediction[["seconds"]],
      sweep_ns_per_touch = 1e9 * sweep / touches, predict_ns_per_touch = 1e9 * prediction[["seconds"]] / touches,
      ceiling_ns_per_touch = ceiling_touch, sweep_over_ceiling = 1e9 * sweep / touches / ceiling_touch,
      core_ns_per_touch = core_touch, core_over_ceiling = core_touch / ceiling_touch,
      setup_predict_over_two_sweeps = (setup[["seconds"]] + prediction[["seconds"]]) / (2 * sweep),
      fresh_setup_bytes = fresh(TRUE), fresh_predict_bytes = fresh(FALSE),
      r_alloc_fit_bytes = fitted[["bytes"]], r_alloc_predict_bytes = prediction[["bytes"]]))
    message(sprintf("  %-7s sweep %8.2f ms  %6.2f ns/touch  (ceiling %5.2f)  set-up %8.2f ms  predict %8.2f ms",
                    model, 1e3 * sweep, 1e9 * sweep / touches, ceiling_touch, 1e3 * setup[["seconds"]],
                    1e3 * prediction[["seconds"]]))
  }
  rm(mX, vY, fit)
  invisible(gc())

  line <- system2(file.path(R.home("bin"), "Rscript"), c("bench/memory.R", name, "1,8,4", "1"), stdout = TRUE)
  fields <- strsplit(trimws(line[length(line)]), ",")[[1]]
  memory[[name]] <- cbind(stamp, data.frame(
    set = fields[1], triplets = as.numeric(fields[2]), factors = fields[3], mx_bytes = as.numeric(fields[4]),
    baseline_rss = as.numeric(fields[5]), peak_rss = as.numeric(fields[6]), native_bytes = as.numeric(fields[7]),
    index_bytes_per_triplet = layout[["index_bytes"]] / as.numeric(fields[2]),
    index_bytes_per_variable = layout[["index_offset_bytes"]] / (layout[["variables"]] + 1),
    cache_doubles = layout[["cache_doubles"]], cache_doubles_expected = as.numeric(fields[9]),
    peak_limit = as.numeric(fields[10]), within_limit = as.logical(fields[11])))
}

write_results <- function(rows, file) {
  if (length(rows)) write.csv(do.call(rbind, rows), file.path("bench/results", file), row.names = FALSE)
}
write_results(timings, "timings.csv")
write_results(ceilings, "ceiling.csv")
write_results(memory, "memory.csv")

# The summary table for the README.
tm <- do.call(rbind, timings)
walks <- do.call(rbind, ceilings)
first_touch <- median(walks$value[walks$kind == "first_touch_ns_per_kib"])
lines <- c(
  sprintf("Commit %s, R %s, %s, %s. Fresh memory costs %.0f ns per KiB on first touch here.", stamp$commit,
          stamp$r_version, stamp$machine, stamp$date, first_touch), "",
  "Sweep: from fits in R (iIter = k minus iIter = 0); × ceiling: that, and the core's sweep timed in turn with",
  "the ceiling in one process (bench/ceiling). Fresh MB: new native memory of set-up plus prediction.", "",
  "| set | triplets | factors | sweep ms | ns/touch | × ceiling (R) | × ceiling (same process) | set-up ms | predict ms | (set-up + predict) / 2 sweeps | fresh MB |",
  "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.0f | %s | %.1f | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f | %.1f |", tm$set, tm$triplets, tm$factors,
          tm$sweep_ms, tm$sweep_ns_per_touch, tm$sweep_over_ceiling, tm$core_over_ceiling, tm$setup_ms, tm$predict_ms,
          tm$setup_predict_over_two_sweeps, (tm$fresh_setup_bytes + tm$fresh_predict_bytes) / 2^20))
small <- tm[tm$set == "synthetic_1e5", ]
large <- tm[tm$set == "synthetic_1e7", ]
if (nrow(small) && nrow(large)) {
  lines <- c(lines, "", "| factors | sweep ns/touch, 10^7 ÷ 10^5 | ceiling ns/touch, 10^7 ÷ 10^5 |", "|---|---:|---:|",
             sprintf("| %s | %.2f | %.2f |", small$factors, large$sweep_ns_per_touch / small$sweep_ns_per_touch,
                     large$ceiling_ns_per_touch / small$ceiling_ns_per_touch))
}
m <- do.call(rbind, memory)
if (length(m)) {
  lines <- c(lines, "", "| set | mX MB | baseline MB | peak MB | native MB | limit MB | index B/triplet | cache doubles |",
             "|---|---:|---:|---:|---:|---:|---:|---:|",
             sprintf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.0f (%.0f) |", m$set, m$mx_bytes / 2^20,
                     m$baseline_rss / 2^20, m$peak_rss / 2^20, m$native_bytes / 2^20, m$peak_limit / 2^20,
                     m$index_bytes_per_triplet, m$cache_doubles, m$cache_doubles_expected))
}
writeLines(lines, "bench/results/summary.md")
cat(lines, sep = "\n")
