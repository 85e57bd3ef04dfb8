# Recommendations: the top items for each row of user data, from the grid
# of every (row, item) pair predicted in chunks of rows, and ranking metrics
# of such recommendations against held-out pairs. The user and item sides
# are encoded once each; a chunk's triplets are the item triplets repeated
# for each of its rows and each row's triplets repeated for every item, in
# the order a data frame of the grid would give them, so its predictions
# are those of predict() on the grid bit for bit.

#' Recommend items: the top items for each row of user data
#'
#' For each row of `data` (a user and its context), scores every item of
#' `items` with the model and returns the `n` items of highest value, as
#' [predict()][predict.veltrano_fm] would score each (row, item) pair with
#' `type = "link"` and `truncate = FALSE` (the unclamped value; for a
#' binomial fit the linear predictor, which ranks as the probability does).
#' Items of equal value keep their order in `items`. Pairs that `exclude`
#' names (say those of the training data) are left out.
#'
#' Each predictor of the model's formula is taken from `data` or from
#' `items`, whichever holds its columns (a column in both is an error). The
#' grid of pairs is never built as a data frame: each side is encoded once,
#' and the pairs are predicted `chunk_size` at a time, so the working memory
#' is bounded by the chunk, not by the grid. A row of `data` with a missing
#' value gets no recommendation, and an item with one is never recommended.
#'
#' @param fit A model fitted by [fm_train()] with a formula (without
#'   `extra` columns).
#' @param data A data frame of the user side: one row per user (and context)
#'   to recommend for, with the columns of the model's user predictors.
#' @param items A data frame of the candidate items, one row per item, with
#'   the columns of the model's item predictors (and any others, which are
#'   returned with the recommendations).
#' @param n The number of items per row: a whole number of 1 or more
#'   (fewer are returned when fewer items are left). Default `10`.
#' @param exclude Pairs left out: `NULL` (the default) or a data frame whose
#'   columns, each a column of `data` or of `items` (at least one of
#'   `items`), identify a pair, such as the user and item columns of the
#'   training data. A row of `data` and an item whose values of these
#'   columns equal those of a row of `exclude` are not recommended together.
#'   Values are matched as labels (numbers as for category columns).
#' @param unseen What to do about rows of `data` or `items` with levels
#'   never seen in training, as for [predict()][predict.veltrano_fm]:
#'   `"warn"` (the default), `"ignore"` or `"error"`.
#' @param threads The number of threads, as for
#'   [predict()][predict.veltrano_fm].
#' @param chunk_size The number of (row, item) pairs predicted at a time: a
#'   whole number of 1 or more, rounded to whole rows of `data` (at least
#'   one). `NULL` (the default): about 2^22 entries of the encoded grid (a
#'   few hundred MB of working memory).
#' @return A data frame with one row per recommendation, by row of `data`
#'   and then by rank: the columns of `data` and of `items` of the pair,
#'   `.row` (the row of `data`), `.item` (the row of `items`), `.rank` (1 to
#'   `n`) and `.score` (the unclamped predicted value). Its attributes
#'   `user_columns` and `item_columns` name the columns of each side, and
#'   `n` the number asked for, for [fm_rank_metrics()].
#' @seealso [fm_rank_metrics()] for precision, recall and NDCG against
#'   held-out pairs.
#' @examples
#' set.seed(1)
#' ratings <- data.frame(user = rep(c("u1", "u2", "u3"), each = 4),
#'                       item = c("a", "b", "c", "d", "a", "c", "e", "f", "b", "d", "e", "f"),
#'                       rating = c(5, 3, 4, 1, 4, 5, 2, 1, 3, 1, 5, 4))
#' fit <- fm_train(rating ~ user + item, data = ratings, factors = c(1, 2), iter = 10)
#' items <- data.frame(item = c("a", "b", "c", "d", "e", "f"))
#' fm_recommend(fit, data.frame(user = c("u1", "u2")), items, n = 2,
#'              exclude = ratings[c("user", "item")])
#' @export
fm_recommend <- function(fit, data, items, n = 10, exclude = NULL, unseen = c("warn", "ignore", "error"),
                         threads = default_threads(), chunk_size = NULL) {
  fit <- check_model(fit)
  if (!identical(fit$encoding$kind, "formula"))
    stop_arg("`fit` must be fitted with a formula: fm_recommend() takes the user and item columns of ",
             "its predictors from `data` and `items`.")
  if (!is.null(fit$encoding$extra))
    stop_arg("`fit` was fitted with `extra` columns, which fm_recommend() does not take: predict ",
             "the pairs with predict(fit, newdata, extra = ).")
  check_data_frame(data, "data")
  check_data_frame(items, "items")
  check_count(n, "n")
  if (n < 1) stop_arg("`n` must be a whole number of 1 or more, not ", show_value(n), ".")
  unseen <- check_unseen(unseen)
  check_threads(threads)
  if (!is.null(chunk_size) && (!is.numeric(chunk_size) || length(chunk_size) != 1 || is.na(chunk_size) ||
                                 chunk_size < 1 || chunk_size != trunc(chunk_size)))
    stop_arg("`chunk_size` must be a single whole number of 1 or more, or NULL, not ", show_value(chunk_size), ".")
  sides <- recommend_sides(fit, data, items)
  excluded <- excluded_items(exclude, data, items)

  users <- new_frame_triplets(data, fit, use = sides$user)
  candidates <- new_frame_triplets(items, fit, use = sides$item)
  report_unseen(c(users$unseen, candidates$unseen), unseen, "`data` or `items`")
  if (!is.null(fit$penalty_scale)) {
    users$triplets <- scale_triplets(users$triplets, fit$penalty_scale)
    candidates$triplets <- scale_triplets(candidates$triplets, fit$penalty_scale)
  }
  count <- nrow(items)
  per_pair <- max(1, nrow(candidates$triplets) / max(1, count) + nrow(users$triplets) / max(1, nrow(data)))
  pairs <- if (is.null(chunk_size)) 2^22 / per_pair else chunk_size
  rows_per_chunk <- max(1, floor(pairs / max(1, count)))
  top <- if (nrow(data)) map_chunks(data.frame(row = seq_len(nrow(data))), rows_per_chunk,
                                     chunk_recommender(fit, users, candidates, excluded, min(n, count)), threads)
  row <- unlist(lapply(top, `[[`, "row"))
  item <- unlist(lapply(top, `[[`, "item"))
  score <- unlist(lapply(top, `[[`, "score"))
  rank <- unlist(lapply(top, `[[`, "rank"))
  if (is.null(row)) row <- item <- rank <- integer(0)
  if (is.null(score)) score <- numeric(0)
  result <- cbind(data_rows(data, row), data_rows(items, item)[setdiff(names(items), names(data))])
  result$.row <- row
  result$.item <- item
  result$.rank <- rank
  result$.score <- score
  rownames(result) <- NULL
  structure(result, user_columns = names(data), item_columns = setdiff(names(items), names(data)), n = n)
}

