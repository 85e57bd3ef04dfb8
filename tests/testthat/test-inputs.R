# Inputs beyond plain columns: multi-valued columns, extra matrix columns,
# levels never seen in training, and recommendations.

# Six ratings of three users with genres in the forms multi() reads: an
# empty value between separators, a value held twice, a row holding none,
# a missing row.
genre_frame <- function() {
  data.frame(rating = c(4, 3, 5, 2, 4, 1, 3),
             user = c("a", "a", "b", "b", "c", "c", "a"),
             genres = c("Comedy, Drama", "Drama", "Comedy, , Drama, Comedy", "Action", "", "Action, Drama", NA))
}

# The same rows as a hand-built matrix: users one-hot, then the genres in
# bytewise order with value 1 / (values held); the missing row left out.
genre_matrix <- function(value = "equal") {
  held <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 1, 1), c(1, 0, 0), c(0, 0, 0), c(1, 0, 1))
  if (value == "equal") held <- held / pmax(1, rowSums(held))
  users <- cbind(c(1, 1, 0, 0, 0, 0), c(0, 0, 1, 1, 0, 0), c(0, 0, 0, 0, 1, 1))
  x <- cbind(users, held)
  colnames(x) <- c("usera", "userb", "userc", "genresAction", "genresComedy", "genresDrama")
  x
}

test_that("multi() gives the bits of the hand-built matrix, for a character and a list column", {
  frame <- genre_frame()
  frame$tags <- I(list(c("Comedy", "Drama"), "Drama", c("Comedy", "Drama"), "Action", character(0),
                       c("Action", "Drama"), NA_character_))
  for (value in c("equal", "one")) {
    x <- genre_matrix(value)
    set.seed(3)
    by_hand <- fm_train(x, frame$rating[1:6], factors = c(1, 2), iter = 6, scale = FALSE)
    set.seed(3)
    by_multi <- suppressMessages(fm_train(eval(bquote(rating ~ user + multi(genres, sep = ", ", value = .(value)))), data = frame,
                                          factors = c(1, 2), iter = 6))
    set.seed(3)
    by_list <- suppressMessages(fm_train(eval(bquote(rating ~ user + multi(tags, value = .(value)))), data = frame,
                                         factors = c(1, 2), iter = 6))
    expect_identical(by_multi$weights, by_hand$weights, info = value)
    expect_identical(by_list$weights, by_hand$weights, info = value)
    expect_identical(names(coef(by_multi)), c("(Intercept)", colnames(x)), info = value)
    expect_identical(rownames(factor_weights(by_list)), sub("genres", "tags", colnames(x)), info = value)
    expect_identical(unique(tidy(by_multi)$term), c("(Intercept)", colnames(x)), info = value)
    # new rows: an unseen value counts in the row's number of values but adds nothing
    new <- data.frame(user = c("b", "c", "a"), genres = c("Drama, Horror", "", NA))
    expected <- c(predict(by_hand, rbind(c(0, 1, 0, 0, 0, if (value == "equal") 0.5 else 1),
                                         c(0, 0, 1, 0, 0, 0))), NA)
    expect_identical(predict(by_multi, new, unseen = "ignore"), expected, info = value)
  }
  expect_message(fm_train(rating ~ user + multi(genres, sep = ", "), data = frame, iter = 1),
                 "1 row of `data` with a missing target or predictor left out by `na.action`.", fixed = TRUE)
  expect_error(fm_train(rating ~ user + multi(genres, sep = ", "), data = frame, iter = 1, na.action = na.fail),
               "predictor `multi(genres, sep = \", \")` is missing (NA) in row 7 of `data`.", fixed = TRUE)
})

