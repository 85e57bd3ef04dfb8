# The before/after table of results/rlayer.csv, as markdown, into
# results/rlayer.md: per build and row count, each whole call against the
# native call it wraps, and the memory each call adds.
# Usage: Rscript bench/rlayer_summary.R
runs <- read.csv("bench/results/rlayer.csv")
value <- function(run, measure) run$value[run$measure == measure][1]
mb <- function(bytes) sprintf("%.0f", bytes / 1e6)
lines <- c("Ratings (two factor columns, 10^5 users, 2·10^4 items), factors c(1, 8), `iter = 0`, one thread;",
           "times in s (fastest of 3 runs, 2 at 10^7), x = against the native call on triplets sorted by variable;",
           "memory: MB added by the call (peak RSS during it less RSS before, child process; from builds cols-*",
           "on, each call made once on 1000 rows first). Targets: predict(data frame) at most 1.3x the native",
           "prediction; a formula fit adds at most what the native fit on triplets adds (its MB in brackets).", "",
           "| build | rows | native set-up | fm_train formula | fm_train dgCMatrix | fm_train matrix | native predict | predict(data frame) | MB native fit | MB formula fit (target) | MB dgCMatrix fit | MB native predict | MB predict(data frame) |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (key in unique(paste(runs$build, runs$rows))) {
  run <- runs[paste(runs$build, runs$rows) == key, ]
  setup <- value(run, "native_setup_sorted_s")
  predict <- value(run, "native_predict_s")
  ratio <- function(m, against) sprintf("%.2f (%.2fx)", value(run, m), value(run, m) / against)
  limit <- value(run, "added_bytes_native_train")
  lines <- c(lines, sprintf("| %s | %.0e | %.2f | %s | %s | %s | %.2f | %s | %s | %s (%s) | %s | %s | %s |",
                            run$build[1], run$rows[1], setup, ratio("fm_train_formula_s", setup),
                            ratio("fm_train_dgc_s", setup), ratio("fm_train_matrix_s", setup), predict,
                            ratio("predict_frame_s", predict), mb(value(run, "added_bytes_native_train")),
                            mb(value(run, "added_bytes_formula_fit")), mb(limit), mb(value(run, "added_bytes_dgc_fit")),
                            mb(value(run, "added_bytes_native_predict")), mb(value(run, "added_bytes_predict_frame"))))
}
phases <- runs[grepl("^(encode|native_setup_formula|training_rmse|native_predict_formula|native_sweep)", runs$measure), ]
if (nrow(phases)) {
  lines <- c(lines, "", "Phases of the current build (s):", "", "| build | rows | phase | s |", "|---|---:|---|---:|",
             sprintf("| %s | %.0e | %s | %.3f |", phases$build, phases$rows, sub("_s$", "", phases$measure), phases$value))
}
writeLines(lines, "bench/results/rlayer.md")
cat(lines, sep = "\n")