# Which predictors (positions in the encoding) come from `data` and which
# from `items`: each from the one that holds all its columns.
recommend_sides <- function(fit, data, items) {
  labels <- attr(detached_terms(fit$encoding$terms), "term.labels")
  both <- intersect(names(data), names(items))
  side <- vapply(labels, function(label) {
    columns <- all.vars(str2lang(label))
    shared <- intersect(columns, both)
    if (length(shared))
      stop_arg("`data` and `items` both hold the column ", show_value(shared[1]), ", which the model uses: ",
               "give each column on one side only.")
    if (all(columns %in% names(items))) return("item")
    if (all(columns %in% names(data))) return("user")
    missing <- setdiff(columns, c(names(data), names(items)))
    if (length(missing))
      stop_arg("neither `data` nor `items` holds the column ", show_value(missing[1]), ", which the model uses.")
    stop_arg("the predictor `", label, "` uses columns of both `data` and `items`: give its columns on one side.")
  }, "", USE.NAMES = FALSE)
  list(user = which(side == "user"), item = which(side == "item"))
}

# For each row of `data`, the rows of `items` that `exclude` pairs it with
# (a list, NULL entries for none); NULL without `exclude`.
excluded_items <- function(exclude, data, items) {
  if (is.null(exclude)) return(NULL)
  check_data_frame(exclude, "exclude")
  unknown <- setdiff(names(exclude), c(names(data), names(items)))
  if (length(unknown))
    stop_arg("`exclude` has the column ", show_value(unknown[1]), ", which is in neither `data` nor `items`.")
  item_columns <- intersect(names(exclude), names(items))
  user_columns <- setdiff(names(exclude), item_columns)
  if (!length(item_columns))
    stop_arg("`exclude` must hold at least one column of `items` (the pairs' item), not only ",
             show_value(names(exclude)), ".")
  user_keys <- pair_keys(data, user_columns)
  item_keys <- pair_keys(items, item_columns)
  distinct_users <- unique(user_keys)
  distinct_items <- unique(item_keys)
  u <- match(pair_keys(exclude, user_columns), distinct_users)
  i <- match(pair_keys(exclude, item_columns), distinct_items)
  known <- !is.na(u) & !is.na(i)
  items_of <- split(seq_along(item_keys), factor(match(item_keys, distinct_items), seq_along(distinct_items)))
  by_user <- split(i[known], factor(u[known], seq_along(distinct_users)))
  lapply(by_user[match(user_keys, distinct_users)], function(k) if (length(k)) unlist(items_of[unique(k)], use.names = FALSE))
}

