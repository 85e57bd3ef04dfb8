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

# A click set with known pairwise structure: `triplets` rows, ten one-hot
# fields per case (sizes from 100 000 down to 2, the larger ones skewed), and
# a click drawn with probability sigmoid(eta), eta = -2.5 + a main effect per
# level + the order-2 interactions of rank-4 level vectors of the field pairs
# (eta has sd about 1.4). About 10% clicks. Returns the triplets, the 0/1
# targets, the true eta (whose log-loss is the best any model can score) and
# `test`, a fifth of the cases (drawn) to score on.
synthetic_pairwise <- function(triplets = 1e7) {
  fix_seed(20)
  sizes <- c(100000, 20000, 5000, 1000, 200, 50, 24, 8, 4, 2)
  n <- as.integer(triplets %/% length(sizes))
  rank <- 4
  eta <- rep(-2.5, n)
  sum_v <- matrix(0, n, rank)
  sum_sq <- numeric(n)
  fields <- vector("list", length(sizes))
  for (f in seq_along(sizes)) {
    size <- sizes[f]
    prob <- if (size > 100) 1 / seq_len(size)^0.8 else NULL
    level <- sample.int(size, n, replace = TRUE, prob = prob)
    fields[[f]] <- level - 1L
    eta <- eta + rnorm(size, sd = 0.3)[level]
    v <- matrix(rnorm(size * rank, sd = 0.3), size, rank)[level, , drop = FALSE]
    sum_v <- sum_v + v
    sum_sq <- sum_sq + rowSums(v * v)
  }
  eta <- eta + 0.5 * (rowSums(sum_v * sum_v) - sum_sq)
  y <- as.numeric(runif(n) < 1 / (1 + exp(-eta)))
  list(name = sprintf("clicks_1e%d", round(log10(triplets))), mX = stack_fields(fields, list()), vY = y, eta = eta,
       test = sort(sample.int(n, n %/% 5)))
}
