# Data frames reach the native routines as columns: the same entries as
# their triplets, and so the same fits and predictions, bit for bit.

column_frame <- function(n = 40) {
  set.seed(21)
  frame <- data.frame(user = factor(sample(c("u1", "u2", "u3", "u4"), n, TRUE), levels = c("u1", "u2", "u3", "u4", "u5")),
                      item = sample(c("b", "a", "c"), n, TRUE), flag = sample(c(TRUE, FALSE), n, TRUE),
                      shop = sample(c(10L, 20L, 30L), n, TRUE), dose = round(rnorm(n), 2),
                      count = sample(0:4, n, TRUE), day = as.Date("2024-01-01") + sample(0:30, n, TRUE),
                      stringsAsFactors = FALSE)
  frame$dose[c(3, 8)] <- 0
  frame$y <- as.integer(frame$user) * 0.4 + frame$dose + (frame$item == "a") + rnorm(n, sd = 0.1)
  frame
}
formula_all <- y ~ user + item + flag + shop + dose + count + day

test_that("columns stand for the triplets of every column kind, with NA, unseen levels and empty columns", {
  ns <- asNamespace("Veltrano")
  frame <- column_frame()
  set.seed(3)
  fit <- fm_train(formula_all, frame, ids = "shop", factors = c(1, 2), iter = 2)
  new <- frame[1:12, ]
  new$user[2] <- NA
  new$item[3] <- "z"          # unseen
  new$user[4] <- "u5"         # a level without a training row
  new$dose[5] <- NA
  new$count[6] <- NA
  new$shop[7] <- 99L          # unseen id
  new$dose[8] <- Inf
  new$count <- 0L             # a column without any entry
  new$day[9] <- NA
  for (use in list(NULL, 1:3)) {
    triplets <- ns$new_frame_triplets(new, fit, use = use)
    columns <- ns$new_frame_triplets(new, fit, use = use, columns = TRUE)
    info <- if (is.null(use)) "all" else "some"
    expect_identical(ns$columns_triplets(columns$columns), triplets$triplets, info = info)
    expect_identical(columns[c("rows", "missing", "unseen")], triplets[c("rows", "missing", "unseen")], info = info)
    expect_identical(as.double(columns$entries), as.double(nrow(triplets$triplets)), info = info)
    expect_identical(columns$infinite, ns$infinite_rows(triplets$triplets), info = info)
    expect_identical(ns$native_predict(fit, NULL, columns$rows, TRUE, 2L, columns$columns, columns$entries),
                     ns$native_predict(fit, triplets$triplets, triplets$rows, TRUE, 2L), info = info)
  }
  # a model whose last variables had no entry: their levels get none here
  short <- frame[frame$user != "u4", ]
  short$user <- factor(as.character(short$user), levels = c("u1", "u2", "u3", "u4"))
  set.seed(3)
  fit_user <- fm_train(y ~ item + user, short, factors = c(1, 1), iter = 1)
  expect_identical(fit_user$variables, 6L)
  columns <- ns$new_frame_triplets(frame, fit_user, columns = TRUE)
  triplets <- ns$new_frame_triplets(frame, fit_user)
  expect_identical(ns$columns_triplets(columns$columns), triplets$triplets)
  expect_identical(columns$unseen, triplets$unseen)
  expect_warning(predict(fit_user, frame), "`user` in 8 rows", fixed = TRUE)
})

test_that("a formula fit on columns is the fit on their triplets, and predict() its prediction", {
  ns <- asNamespace("Veltrano")
  frame <- column_frame()
  for (family in c("gaussian", "binomial")) {
    data <- frame
    if (family == "binomial") data$y <- data$y > 2
    set.seed(4)
    fit <- fm_train(formula_all, data, factors = c(1, 2, 1), iter = 3, family = family, weights = rep(1:2, 20),
                    threads = 3)
    # the same data as triplets, through the same native call
    model_frame <- ns$formula_frame(ns$formula_terms(formula_all, data), data, NULL, rep(1:2, 20), NULL)
    encoded <- ns$frame_data(model_frame, ns$formula_terms(formula_all, data), data, FALSE, TRUE, ns$as_family(family))
    expect_false(is.null(encoded$data$columns))
    data_triplets <- ns$with_triplets(encoded$data)
    # the "sqrt" penalty's factor from the columns is that of their triplets
    factor <- ns$penalty_factor("sqrt", data_triplets, data_triplets$weights)
    expect_identical(ns$penalty_factor("sqrt", encoded$data, encoded$data$weights), factor, info = family)
    set.seed(4)
    record <- ns$native_train(data_triplets, fit$settings, threads = 3, lambda_factor = factor)
    expect_identical(fit$weights, record$weights, info = family)
    expect_identical(fit$fitted.values, if (family == "gaussian") record$fitted.values else plogis(record$linear.predictors),
                     info = family)
    triplets <- ns$new_frame_triplets(data, fit)
    expect_identical(predict(fit, data, type = "link"),
                     ns$native_predict(fit, triplets$triplets, triplets$rows, family == "gaussian", 3L), info = family)
  }
})

test_that("a sparse matrix goes as its own parts: the fit and predictions of its triplets", {
  ns <- asNamespace("Veltrano")
  set.seed(8)
  dense <- matrix(0, 30, 5)
  dense[sample(150, 60)] <- round(runif(60, 0.5, 40))
  dense[, 2] <- dense[, 2] > 0       # a 0/1 column keeps its values
  dense[, 5] <- 0                    # an empty last column
  x <- Matrix::Matrix(dense, sparse = TRUE)
  y <- rowSums(dense) / 10 + rnorm(30)
  for (scale in c(TRUE, FALSE)) {
    columns <- ns$matrix_columns(x, "x", finite = TRUE, scale = scale)
    triplets <- ns$matrix_triplets(x, "x", finite = TRUE, scale = scale)
    expect_identical(ns$columns_triplets(columns$columns), triplets$triplets, info = scale)
    expect_identical(columns[c("rows", "variables", "divisor")], triplets[c("rows", "variables", "divisor")])
    set.seed(6)
    fit <- fm_train(x, y, factors = c(1, 2), iter = 3, scale = scale, weights = rep(1:3, 10))
    set.seed(6)
    data <- ns$fit_data(triplets, list(y = y), rep(1:3, 10))
    factor <- ns$penalty_factor("sqrt", data, data$weights)
    expect_identical(ns$penalty_factor("sqrt", columns, data$weights), factor)
    record <- ns$native_train(data, fit$settings, lambda_factor = factor)
    expect_identical(fit$weights, record$weights, info = scale)
    new <- x[1:9, ]
    new[2, 3] <- NA
    new[4, 1] <- Inf
    encoded <- ns$new_matrix_triplets(new, fit)
    # (a row with NA, and one with an infinite value, predict NA)
    expect_warning(got <- predict(fit, new), "infinite value in 1 row (the first is row 4)", fixed = TRUE)
    expect_identical(got, replace(ns$native_predict(fit, encoded$triplets, 9, TRUE), c(2, 4), NA_real_), info = scale)
  }
  expect_identical(fit$variables, 4L)
  # more columns than the model has variables: as triplets
  expect_null(ns$matrix_columns(x, "newdata", limit = 4))
})