# One key per row of the given columns, values written as category labels.
pair_keys <- function(frame, columns) {
  if (!length(columns)) return(rep("", nrow(frame)))
  text <- lapply(columns, function(column) {
    x <- frame[[column]]
    if (is.factor(x)) as.character(x) else category_labels(x)
  })
  do.call(paste, c(text, sep = "\r"))
}

# The function that recommends for one chunk of rows of `data`
# (`piece$row`): it predicts every (row, item) pair of the chunk in one
# native call and keeps each row's top `n`.
chunk_recommender <- function(fit, users, candidates, excluded, n) {
  count <- candidates$rows
  items <- candidates$triplets
  user_triplets <- users$triplets
  missing_user <- logical(users$rows)
  missing_user[users$missing] <- TRUE
  missing_item <- candidates$missing
  force(excluded)
  function(piece, first, threads) {
    rows <- piece$row
    block <- length(rows)
    at <- which(user_triplets[, 1] %in% (rows - 1))
    # the item triplets once per row of the chunk, then each row's triplets
    # once per item, written into one matrix column by column
    item_rows <- span(1, nrow(items) * block)
    user_rows <- span(length(item_rows) + 1, length(at) * count)
    triplets <- matrix(0, length(item_rows) + length(user_rows), 3)
    triplets[item_rows, 1] <- rep(items[, 1], block) + rep((seq_len(block) - 1) * count, each = nrow(items))
    triplets[item_rows, 2] <- rep(items[, 2], block)
    triplets[item_rows, 3] <- rep(items[, 3], block)
    position <- match(user_triplets[at, 1], rows - 1) - 1
    triplets[user_rows, 1] <- rep(position * count, each = count) + rep(seq_len(count) - 1, length(at))
    triplets[user_rows, 2] <- rep(user_triplets[at, 2], each = count)
    triplets[user_rows, 3] <- rep(user_triplets[at, 3], each = count)
    scores <- matrix(native_predict(fit, triplets, block * count, FALSE, threads), count, block)
    triplets <- NULL
    scores[missing_item, ] <- NA
    top <- lapply(seq_len(block), function(k) {
      if (missing_user[rows[k]]) return(integer(0))
      s <- scores[, k]
      if (!is.null(excluded[[rows[k]]])) s[excluded[[rows[k]]]] <- NA
      # order() is stable: items of equal score keep their order
      utils::head(order(-s, na.last = NA), n)
    })
    kept <- lengths(top)
    item <- unlist(top, use.names = FALSE)
    list(row = rep(rows, kept), item = item, rank = sequence(kept),
         score = scores[cbind(item, rep(seq_len(block), kept))])
  }
}