test_that("multi() refuses what it cannot split, and the model predicts without the package attached", {
  cases <- list(
    list(quote(multi(c("a", "b"), sep = "")), "`sep` of multi() must be a single non-empty string, not \"\"."),
    list(quote(multi(1:3)), "multi() takes a character column (values joined by `sep`) or a list of character vectors, not an integer vector."),
    list(quote(multi("a", value = "half")), "`value` of multi() must be \"equal\" or \"one\", not \"half\"."),
    list(quote(multi(list(list("a")))), "a list column in multi() must hold character vectors, not a list.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  set.seed(3)
  fit <- suppressMessages(Veltrano::fm_train(rating ~ user + multi(genres, sep = ", "), data = genre_frame(),
                                             factors = c(1, 2), iter = 3))
  expect_identical(environment(fit$encoding$terms), baseenv())
  # a column whose rows hold no value has no variable; `.` and `-` work around multi()
  frame <- transform(genre_frame()[1:6, ], none = "")
  set.seed(3)
  empty <- fm_train(rating ~ user + multi(none), data = frame, factors = c(1, 2), iter = 3)
  expect_identical(names(coef(empty)), c("(Intercept)", "usera", "userb", "userc"))
  dotted <- fm_train(rating ~ . - genres - none + multi(genres, sep = ", "), data = frame, factors = c(1, 2), iter = 1)
  expect_identical(names(coef(dotted)), c("(Intercept)", colnames(genre_matrix())))
  new <- data.frame(user = "a", genres = "Drama")
  expect_identical(callr::r(function(fit, new) {
    loadNamespace("Veltrano")
    stats::predict(fit, new)
  }, list(fit, new),
                            libpath = .libPaths()), predict(fit, new))
})

test_that("extra columns are numbered after the formula's and follow subset and na.action", {
  set.seed(4)
  frame <- data.frame(rating = c(4, 3, 5, 2, 4, 1, 3, 5), user = rep(c("a", "b", "c", "d"), 2),
                      w1 = c(1, 0, 1, 1, 0, 0, 1, 0), w2 = c(0, 1, 1, 0, NA, 1, 0, 0), w3 = c(1, 1, 0, 0, 1, 0, 0, 1))
  x <- as.matrix(frame[c("w1", "w2", "w3")])
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  fits <- list()
  for (kind in c("columns", "dense", "sparse")) {
    set.seed(5)
    fits[[kind]] <- suppressMessages(if (kind == "columns") {
      fm_train(rating ~ user + w1 + w2 + w3, data = frame, factors = c(1, 2), iter = 5, subset = -1)
    } else {
      fm_train(rating ~ user, data = frame, factors = c(1, 2), iter = 5, subset = -1,
               extra = if (kind == "dense") x else sparse)
    })
  }
  # row 1 (subset) and row 5 (a missing value of extra) are left out of both
  expect_identical(fits$dense$weights, fits$columns$weights)
  expect_identical(fits$sparse$weights, fits$columns$weights)
  expect_identical(names(coef(fits$sparse)), names(coef(fits$columns)))
  expect_identical(fits$sparse$traincases, 6L)
  # prediction matches extra's columns by name; its missing values give NA
  new <- frame[c(2, 5, 7), ]
  expected <- predict(fits$columns, new, unseen = "ignore")
  expect_identical(predict(fits$sparse, new["user"], extra = sparse[c(2, 5, 7), c(3, 1, 2)], unseen = "ignore"),
                   expected)
  expect_identical(expected[2], NA_real_)
  errors <- list(
    list(quote(predict(fits$sparse, new)), "the model was fitted with `extra` columns: give their rows for these data as `extra` (for validation data, `validation = list(data = , extra = )`)."),
    list(quote(predict(fits$sparse, new, extra = x)), "`extra` has 8 rows, but the data have 3: give one row per row of the data."),
    list(quote(predict(fits$sparse, new, extra = x[1:3, -2])), "`extra` lacks the column \"w2\", which the model uses."),
    list(quote(predict(fits$columns, new, extra = x[1:3, ])), "`extra` was given, but the model was fitted without extra columns."),
    list(quote(fm_train(rating ~ user, data = frame, extra = frame)), "`extra` must be a matrix (numeric, Matrix or slam), not a data frame: put data-frame columns in the formula.")
  )
  for (case in errors) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
})

test_that("validation data, a validation fraction and fm_cv() folds carry their rows of extra", {
  set.seed(6)
  frame <- data.frame(rating = round(runif(40, 1, 5)), user = sample(letters[1:6], 40, TRUE),
                      w1 = rbinom(40, 1, 0.5), w2 = rbinom(40, 1, 0.3))
  x <- Matrix::Matrix(as.matrix(frame[c("w1", "w2")]), sparse = TRUE)
  set.seed(7)
  columns <- fm_train(rating ~ user + w1 + w2, data = frame[1:30, ], factors = c(1, 2), iter = 4,
                      validation = frame[31:40, ])
  set.seed(7)
  extra <- fm_train(rating ~ user, data = frame[1:30, ], factors = c(1, 2), iter = 4, extra = x[1:30, ],
                    validation = list(data = frame[31:40, ], extra = x[31:40, ]))
  expect_identical(extra$trace, columns$trace)
  set.seed(7)
  columns <- fm_train(rating ~ user + w1 + w2, data = frame, factors = c(1, 2), iter = 4, validation = 0.25)
  set.seed(7)
  extra <- fm_train(rating ~ user, data = frame, factors = c(1, 2), iter = 4, extra = x, validation = 0.25)
  expect_identical(extra$trace, columns$trace)
  expect_identical(extra$fitted.values, columns$fitted.values)
  cv_columns <- fm_cv(rating ~ user + w1 + w2, data = frame, factors = c(1, 2), lambda = list(0.1, 0.3),
                      iter = 3, folds = 3, seed = 1)
  cv_extra <- fm_cv(rating ~ user, data = frame, factors = c(1, 2), lambda = list(0.1, 0.3), iter = 3,
                    folds = 3, seed = 1, extra = x)
  expect_identical(cv_extra$cv, cv_columns$cv)
  expect_identical(cv_extra$fit$weights, cv_columns$fit$weights)
})

test_that("predict() warns once about unseen levels, counting the rows of each column", {
  frame <- data.frame(rating = c(4, 3, 5, 2, 4, 1), user = c("a", "a", "b", "b", "c", "c"),
                      item = factor(c("x", "y", "x", "y", "x", "y"), levels = c("x", "w", "y")),
                      genres = c("A|B", "B", "A", "C", "", "A|C"))
  set.seed(8)
  fit <- fm_train(rating ~ user + item + multi(genres), data = frame, factors = c(1, 2), iter = 3)
  # user: "new" twice (NA is missing, not unseen); item: "w" had no training row, "z" is new;
  # genres: rows holding "D" (an empty value and "" hold none)
  new <- data.frame(user = c("new", "a", NA, "new"), item = factor(c("w", "x", "z", "y"), levels = c("w", "x", "y", "z")),
                    genres = c("A|D", "A||B", "", "D"))
  warnings <- list()
  value <- withCallingHandlers(predict(fit, new), warning = function(w) {
    warnings[[length(warnings) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 1)
  expect_identical(conditionMessage(warnings[[1]]), paste0(
    "`newdata` holds levels (or multi() values) not seen in training (they add nothing to the predictions): ",
    "`user` in 2 rows, `item` in 2 rows, `genres` in 2 rows. Use `unseen = \"ignore\"` where new levels ",
    "are expected (new users or items)."))
  expect_identical(warnings[[1]]$counts, c(user = 2L, item = 2L, genres = 2L))
  expect_identical(predict(fit, new, unseen = "ignore"), value)
  expect_error(predict(fit, new[3, ], unseen = "error"),
               "`newdata` holds levels (or multi() values) not seen in training: `item` in 1 row.", fixed = TRUE)
  expect_silent(predict(fit, frame))
  expect_error(predict(fit, frame, unseen = "no"), "`unseen` must be \"warn\", \"ignore\" or \"error\", not \"no\".",
               fixed = TRUE)
  # the package's own predictions are silent: validation scores and cross-validation folds
  expect_silent(fm_train(rating ~ user + item + multi(genres), data = frame, factors = c(1, 2), iter = 3,
                         validation = cbind(new, rating = 3)))
  expect_silent(fm_cv(rating ~ user + multi(genres), data = frame, factors = c(1, 2), iter = 2, folds = 3, seed = 1))
})

# Scores of every (row, item) pair by predict() on the grid, ranked by brute
# force: the reference fm_recommend() must give.
brute_force_top <- function(fit, data, items, n, exclude) {
  grid <- cbind(data[rep(seq_len(nrow(data)), each = nrow(items)), , drop = FALSE],
                items[rep(seq_len(nrow(items)), nrow(data)), , drop = FALSE])
  score <- predict(fit, grid, type = "link", truncate = FALSE, unseen = "ignore")
  row <- rep(seq_len(nrow(data)), each = nrow(items))
  item <- rep(seq_len(nrow(items)), nrow(data))
  left_out <- paste(grid$user, grid$item) %in% paste(exclude$user, exclude$item)
  top <- lapply(seq_len(nrow(data)), function(r) {
    at <- which(row == r & !left_out)
    at <- at[order(-score[at])]   # stable: equal scores keep the item order
    head(at, n)
  })
  at <- unlist(top)
  data.frame(.row = row[at], .item = item[at], .rank = sequence(lengths(top)), .score = score[at])
}

test_that("fm_recommend() ranks as brute force does, with exclusions, ties and chunks", {
  set.seed(9)
  ratings <- data.frame(user = sample(paste0("u", 1:5), 40, TRUE), item = sample(paste0("i", 1:8), 40, TRUE),
                        rating = round(runif(40, 1, 5)))
  genres <- data.frame(item = paste0("i", 1:10), genres = c("A|B", "B", "C", "A", "B|C", "A|C", "C", "B",
                                                              "A|B", "A|B"), year = c(1990, 2001, 1985, 2010, 1999, 1970, 2005, 2015, 2000, 2000))
  ratings <- merge(ratings, genres)
  set.seed(10)
  fit <- fm_train(rating ~ user + item + multi(genres) + year, data = ratings, factors = c(1, 3), iter = 5,
                  penalty = "sqrt")
  data <- data.frame(user = c("u3", "u1", "u5", "u9"))
  # items i9 and i10 were never rated and share genres and year: a tie, i9 first
  items <- genres
  exclude <- unique(ratings[c("user", "item")])
  expected <- brute_force_top(fit, data, items, 4, exclude)
  for (chunk in list(NULL, 7, 10, 1000)) {
    top <- fm_recommend(fit, data, items, n = 4, exclude = exclude, unseen = "ignore", chunk_size = chunk)
    expect_identical(top[c(".row", ".item", ".rank", ".score")], expected, info = format(chunk))
    expect_identical(top$user, data$user[expected$.row])
    expect_identical(top$item, items$item[expected$.item])
  }
  none <- fm_recommend(fit, data, items, n = 20, unseen = "ignore")
  expect_identical(none[c(".row", ".item", ".rank", ".score")],
                   brute_force_top(fit, data, items, 20, exclude[0, ]))
  for (r in 1:4) {
    ranked <- none$.item[none$.row == r]
    expect_identical(diff(match(9:10, ranked)), 1L)
    expect_identical(diff(none$.score[none$.row == r][match(9:10, ranked)]), 0)
  }
  expect_warning(fm_recommend(fit, data, items, n = 1), "`user` in 1 row, `item` in 2 rows.", fixed = TRUE)
  errors <- list(
    list(quote(fm_recommend(fit, data, items[c("item", "genres")])), "neither `data` nor `items` holds the column \"year\", which the model uses."),
    list(quote(fm_recommend(fit, cbind(data, year = 1), items)), "`data` and `items` both hold the column \"year\", which the model uses: give each column on one side only."),
    list(quote(fm_recommend(fit, data, items, exclude = data)), "`exclude` must hold at least one column of `items` (the pairs' item), not only \"user\"."),
    list(quote(fm_recommend(fit, data, items, n = 0)), "`n` must be a whole number of 1 or more, not 0.")
  )
  for (case in errors) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
})

test_that("fm_rank_metrics() gives precision, recall and NDCG at n by hand", {
  top <- structure(data.frame(user = rep(c("A", "B", "C"), each = 3), item = c("a", "b", "c", "d", "e", "f", "a", "d", "e"),
                              .row = rep(1:3, each = 3), .item = 0L, .rank = rep(1:3, 3), .score = 0),
                   user_columns = "user", item_columns = "item", n = 3)
  relevant <- data.frame(user = c("A", "A", "B", "D"), item = c("b", "d", "d", "a"))
  # A: b at rank 2 of 2 relevant; B: d at rank 1 of 1; C: none relevant (not counted)
  expected <- data.frame(n = 3, precision = mean(c(1 / 3, 1 / 3)), recall = mean(c(1 / 2, 1)),
                         ndcg = mean(c((1 / log2(3)) / (1 / log2(2) + 1 / log2(3)), 1)), users = 2L)
  expect_identical(fm_rank_metrics(top, relevant), expected)
  at1 <- fm_rank_metrics(top, relevant, n = 1)
  expect_identical(at1[c("precision", "recall", "ndcg")], data.frame(precision = 0.5, recall = 0.5, ndcg = 0.5))
  expect_error(fm_rank_metrics(top, relevant, n = 4), "`n` must be from 1 to the 3 items recommended per row, not 4.",
               fixed = TRUE)
})
