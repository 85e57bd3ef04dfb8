# Measures how soon an interrupted fit gives control back, against the time of
# one sweep on the same data: a child R runs a long fit and gets SIGINT.
#
#   Rscript tests/fuzz/interrupt_delay.R [repeats]   (from the package root)
repeats <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(repeats)) repeats <- 5L
source("tests/testthat/helper-fixtures.R")
source("tests/testthat/helper-children.R")
suppressPackageStartupMessages(library(Veltrano))

elapsed <- function(iIter) system.time(native_train(long_fit_settings(iIter)))[["elapsed"]]
sweeps <- 10
sweep <- (elapsed(sweeps) - elapsed(0)) / sweeps
delays <- vapply(seq_len(repeats), function(i) interrupt_long_fit(wait = runif(1, 0.5, 2))$delay, 0)
cat(sprintf("one sweep: %.3f s; delay after the interrupt: %s s (largest %.3f s, %.2f sweeps)\n", sweep,
            paste(sprintf("%.3f", delays), collapse = ", "), max(delays), max(delays) / sweep))
