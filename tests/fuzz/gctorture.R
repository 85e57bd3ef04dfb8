# A small train and predict, good calls and failing ones, under gctorture(TRUE):
# R collects garbage at every allocation, so an object left unprotected while R
# allocates is freed at once and the results change or R fails. R only prints
# a stack imbalance, so the messages are captured and searched for it.
#
#   Rscript tests/fuzz/gctorture.R   (from the package root)
source("tests/testthat/helper-fixtures.R")
suppressPackageStartupMessages(library(Veltrano))
# Byte-compiled calls skip R's check of the protection stack: interpret them.
invisible(compiler::enableJIT(0))

model_settings <- function(model, mX) c(list(mX = mX, truncate = TRUE), model)
new_data <- triplets(c(0, 0, 1), c(1, 1, 0.5), c(3, 0, -2))
# Each call runs twice: as it is, for its reference outcome, and under torture.
calls <- list(
  train = quote({ set.seed(8); native_train(train_settings()) }),
  train_coerced = quote({ set.seed(8); native_train(train_settings(iIter = 5.5, vK = c(1.2, 2, 1), bIntercept = 1L)) }),
  train_as_list = quote({ set.seed(8); native_train(list2env(train_settings())) }),
  predict = quote(native_predict(model_settings(model, new_data))),
  predict_integer_data = quote(native_predict(model_settings(model, matrix(c(0L, 1L, 0L, 1L, 1L, 2L), 2)))),
  bad_setting = quote(native_train(train_settings(vK = "a"))),
  bad_rows = quote(native_predict(model_settings(model, triplets(c(0, 7, 1))))),
  negative_factors = quote(native_train(train_settings(vK = -1L))),
  # an R error inside R's coercion, which unwinds the native frames
  coercion_error = quote(local({
    old <- options(warn = 2)
    on.exit(options(old))
    native_train(train_settings(iIter = 2^40))
  })),
  refused_argument = quote(native_train(quote(f(x))[[1]])),
  # optional settings: a validation trace with early stopping, a callback
  # that stops the fit, one that fails, and starting weights
  train_monitored = quote({
    set.seed(8)
    native_train(train_settings(mValidX = triplets(c(0, 1, 1), c(1, 0, 2)), vValidY = c(1, 3), iPatience = 2L))
  }),
  train_callback = quote({ set.seed(8); native_train(train_settings(fCallback = function(sweep, ...) sweep < 3)) }),
  callback_error = quote(native_train(train_settings(fCallback = function(...) stop("callback failed")))),
  train_start = quote(native_train(train_settings(vStartWeights = seq(-1, 1, length.out = 9))))
)
outcome <- function(call) tryCatch(eval(call), error = function(e) conditionMessage(e))

messages <- capture.output(type = "message", {
  set.seed(8)
  model <- native_train(train_settings())
  reference <- lapply(calls, outcome)
  gctorture(TRUE)
  tortured <- lapply(calls, outcome)
  gctorture(FALSE)
})
failed <- 0L
for (name in names(calls)) {
  if (!identical(tortured[[name]], reference[[name]])) {
    failed <- failed + 1L
    cat("FAILED", name, ": a different outcome under gctorture\n")
  }
}
imbalance <- grep("stack imbalance", messages, value = TRUE)
if (length(imbalance)) {
  failed <- failed + 1L
  cat("FAILED:", imbalance, sep = "\n")
}
if (length(messages)) cat("messages:", messages, sep = "\n")
cat(sprintf("%d passed, %d failed\n", length(calls) + 1L - failed, failed))
if (failed > 0) quit(status = 1)
