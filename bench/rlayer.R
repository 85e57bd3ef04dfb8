# The R layer's cost around the native routines, at scale: ratings of two
# factor columns (10^5 users, 2 * 10^4 items), factors c(1, 8), iter = 0.
# Times the phases of a fit and a prediction (encoding, native set-up, native
# sweep, training RMSE, prediction encoding, native prediction) and the whole
# calls for formula, dgCMatrix and base-matrix inputs; then, in a fresh child
# process per call, the memory each call adds (peak resident memory during
# the call less resident memory before it).
# Usage: Rscript bench/rlayer.R ROWS [ROWS ...]   (with the package installed;
#        R_LIBS picks the build). Appends to bench/results/rlayer.csv.
#        Rscript bench/rlayer.R --child CALL NAME=FILE ...  (one memory measurement)
source("bench/data.R")

# The same ratings one-hot, as a dgCMatrix (user columns, then item columns).
ratings_dgc <- function(frame) {
  rows <- nrow(frame)
  users <- nlevels(frame$user)
  Matrix::sparseMatrix(i = rep.int(seq_len(rows), 2L),
                       j = c(as.integer(frame$user), users + as.integer(frame$item)), x = 1,
                       dims = c(rows, users + nlevels(frame$item)))
}

# A dense base matrix with as many entries: two numeric columns.
ratings_base <- function(frame) {
  fix_seed(7)
  rows <- nrow(frame)
  cbind(a = rnorm(rows), b = as.integer(frame$item) %% 7 / 3)
}

# Triplets as main's R layer hands them to the native routine: by variable,
# then by case.
sorted_triplets <- function(x) cbind(x@i, rep.int(seq_len(ncol(x)) - 1L, diff(x@p)), x@x)

train_settings <- function(mX, vY, iter = 0L) {
  list(iIter = as.integer(iter), dStdev = 0.1, vK = c(1L, 8L), bIntercept = TRUE, vLambda = c(0.1, 0.15, 0.05),
       mX = mX, vY = vY)
}
native_train <- function(s) .Call(Veltrano:::Veltrano_trainFM, s)
native_predict <- function(fit, mX) {
  .Call(Veltrano:::Veltrano_predictFM, list(mX = mX, factors = fit$factors, weights = fit$weights, truncate = TRUE,
                                            min.target = fit$min.target, max.target = fit$max.target,
                                            variables = fit$variables))
}
# One thread, as the native calls it is compared with.
fit_formula <- function(frame) fm_train(rating ~ user + item, data = frame, factors = c(1, 8), iter = 0, threads = 1)
fit_matrix <- function(x, y) fm_train(x, y, factors = c(1, 8), iter = 0, threads = 1)

# The phases of the current R layer, where the build has them.
ns <- asNamespace("Veltrano")
has_phases <- exists("formula_frame", ns, inherits = FALSE)
# A formula's data as triplets, as the formula method encodes them: the one
# model frame, the encoding of its predictors, their triplets.
encode_formula <- function(fm, frame) {
  model_frame <- ns$formula_frame(ns$formula_terms(fm, frame), frame, NULL, NULL, NULL)
  predictors <- ns$frame_predictors(model_frame)
  ns$frame_triplets(predictors, ns$frame_encoding(predictors, FALSE), finite = TRUE)
}

status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}

# One call in this (fresh) process. Its input, and a model to predict with,
# are read from files the parent wrote, so that no memory freed while making
# them is there for the call to reuse; the call is made once on 1000 rows;
# then garbage is collected and the kernel's peak counter reset. Prints
# "added,baseline".
child <- function(what, files) {
  suppressPackageStartupMessages(library(Veltrano))
  input <- readRDS(files[[what]])
  if (what %in% c("native_predict", "predict_frame")) fit <- readRDS(files[[paste0(what, "_model")]])
  if (what %in% c("dgc_fit", "matrix_fit")) y <- readRDS(files[["y"]])
  # The same call on 1000 rows first, so that the code it runs (of the
  # package and of R) is loaded: what is measured is what the call adds.
  few <- seq_len(1000)
  set.seed(1)
  warm <- switch(what,
    native_train = native_train(utils::modifyList(input, list(mX = input$mX[input$mX[, 1] < 1000, ], vY = input$vY[few]))),
    native_predict = native_predict(fit, input$mX[few, ]),
    formula_fit = fit_formula(input[few, ]),
    dgc_fit = , matrix_fit = fit_matrix(input[few, ], y[few]),
    predict_frame = predict(fit, input[few, ], threads = 1))
  rm(warm)
  invisible(gc(full = TRUE))
  writeLines("5", "/proc/self/clear_refs")
  before <- status_bytes("VmRSS")
  set.seed(1)
  out <- switch(what,
    native_train = native_train(input),
    native_predict = native_predict(fit, input$mX),
    formula_fit = fit_formula(input),
    dgc_fit = , matrix_fit = fit_matrix(input, y),
    predict_frame = predict(fit, input, threads = 1))
  cat(sprintf("%.0f,%.0f\n", status_bytes("VmHWM") - before, before))
}

