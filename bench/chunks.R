# Prediction in bounded memory: a formula model (factors c(1, 8) on ratings
# of 10^5 users and 2 * 10^4 items, fitted on 10^6 rows) predicts ROWS rows
# (default 10^8) from a chunk source that makes 10^6 new rows per call. The
# resident peak of the process (VmHWM, reset before the prediction) is
# recorded against the resident size before it; the result itself takes 8
# bytes per row, and collecting it from the chunks holds it twice for a
# moment (the pieces and their concatenation). A check on the first 2 x 10^6
# rows: the chunked predictions are identical() to one call on them.
# Usage: Rscript bench/chunks.R [ROWS [CHUNK_SIZE]]; writes bench/results/chunks.csv.
suppressMessages(library(Veltrano))
args <- commandArgs(TRUE)
rows <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e8
chunk_size <- if (length(args) >= 2) as.numeric(args[[2]]) else NULL
per_call <- 1e6
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
users <- 1e5
items <- 2e4
ratings <- function(n, seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  user <- sample.int(users, n, replace = TRUE)
  item <- sample.int(items, n, replace = TRUE, prob = 1 / seq_len(items))
  rating <- as.double(pmin(5L, pmax(1L, 3L + (user %% 3L) - (item %% 2L) + sample(-1:1, n, TRUE))))
  data.frame(user = structure(user, levels = as.character(seq_len(users)), class = "factor"),
             item = structure(item, levels = as.character(seq_len(items)), class = "factor"), rating = rating)
}
set.seed(1)
fit <- fm_train(rating ~ user + item, data = ratings(1e6, 1), factors = c(1, 8), iter = 2)
source_of <- function(total) {
  made <- 0
  function() {
    if (made >= total) return(NULL)
    n <- min(per_call, total - made)
    made <<- made + n
    ratings(n, 1000 + made / per_call)[, c("user", "item")]
  }
}
# The check: chunked equals one call.
check_rows <- 2e6
whole <- do.call(rbind, list(ratings(1e6, 1001)[, 1:2], ratings(1e6, 1002)[, 1:2]))
stopifnot(identical(predict(fit, source_of(check_rows), chunk_size = chunk_size), predict(fit, whole)))
rm(whole)
invisible(gc())
before <- status_kb("VmRSS")
reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE, warning = function(w) FALSE)
load_before <- load_average()
t0 <- proc.time()[["elapsed"]]
prediction <- predict(fit, source_of(rows), chunk_size = chunk_size)
seconds <- proc.time()[["elapsed"]] - t0
peak <- if (reset) status_kb("VmHWM") else NA
stopifnot(length(prediction) == rows, !anyNA(prediction))
result_mb <- 8 * rows / 2^20
out <- data.frame(commit = tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown"),
                  rows = rows, rows_per_source_call = per_call, chunk_size = if (is.null(chunk_size)) "default" else chunk_size,
                  threads = Veltrano:::default_threads(), seconds = seconds, rss_before_mb = before / 1024,
                  peak_mb = peak / 1024, result_mb = result_mb,
                  working_mb = (peak - before) / 1024 - 2 * result_mb,
                  load_before = load_before, load_after = load_average())
print(out)
dir.create("bench/results", showWarnings = FALSE)
write.csv(out, "bench/results/chunks.csv", row.names = FALSE)
