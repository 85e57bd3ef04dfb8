# The powers of the wide-data rule (R/settings.R, wide_data_scale()): on the
# bag-of-words set of bench/data.R (4,000 documents, 20,000 words; 80/20 as
# bench/suite.R splits it, 4.9 words with an entry per training document),
# each form's default lambda times r^g for g from 2 to 4 in halves, the
# test loss at the form's default iter, both families, against the constant
# (the share of events). Each form's power is the g with the lowest mean of
# (test loss / constant) over the two families among those where every
# family beats the constant. Writes bench/results/wide_growth.csv.
# Usage: R_LIBS=build/lib Rscript bench/wide_growth.R (WORKERS=6)
suppressPackageStartupMessages(library(Veltrano))
source("bench/data.R")
workers <- as.integer(Sys.getenv("WORKERS", "6"))
words <- words_set(2e5)
x <- Matrix::sparseMatrix(i = words$mX[, 1] + 1, j = words$mX[, 2] + 1, x = words$mX[, 3],
                          dims = c(length(words$vY), 20000))
set.seed(2024)
held <- sample(nrow(x), round(0.2 * nrow(x)))
y <- list(gaussian = words$vY, binomial = as.numeric(words$vY > stats::quantile(words$vY[-held], 2 / 3)))
ratio <- sum(Matrix::colSums(x[-held, ] != 0) > 0) / (nrow(x) - length(held))
grid <- expand.grid(penalty = c("entry", "sqrt", "weight"), g = seq(2, 4, by = 0.5),
                    family = c("gaussian", "binomial"), stringsAsFactors = FALSE)
loss <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
  r <- grid[i, ]
  d <- Veltrano:::family_defaults(r$family, r$penalty)
  set.seed(1)
  fit <- suppressWarnings(fm_train(x[-held, ], y[[r$family]][-held], family = r$family, penalty = r$penalty,
                                   lambda = d$lambda * ratio^r$g, threads = 1, progress = FALSE))
  p <- predict(fit, x[held, ])
  t <- y[[r$family]][held]
  if (r$family == "gaussian") sqrt(mean((p - t)^2)) else -mean(t * log(p) + (1 - t) * log(1 - p))
}, mc.cores = workers)
grid$test_loss <- unlist(loss)
grid$constant <- vapply(grid$family, function(f) {
  t <- y[[f]][held]
  m <- mean(y[[f]][-held])
  if (f == "gaussian") sqrt(mean((t - m)^2)) else -mean(t * log(m) + (1 - t) * log(1 - m))
}, 0)
grid$ratio_to_constant <- grid$test_loss / grid$constant
per_g <- aggregate(ratio_to_constant ~ penalty + g, grid, function(r) if (all(r < 1)) mean(r) else Inf)
chosen <- do.call(rbind, lapply(split(per_g, per_g$penalty), function(p) p[which.min(p$ratio_to_constant), ]))
print(grid, row.names = FALSE, digits = 4)
print(chosen, row.names = FALSE, digits = 4)
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE), error = function(e) NA)
grid$chosen <- paste(grid$penalty, grid$g) %in% paste(chosen$penalty, chosen$g)
utils::write.csv(cbind(grid, variables_per_case = ratio, commit = commit,
                       note = "one thread per fit, 6 at once on a shared 15-core machine"),
                 "bench/results/wide_growth.csv", row.names = FALSE)
