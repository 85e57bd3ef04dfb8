# Benchmark data sets as triplet matrices (case, variable, value), numbers
# from 0, rows in case order, with one target per case. Every maker fixes its
# own seed and generator, so a set is the same on every machine and run.

fix_seed <- function(seed) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
}

# Rows of several one-hot fields and numeric columns, case by case.
# `fields` is a list of 0-based level vectors (one entry per case); `numeric`
# a list of value vectors. Variables: the levels of each field in turn, then
# one variable per numeric column.
stack_fields <- function(fields, numeric) {
  n <- length(fields[[1]])
  width <- length(fields) + length(numeric)
  offset <- 0
  variable <- value <- matrix(0, width, n)
  for (f in seq_along(fields)) {
    variable[f, ] <- fields[[f]] + offset
    value[f, ] <- 1
    offset <- offset + max(fields[[f]]) + 1
  }
  for (c in seq_along(numeric)) {
    variable[length(fields) + c, ] <- offset
    value[length(fields) + c, ] <- numeric[[c]]
    offset <- offset + 1
  }
  cbind(rep(seq_len(n) - 1, each = width), as.vector(variable), as.vector(value))
}

# The MovieLens ratings of dslabs: one case per rating, one-hot user and movie.
movielens_set <- function() {
  ratings <- dslabs::movielens
  user <- as.integer(factor(ratings$userId)) - 1L
  movie <- as.integer(factor(ratings$movieId)) - 1L
  list(name = "movielens", mX = stack_fields(list(user, movie), list()), vY = as.numeric(ratings$rating))
}

# `triplets` rows, five per case: three one-hot fields of very different sizes
# (a tenth of the cases, a skewed thousand, eight) and two numeric columns.
synthetic_set <- function(triplets) {
  fix_seed(triplets %% 100003)
  n <- triplets %/% 5
  big <- sample.int(max(n %/% 10, 1), n, replace = TRUE) - 1L
  skewed <- sample.int(1000, n, replace = TRUE, prob = 1 / seq_len(1000)) - 1L
  small <- sample.int(8, n, replace = TRUE) - 1L
  u <- rnorm(n)
  v <- runif(n, 0, 2)
  y <- 3 + 0.01 * (big %% 17) + 0.5 * (skewed < 20) - 0.2 * small + 0.3 * u * v + rnorm(n, sd = 0.5)
  list(name = sprintf("synthetic_1e%d", round(log10(triplets))), mX = stack_fields(list(big, skewed, small), list(u, v)), vY = y)
}

# A benchmark set by name: "movielens" or "synthetic_1eK".
make_set <- function(name) {
  if (name == "movielens") movielens_set() else synthetic_set(as.numeric(sub("synthetic_", "", name)))
}

# The native memory of one call, in bytes, by part: what a training call
# holds at its peak, or what a prediction writes (it keeps the sums of one
# factor at a time). `valued` is valued_rows(mX), `longest` the triplets of the
# longest variable.
native_bytes <- function(rows, valued, n, V, longest, vK, training) {
  K <- c(vK, 0L, 0L, 0L)[1:3]
  W <- 1 + V * sum(vK)
  interactions <- K[2] > 0 || K[3] > 0
  common <- c(index = 12 * rows + 8 * (V + 1),
              value_powers = (8 * valued * (1 + (K[3] > 0)) + 8 * V) * interactions)
  if (training) {
    c(common, derivatives = 8 * longest * interactions, targets = 8 * n, weights = 2 * 8 * W,
      cache = 8 * n * sum(K * 1:3), residuals = 8 * n)
  } else {
    c(common, weights = 8 * W, result = 8 * n, block = 8 * n * max(c(0, which(K > 0))))
  }
}

# The row count as int32 and the three columns as doubles, for bench/ceiling.
write_triplets <- function(mX, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(nrow(mX), con, size = 4L, endian = "little")
  writeBin(as.vector(mX[, 1:3]), con, size = 8L, endian = "little")
  invisible(path)
}

# Rows of the variables that have a value other than 1.0: the fill stores
# value powers for these only.
valued_rows <- function(mX) {
  valued <- unique(mX[mX[, 3] != 1, 2])
  sum(mX[, 2] %in% valued)
}