#' Ranking metrics of recommendations against held-out pairs
#'
#' Scores the recommendations of [fm_recommend()] against the pairs a user
#' is known to like but that the fit did not see (say the test ratings of 4
#' stars or more): for each row of the recommendations' `data` that has at
#' least one relevant item, the precision at n (the share of its `n`
#' recommended items that are relevant), the recall at n (the share of its
#' relevant items among them) and the NDCG at n (the discounted cumulative
#' gain, each relevant item at rank r counting 1 / log2(r + 1), over that of
#' the best possible ranking of `min(n, relevant)` items), averaged over those
#' rows.
#'
#' @param recommendations The value of [fm_recommend()].
#' @param relevant A data frame of the relevant pairs, with the columns that
#'   identify a pair (of `data` and of `items`, as `exclude` of
#'   [fm_recommend()]), one row per pair.
#' @param n The cut-off: a whole number from 1 to the `n` of the
#'   recommendations (the default).
#' @return A data frame of one row: `n`, `precision`, `recall`, `ndcg` and
#'   `users`, the number of rows of `data` with a relevant item.
#' @examples
#' set.seed(1)
#' ratings <- data.frame(user = rep(c("u1", "u2", "u3"), each = 4),
#'                       item = c("a", "b", "c", "d", "a", "c", "e", "f", "b", "d", "e", "f"),
#'                       rating = c(5, 3, 4, 1, 4, 5, 2, 1, 3, 1, 5, 4))
#' fit <- fm_train(rating ~ user + item, data = ratings[-(1:3), ], factors = c(1, 2), iter = 10)
#' top <- fm_recommend(fit, data.frame(user = c("u1", "u2", "u3")), data.frame(item = letters[1:6]),
#'                     n = 3, exclude = ratings[-(1:3), c("user", "item")])
#' fm_rank_metrics(top, ratings[1:3, c("user", "item")])
#' @export
fm_rank_metrics <- function(recommendations, relevant, n = attr(recommendations, "n")) {
  if (!is.data.frame(recommendations) || is.null(attr(recommendations, "item_columns")))
    stop_arg("`recommendations` must be the value of fm_recommend(), not ", show_value(recommendations), ".")
  check_data_frame(relevant, "relevant")
  check_count(n, "n")
  if (n < 1 || n > attr(recommendations, "n"))
    stop_arg("`n` must be from 1 to the ", attr(recommendations, "n"), " items recommended per row, not ",
             show_value(n), ".")
  item_columns <- intersect(names(relevant), attr(recommendations, "item_columns"))
  user_columns <- intersect(names(relevant), attr(recommendations, "user_columns"))
  unknown <- setdiff(names(relevant), c(item_columns, user_columns))
  if (length(unknown))
    stop_arg("`relevant` has the column ", show_value(unknown[1]), ", which the recommendations do not hold.")
  if (!length(item_columns) || !length(user_columns))
    stop_arg("`relevant` must hold columns of both the user data and the items, to identify a pair.")
  relevant <- unique(relevant)
  top <- recommendations[recommendations$.rank <= n, , drop = FALSE]
  pair <- function(frame) paste(pair_keys(frame, user_columns), pair_keys(frame, item_columns), sep = "\n")
  hit <- pair(top) %in% pair(relevant)
  # the rows of `data`: each recommended-for row with its user key
  rows <- unique(recommendations[c(".row", user_columns)])
  wanted <- table(factor(pair_keys(relevant, user_columns), unique(pair_keys(rows, user_columns))))
  per_row <- as.vector(wanted[pair_keys(rows, user_columns)])
  counted <- per_row > 0
  hits <- tapply(hit, factor(top$.row, rows$.row), sum, default = 0)
  gain <- tapply(hit / log2(top$.rank + 1), factor(top$.row, rows$.row), sum, default = 0)
  ideal <- vapply(pmin(per_row, n), function(k) sum(1 / log2(seq_len(k) + 1)), 0)
  data.frame(n = n, precision = mean(hits[counted] / n), recall = mean(hits[counted] / per_row[counted]),
             ndcg = mean(gain[counted] / ideal[counted]), users = sum(counted))
}
