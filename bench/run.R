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

make_set <- function(name) {
  if (name == "movielens") movielens_set() else synthetic_set(as.numeric(sub("synthetic_", "", name)))
}
train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
predict_fit <- function(fit, mX) {
  .Call(Veltrano:::Veltrano_predictFM,
        list(mX = mX, factors = fit$factors, weights = fit$weights, truncate = FALSE,
             min.target = fit$min.target, max.target = fit$max.target, variables = fit$variables))
}
measure <- function(f, reps) {
  b <- bench::mark(f(), iterations = reps, check = FALSE, filter_gc = FALSE)
  c(seconds = as.numeric(b$median), bytes = as.numeric(b$mem_alloc))
}

commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
dirty <- length(tryCatch(system2("git", c("status", "--porcelain", "src"), stdout = TRUE), error = function(e) NULL)) > 0
if (dirty) commit <- paste0(commit, "+")
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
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
  layout <- setNames(walk$value, walk$kind)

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
    ceiling_touch <- sum(K * ceiling_ns) / sum(K)
    timings[[paste(name, model)]] <- cbind(stamp, data.frame(
      set = name, triplets = nrow(mX), cases = fit$traincases, variables = fit$variables,
      model = model, factors = paste(vK, collapse = "-"), sweeps = k,
      setup_ms = 1e3 * setup[["seconds"]], sweep_ms = 1e3 * sweep, predict_ms = 1e3 * prediction[["seconds"]],
      sweep_ns_per_touch = 1e9 * sweep / touches, predict_ns_per_touch = 1e9 * prediction[["seconds"]] / touches,
      ceiling_ns_per_touch = ceiling_touch, sweep_over_ceiling = 1e9 * sweep / touches / ceiling_touch,
      setup_predict_over_two_sweeps = (setup[["seconds"]] + prediction[["seconds"]]) / (2 * sweep),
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
t <- do.call(rbind, timings)
lines <- c(
  sprintf("Commit %s, R %s, %s, %s.", stamp$commit, stamp$r_version, stamp$machine, stamp$date), "",
  "| set | triplets | model | sweep ms | ns/touch | × ceiling | set-up + predict / 2 sweeps |",
  "|---|---:|---|---:|---:|---:|---:|",
  sprintf("| %s | %.0f | %s | %.1f | %.2f | %.2f | %.2f |", t$set, t$triplets, t$factors, t$sweep_ms,
          t$sweep_ns_per_touch, t$sweep_over_ceiling, t$setup_predict_over_two_sweeps))
small <- t[t$set == "synthetic_1e5", ]
large <- t[t$set == "synthetic_1e7", ]
if (nrow(small) && nrow(large)) {
  lines <- c(lines, "", "| model | ns/touch at 10^7 ÷ at 10^5 |", "|---|---:|",
             sprintf("| %s | %.2f |", small$factors, large$sweep_ns_per_touch / small$sweep_ns_per_touch))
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
