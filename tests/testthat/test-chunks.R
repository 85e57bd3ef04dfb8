# Prediction in chunks: the same bits as one call for every kind of newdata,
# from a chunk source too, and on a future plan's workers.

chunk_data <- function(n = 57) {
  set.seed(11)
  frame <- data.frame(user = factor(sample(letters[1:6], n, TRUE)), item = sample(c("p", "q", "r"), n, TRUE),
                      dose = round(rnorm(n), 2), flag = sample(c(TRUE, FALSE), n, TRUE))
  frame$y <- as.numeric(frame$user) * 0.3 + frame$dose + rnorm(n, sd = 0.2)
  frame
}

chunk_models <- function() {
  frame <- chunk_data()
  x <- as.matrix(frame[, c("dose")])
  x <- cbind(x, model.matrix(~ user - 1, frame))
  set.seed(2)
  list(formula = list(fm_train(y ~ user + item + dose + flag, frame, factors = c(1, 2, 1), iter = 3), frame),
       binomial = list(fm_train(I(y > 1) ~ user + dose, frame, factors = c(1, 2), iter = 3,
                                family = "binomial"), frame),
       matrix = list(fm_train(x, frame$y, factors = c(1, 2), iter = 3), x),
       sparse = list(fm_train(Matrix::Matrix(x, sparse = TRUE), frame$y, factors = c(0, 2), iter = 3),
                     Matrix::Matrix(x, sparse = TRUE)))
}

# A chunk source handing out the rows of x in pieces of the given sizes.
chunk_source <- function(x, sizes) {
  at <- 0
  k <- 0
  function() {
    if (at >= nrow(x)) return(NULL)
    k <<- k + 1
    size <- sizes[(k - 1) %% length(sizes) + 1]
    rows <- seq_len(min(size, nrow(x) - at)) + at
    at <<- at + length(rows)
    x[rows, , drop = FALSE]
  }
}

test_that("chunked predictions are those of one call, from objects and from chunk sources", {
  for (name in names(chunk_models())) {
    model <- chunk_models()[[name]]
    fit <- model[[1]]
    data <- model[[2]]
    if (is.data.frame(data)) {
      data$dose[c(4, 30)] <- c(NA, Inf)
    }
    types <- if (name == "binomial") c("response", "link", "class") else "response"
    for (type in types) {
      one <- suppressWarnings(predict(fit, data, type = type, chunk_size = nrow(data)))
      for (size in list(1, 7, NULL)) {
        info <- paste(name, type, "chunk_size", format(size))
        expect_identical(suppressWarnings(predict(fit, data, type = type, chunk_size = size)), one, info = info)
      }
      info <- paste(name, type, "chunk source")
      expect_identical(suppressWarnings(predict(fit, chunk_source(data, c(5, 0, 11, 2)), type = type,
                                                chunk_size = 4)), one, info = info)
    }
  }
})

test_that("an infinite value warns once, naming its row among all rows", {
  model <- chunk_models()$formula
  data <- model[[2]]
  data$dose[c(30, 41)] <- Inf
  message <- "`newdata` holds an infinite value in 2 rows (the first is row 30): their predictions are NA."
  expect_warning(one <- predict(model[[1]], data), message, fixed = TRUE)
  expect_warning(chunked <- predict(model[[1]], chunk_source(data, 8), chunk_size = 3), message, fixed = TRUE)
  expect_identical(chunked, one)
})

test_that("a chunk source with no rows gives no predictions, and bad chunks are refused", {
  model <- chunk_models()$matrix
  fit <- model[[1]]
  expect_identical(predict(fit, function() NULL), numeric(0))
  bad <- list(
    list(0, "`chunk_size` must be a single whole number of rows from 1 to 2147483647, not 0."),
    list(2.5, "`chunk_size` must be a single whole number of rows from 1 to 2147483647, not 2.5."),
    list(NA, "`chunk_size` must be a single whole number of rows from 1 to 2147483647, not NA."),
    list("10", "`chunk_size` must be a single whole number of rows from 1 to 2147483647, not \"10\".")
  )
  for (case in bad) {
    expect_error(predict(fit, model[[2]], chunk_size = case[[1]]), case[[2]], fixed = TRUE,
                 info = format(case[[1]]))
  }
  given <- 0
  wrong <- function() {
    given <<- given + 1
    if (given == 1) model[[2]][1:3, , drop = FALSE] else if (given == 2) data.frame(a = 1) else NULL
  }
  expect_error(predict(fit, wrong), "`newdata` must be a matrix like the training data, not a data frame.",
               fixed = TRUE)
  expect_identical(predict(fit, model[[2]][1:3, , drop = FALSE]), predict(fit, model[[2]])[1:3])
})

test_that("chunks on a future plan's workers give the same predictions and recommendations, in order", {
  skip_if_not_installed("future")
  skip_on_cran()
  model <- chunk_models()$formula
  one <- predict(model[[1]], model[[2]])
  users <- data.frame(user = letters[1:6], dose = 0.5, flag = TRUE)
  items <- data.frame(item = c("p", "q", "r"))
  top <- fm_recommend(model[[1]], users, items, n = 2, chunk_size = 4)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  expect_identical(predict(model[[1]], model[[2]], chunk_size = 5), one)
  expect_identical(predict(model[[1]], chunk_source(model[[2]], c(9, 20)), chunk_size = 6), one)
  # recommendations go through the same chunks: 2 rows of users at a time
  expect_identical(fm_recommend(model[[1]], users, items, n = 2, chunk_size = 4), top)
})
