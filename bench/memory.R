# Peak resident memory of one fit, in a fresh R process: the data are made,
# garbage is collected and the kernel's peak counter is reset, so the baseline
# is R itself plus mX and the targets, and the peak is what the fit adds.
# Usage: Rscript bench/memory.R SET FACTORS ITER, e.g. synthetic_1e6 1,8,4 1.
# Prints one CSV line without a header (see the columns in run.R).
source("bench/data.R")
args <- commandArgs(TRUE)
set <- args[[1]]
factors <- as.integer(strsplit(args[[2]], ",")[[1]])
iter <- as.integer(args[[3]])

data <- make_set(set)
mX <- data$mX
vY <- data$vY
rm(data)
settings <- list(iIter = iter, dStdev = 0.1, vK = factors, bIntercept = TRUE, vLambda = c(1, 1, 1),
                 mX = mX, vY = vY)
invisible(Veltrano:::Veltrano_trainFM)
invisible(gc(full = TRUE))

# Linux only: elsewhere the figures are NA.
status_kb <- function(field) {
  if (!file.exists("/proc/self/status")) return(NA)
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}
reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE, warning = function(w) FALSE)
baseline <- status_kb("VmRSS")
set.seed(1)
fit <- .Call(Veltrano:::Veltrano_trainFM, settings)
peak <- if (reset) status_kb("VmHWM") else NA

rows <- nrow(mX)
n <- fit$traincases
V <- fit$variables
K <- c(factors, 0, 0, 0)[1:3]
cache_doubles <- n * sum(K * 1:3)
native <- native_bytes(rows, valued_rows(mX), n, V, max(tabulate(mX[, 2] + 1)), factors, training = TRUE)
limit <- 1.1 * (baseline + sum(native))
cat(paste(set, rows, paste(factors, collapse = "-"), 8 * length(mX), baseline, peak, sum(native),
          native[["index"]] / rows, cache_doubles, limit, !is.na(peak) && peak <= limit, sep = ","), "\n")