# A bag-of-words-like set: documents of 20 to 80 distinct words drawn from a
# vocabulary of 20 000 with Zipf-like frequencies, each word's value its count
# in the document. Frequent words share most documents with their
# neighbours, so runs of variables that share no case are short.
words_set <- function(triplets) {
  fix_seed(7)
  vocabulary <- 20000
  prob <- 1 / seq_len(vocabulary)
  lengths <- sample.int(61, ceiling(triplets / 50), replace = TRUE) + 19L
  n <- length(lengths)
  words <- lapply(lengths, function(m) sort(unique(sample.int(vocabulary, m, replace = TRUE, prob = prob))))
  counts <- lapply(words, function(w) 1 + rpois(length(w), 0.3))
  per <- lengths(words)
  case <- rep(seq_len(n) - 1, per)
  mX <- cbind(case, unlist(words) - 1, unlist(counts))
  y <- 3 + 0.05 * tapply(mX[, 3] * (mX[, 2] < 50), case, sum) + rnorm(n, sd = 0.5)
  list(name = "words_1e6", mX = unname(mX), vY = as.numeric(y))
}

# A set with known pairwise structure: `triplets` entries, one per field and
# case, over one-hot fields of `levels` levels each (Zipf-like frequencies, so
# a few levels are frequent and most are rare, as users and items are). The
# linear predictor is an intercept, one weight per level and, for every pair
# of fields, the inner product of rank-`rank` latent vectors of the two
# levels: an order-2 factorization machine with `rank` factors is the true
# model. "gaussian" adds normal noise of sd `noise`; "binomial" draws 0/1
# targets from the logistic of the linear predictor (a click set: with the
# default intercept of -1.5 about a quarter of the cases are events). `eta`
# holds the true linear predictor, `fields` the 0-based level of each case in
# each field, so a bench can score the true model or build a data frame.
synthetic_pairwise <- function(triplets, family = c("gaussian", "binomial"), levels = c(5000, 2000, 60, 12),
                               rank = 4, noise = 0.5, intercept = if (family == "gaussian") 3 else -1.5,
                               seed = 11) {
  family <- match.arg(family)
  fix_seed(seed)
  n <- max(1, triplets %/% length(levels))
  fields <- lapply(levels, function(L) sample.int(L, n, replace = TRUE, prob = 1 / seq_len(L)^0.8) - 1L)
  linear <- lapply(levels, function(L) rnorm(L, sd = 0.3))
  latent <- lapply(levels, function(L) matrix(rnorm(L * rank, sd = 0.7 / sqrt(rank)), L, rank))
  eta <- rep(intercept, n)
  for (f in seq_along(levels)) eta <- eta + linear[[f]][fields[[f]] + 1L]
  for (f in seq_along(levels)) for (g in seq_along(levels)) if (f < g)
    eta <- eta + rowSums(latent[[f]][fields[[f]] + 1L, , drop = FALSE] * latent[[g]][fields[[g]] + 1L, , drop = FALSE])
  y <- if (family == "gaussian") eta + rnorm(n, sd = noise) else as.numeric(runif(n) < stats::plogis(eta))
  names(fields) <- paste0("field", seq_along(levels))
  list(name = sprintf("pairwise_%s_1e%d", family, round(log10(triplets))), mX = stack_fields(fields, list()),
       vY = y, eta = eta, fields = fields)
}

# Ratings in random order: uniform users, items skewed (1/rank), rating 1-5.
ratings_frame <- function(rows) {
  fix_seed(rows %% 100003)
  users <- 100000L
  items <- 20000L
  user <- sample.int(users, rows, replace = TRUE)
  item <- sample.int(items, rows, replace = TRUE, prob = 1 / seq_len(items))
  rating <- as.double(pmin(5L, pmax(1L, 3L + (user %% 3L) - (item %% 2L) + sample(-1:1, rows, TRUE))))
  data.frame(user = structure(user, levels = as.character(seq_len(users)), class = "factor"),
             item = structure(item, levels = as.character(seq_len(items)), class = "factor"),
             rating = rating)
}