# The fastest of reps runs (the machine is shared; noise only adds).
best <- function(f, reps) min(vapply(seq_len(reps), function(r) { gc(); system.time(f())[["elapsed"]] }, 0))

measure_times <- function(rows) {
  reps <- if (rows >= 1e7) 2 else 3
  frame <- ratings_frame(rows)
  dgc <- ratings_dgc(frame)
  base <- ratings_base(frame)
  y <- frame$rating
  sorted <- sorted_triplets(dgc)
  t <- list()
  t$native_setup_sorted <- best(function() { set.seed(1); native_train(train_settings(sorted, y)) }, reps)
  t$native_sweep <- best(function() { set.seed(1); native_train(train_settings(sorted, y, 1L)) }, reps) -
    t$native_setup_sorted
  set.seed(1)
  fit0 <- native_train(train_settings(sorted, y))
  t$native_predict <- best(function() native_predict(fit0, sorted), reps)
  if (has_phases) {
    fm <- rating ~ user + item
    t$encode_formula <- best(function() encode_formula(fm, frame), reps)
    encoded <- encode_formula(fm, frame)
    t$native_setup_formula <- best(function() {
      set.seed(1); native_train(train_settings(encoded$triplets, y))
    }, reps)
    t$training_rmse <- best(function() {
      set.seed(1); native_train(c(train_settings(encoded$triplets, y), bFitStats = TRUE))
    }, reps) - t$native_setup_formula
    t$encode_dgc <- best(function() ns$matrix_triplets(dgc, "x"), reps)
    t$encode_matrix <- best(function() ns$matrix_triplets(base, "x"), reps)
    fit <- fit_formula(frame)
    t$encode_prediction <- best(function() ns$new_frame_triplets(frame, fit), reps)
    newdata <- ns$new_frame_triplets(frame, fit)
    t$native_predict_formula <- best(function() native_predict(fit, newdata$triplets), reps)
    if (exists("frame_columns", ns, inherits = FALSE))
      t$encode_prediction_columns <- best(function() ns$new_frame_triplets(frame, fit, columns = TRUE), reps)
  }
  t$fm_train_formula <- best(function() { set.seed(1); fit_formula(frame) }, reps)
  t$fm_train_dgc <- best(function() { set.seed(1); fit_matrix(dgc, y) }, reps)
  t$fm_train_matrix <- best(function() { set.seed(1); fit_matrix(base, y) }, reps)
  set.seed(1)
  fit <- fit_formula(frame)
  t$predict_frame <- best(function() predict(fit, frame, threads = 1), reps)
  set.seed(1)
  fitm <- fit_matrix(base, y)
  t$predict_matrix <- best(function() predict(fitm, base, threads = 1), reps)
  t
}

measure_memory <- function(rows) {
  frame <- ratings_frame(rows)
  dgc <- ratings_dgc(frame)
  settings <- train_settings(sorted_triplets(dgc), frame$rating)
  set.seed(1)
  native_fit <- native_train(settings)
  set.seed(1)
  formula_fit <- fit_formula(frame)
  inputs <- list(native_train = settings, native_predict = settings, native_predict_model = native_fit,
                 formula_fit = frame, predict_frame = frame, predict_frame_model = formula_fit,
                 dgc_fit = dgc, matrix_fit = ratings_base(frame), y = frame$rating)
  files <- vapply(names(inputs), function(name) tempfile(name, fileext = ".rds"), "")
  on.exit(unlink(files))
  for (name in names(inputs)) saveRDS(inputs[[name]], files[[name]], compress = FALSE)
  rm(frame, dgc, settings, inputs)
  calls <- c("native_train", "formula_fit", "dgc_fit", "matrix_fit", "native_predict", "predict_frame")
  out <- lapply(calls, function(what) {
    line <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/rlayer.R", "--child", what, paste(names(files), files, sep = "=")), stdout = TRUE)
    as.numeric(strsplit(line[length(line)], ",")[[1]])
  })
  setNames(vapply(out, `[`, 0, 1), paste0("added_bytes_", calls))
}

args <- commandArgs(TRUE)
if (length(args) && args[[1]] == "--child") {
  files <- args[-(1:2)]
  child(args[[2]], setNames(sub("^[^=]*=", "", files), sub("=.*$", "", files)))
  quit(save = "no")
}

suppressPackageStartupMessages(library(Veltrano))
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) "unknown")
build <- Sys.getenv("VELTRANO_BUILD", commit)
rows_wanted <- if (length(args)) as.numeric(args) else c(1e6, 1e7)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
file <- "bench/results/rlayer.csv"
for (rows in rows_wanted) {
  message("rows ", rows)
  times <- measure_times(rows)
  invisible(gc())
  memory <- measure_memory(rows)
  long <- data.frame(build = build, r_version = paste(R.version$major, R.version$minor, sep = "."),
                     date = format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), rows = rows, triplets = 2 * rows,
                     measure = c(paste0(names(times), "_s"), names(memory)),
                     value = c(unlist(times), memory))
  print(long[, c("measure", "value")], row.names = FALSE)
  write.table(long, file, sep = ",", row.names = FALSE, col.names = !file.exists(file), append = file.exists(file))
}
