# Fuzz driver for the two native routines: random and malformed settings lists
# through .Call. Every call must return a well-formed result or raise an R
# condition (an error, or an interrupt when its time runs out); after every
# condition a fixed valid call must return exactly its reference result.
#
#   Rscript tests/fuzz/fuzz.R [--count=N] [--seed=S] [--bounded] [--time=SECONDS]   (from the package root)
#
# --bounded keeps every call's memory small. Use it under sanitizers and
# valgrind, which abort on a failed allocation instead of throwing; without it,
# run under an address-space limit (the Makefile uses ulimit -v) so that calls
# that ask for far more than fits end in std::bad_alloc. Prints the kinds of
# input tried, the outcomes, and the closing line "N passed, M failed"; exits
# with status 1 when any call failed.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
count <- as.integer(option("count", "1000"))
seed <- as.integer(option("seed", "1"))
bounded <- "--bounded" %in% args
time_per_call <- as.numeric(option("time", "2"))

source("tests/testthat/helper-fixtures.R")
suppressPackageStartupMessages(library(Veltrano))

int_max <- 2147483647
# Allocations above this are not made in bounded mode; without it they are
# made only when larger than the whole address-space limit, so that they fail
# rather than succeed.
small_bytes <- 128 * 2^20
limit_kb <- suppressWarnings(as.numeric(system("ulimit -v", intern = TRUE)))
impossible_bytes <- if (length(limit_kb) == 1 && !is.na(limit_kb)) limit_kb * 1024 else Inf
# Work of one pass (draws, fill, one sweep), kept small so that calls are quick.
max_pass_work <- 2e7

methods::setClass("FuzzObject", representation(x = "numeric"))
methods::setClass("FuzzNumber", contains = "numeric")

# ---- inputs --------------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1)]]

counts_at_limits <- c(-1, -2, 0, 1, int_max - 1, int_max, 2^31, 2^32 + 1, -int_max, 1e10, -1e10, 2^53, 2^64, 1e300)
numbers_at_limits <- c(-1, -1.5, -0.5, -0, 0.5, 2.7, int_max - 1, int_max, 2^31, NaN, NA, Inf, -Inf, 1e300, -1e300)

# One R object of the named kind, unrelated to the setting it replaces.
odd_object <- function(kind) {
  switch(kind,
    null = NULL,
    character = pick(list("1", c("a", "b"), character(0), NA_character_)),
    list = pick(list(list(1, 2), list(), list(a = 1))),
    data_frame = data.frame(a = 0, b = 0, c = 1),
    closure = function(x) x,
    builtin = sum,
    environment = new.env(),
    s4 = methods::new("FuzzObject", x = 1),
    s4_number = methods::new("FuzzNumber", pick(list(1, c(0, 0, 1), numeric(0)))),
    factor = factor(pick(list("a", c("b", "a")))),
    complex = pick(list(complex(real = runif(1, -3, 3), imaginary = pick(list(0, 1))), 1i, NA_complex_)),
    raw = as.raw(sample(0:255, sample(1:3, 1))),
    logical_na = NA,
    logical = pick(list(TRUE, FALSE, c(TRUE, FALSE))),
    zero_length = pick(list(integer(0), numeric(0), logical(0), complex(0), raw(0))),
    long_vector = pick(list(runif(1e6), rep(1L, 1e6), rep(TRUE, 2e5))),
    wrong_matrix = pick(list(
      matrix(0, 2, 2), matrix(0, 1, 2), array(0, c(1, 3, 1)), matrix("0", 1, 3), matrix(TRUE, 1, 3),
      matrix(0L, 0, 0), matrix(0, 0, 3), matrix(0, 0, 2), matrix(1i, 1, 3), matrix(as.raw(1), 1, 3),
      matrix(list(0, 0, 1), 1, 3), matrix(NA, 2, 3), matrix(0, 1, 1e5)
    )),
    count_at_limit = {
      x <- pick(counts_at_limits)
      if (abs(x) <= int_max && runif(1) < 0.5) as.integer(x) else x
    },
    # A matrix whose dim attribute disagrees with its data, as crafted bytes
    # read by unserialize() make one.
    crafted_dims = crafted_matrix(pick(list(c(0, 1, 2, 0, 1, 0, 1, 1, 1), numeric(0), c(0, 0, 1))),
                                  pick(list(c("-5", "3"), c("NA", "3"), c("3", "NA"), c("100000", "3"),
                                            c("3", "-1"), c("2147483647", "3"), c("1", "3"), c("0", "4")))),
    # Sequences R keeps compact and expands on first access to their data;
    # the large ones cannot be expanded under the address-space limit.
    compact_sequence = pick(c(list(seq_len(sample(2:1e5, 1)), seq.int(-3L, sample(5:100, 1)),
                                   structure(seq_len(30), dim = c(10L, 3L))),
                              if (!bounded) list(seq_len(2e9), structure(seq_len(1.5e9), dim = c(5e8L, 3L))))),
    integer_na = NA_integer_,
    nonfinite = pick(list(NaN, Inf, -Inf, NA_real_)),
    fraction = runif(1, -3, 3),
    symbol = quote(x),
    call = quote(f(x)),
    formula = y ~ x,
    expression = expression(1),
    pairlist = pairlist(a = 1),
    stop(kind)
  )
}
odd_kinds <- c("null", "character", "list", "data_frame", "closure", "builtin", "environment", "s4",
               "s4_number", "factor", "complex", "raw", "logical_na", "logical", "zero_length", "long_vector",
               "wrong_matrix", "crafted_dims", "compact_sequence", "count_at_limit", "integer_na", "nonfinite", "fraction", "symbol", "call",
               "formula", "expression", "pairlist")

random_triplets <- function(rows, cases, variables) {
  if (rows == 0 || variables == 0) return(triplets())
  cbind(sample.int(cases, rows, TRUE) - 1, sample.int(variables, rows, TRUE) - 1, round(runif(rows, -2, 2), 2))
}

random_factors <- function() {
  k <- sample(0:3, sample(c(0:4, 12), 1), TRUE)
  if (length(k) == 12 && runif(1) < 0.5) k[12] <- 1L
  k
}

valid_train <- function() {
  n <- sample.int(8, 1)
  V <- sample.int(6, 1)
  s <- list(iIter = sample(0:6, 1), dStdev = runif(1, 0, 1), vK = random_factors(), bIntercept = runif(1) < 0.5,
            vLambda = runif(3, 0, 1), mX = random_triplets(sample(0:20, 1), n, V),
            vY = runif(n + sample(0:2, 1), -5, 5))
  if (runif(1) < 0.3) s <- utils::modifyList(s, optional_train(s))
  s
}

# The optional settings of a fit, each drawn now and then: validation data
# numbered like the training variables, a patience, a callback, starting
# weights of the right length.
callbacks <- list(
  function(...) NULL,
  function(sweep, train, valid) sweep < 3,
  function(sweep, train, valid) if (sweep == 2) stop("fuzz callback") else TRUE,
  function(...) runif(1)
)
optional_train <- function(s) {
  V <- column_count(s$mX[, 2])
  out <- list()
  if (runif(1) < 0.6) {
    valid_x <- random_triplets(sample(0:12, 1), sample.int(5, 1), V)
    out$mValidX <- valid_x
    out$vValidY <- runif(column_count(valid_x[, 1]), -5, 5)
    if (runif(1) < 0.5) out$iPatience <- sample(1:3, 1)
  }
  if (runif(1) < 0.4) out$fCallback <- pick(callbacks)
  if (runif(1) < 0.4) {
    K <- c(s$vK, integer(max(0, 10 - length(s$vK))))
    out$vStartWeights <- runif(1 + V * sum(K), -1, 1)
  }
  # The loss (with 0/1 targets, now and then one that is not), case weights
  # of the right length (a 0 or a bad entry among them now and then).
  if (runif(1) < 0.4) {
    out$sLoss <- pick(list("logistic", "logistic", "logistic", "squared"))
    if (out$sLoss == "logistic") {
      out$vY <- as.numeric(runif(length(s$vY)) < 0.5)
      if (!is.null(out$vValidY)) out$vValidY <- as.numeric(runif(length(out$vValidY)) < 0.5)
      if (runif(1) < 0.1) out$vY[sample.int(length(out$vY), 1)] <- pick(list(0.5, NA, -1))
    }
    # The majoriser of the log-loss (now and then a bad value, or given with
    # the squared loss).
    if (runif(1) < if (out$sLoss == "logistic") 0.6 else 0.1)
      out$sMajoriser <- pick(list("sweep", "sweep", "sweep", "update", "Sweep", NA_character_, c("sweep", "update"), 1))
  }
  case_weights <- function(cases) {
    a <- pick(list(rep(1, cases), runif(cases, 0, 3), sample(0:3, cases, TRUE)))
    if (runif(1) < 0.1) a[sample.int(cases, 1)] <- pick(list(-1, NA, Inf, NaN))
    a
  }
  if (runif(1) < 0.4) out$vCaseWeights <- case_weights(column_count(s$mX[, 1]))
  if (!is.null(out$mValidX) && runif(1) < 0.4) out$vValidCaseWeights <- case_weights(length(out$vValidY))
  # Extreme uniform weights, and validation values that are not finite or
  # too large for the arithmetic (their cases are left out of the scores).
  if (runif(1) < 0.15) out$vCaseWeights <- rep(pick(extreme_weights), column_count(s$mX[, 1]))
  if (!is.null(out$mValidX) && nrow(out$mValidX) > 0 && runif(1) < 0.3) {
    out$mValidX[sample.int(nrow(out$mValidX), 1), 3] <- pick(list(Inf, -Inf, NaN, 1e308, -1e308, 1e200))
  }
  # The number of cases: about the counted one (below it now and then).
  if (runif(1) < 0.3) out$iCases <- max(0, column_count(s$mX[, 1]) + sample(-1:2, 1))
  # Sweeps whose weights the record keeps (now and then out of order, past
  # iIter or not whole numbers).
  if (runif(1) < 0.2) out$vKeepSweeps <- pick(list(1L, c(1, 2), integer(0), 0, c(2, 1), 1.5, NA, "1", 1:1000))
  out
}
extreme_weights <- c(1e307, 1.7e308, 5e-324, 1e-310, 2^-1000, 1e300)

# A logistic fit by the sweep-level surrogate on triplets in which no
# (case, variable) pair repeats, now and then with case weights, starting
# weights or validation data.
surrogate_train <- function() {
  n <- sample.int(10, 1)
  V <- sample.int(6, 1)
  per <- sample.int(V, n, TRUE)
  mX <- do.call(rbind, lapply(seq_len(n), function(i) cbind(i - 1, sample.int(V, per[i]) - 1,
                                                          round(runif(per[i], -2, 2), 2))))
  s <- list(iIter = sample(1:6, 1), dStdev = runif(1, 0, 1), vK = random_factors(), bIntercept = runif(1) < 0.7,
            vLambda = runif(3, 0, 1), mX = mX[sample.int(nrow(mX)), , drop = FALSE], vY = as.numeric(runif(n) < 0.5),
            sLoss = "logistic", sMajoriser = "sweep")
  if (runif(1) < 0.4) s$vCaseWeights <- pick(list(runif(n, 0, 3), sample(0:3, n, TRUE) + c(1, rep(0, n - 1))))
  if (runif(1) < 0.3) s$vStartWeights <- runif(1 + V * sum(c(s$vK, integer(10))), -1, 1)
  if (runif(1) < 0.3) {
    s$mValidX <- random_triplets(sample(1:12, 1), sample.int(5, 1), V)
    s$vValidY <- as.numeric(runif(column_count(s$mValidX[, 1])) < 0.5)
  }
  s
}

valid_predict <- function() {
  if (runif(1) < 0.3) {
    # A monitored record predicts too: its extra elements are not read.
    fit <- valid_train()
    fit$fCallback <- NULL
    # (optional settings are now and then drawn bad: such a fit gives no record)
    record <- tryCatch(native_train(fit), error = function(e) NULL)
    if (!is.null(record)) {
      s <- c(list(mX = random_triplets(sample(0:12, 1), 6, record$variables), truncate = runif(1) < 0.5), record)
      return(s)
    }
  }
  K <- random_factors()
  V <- sample(0:6, 1)
  weights <- runif(1 + V * sum(K) + sample(0:2, 1), -2, 2)
  s <- list(mX = random_triplets(if (V == 0) 0 else sample(0:12, 1), 6, V), factors = K, weights = weights,
            truncate = runif(1) < 0.5, min.target = runif(1, -3, 0), max.target = runif(1, 0, 3),
            variables = if (runif(1) < 0.5) as.integer(V) else V)
  if (runif(1) < 0.2) s$iCases <- max(0, column_count(s$mX[, 1]) + sample(-1:3, 1))
  s
}

# Data as columns (lColumns) covering variables 0 to V - 1, with the
# triplets they stand for: factor codes (some outside the levels or NA),
# numbers (0 and NA among them, now and then centred and scaled), a sparse
# matrix's parts (now and then with divisors).
random_columns <- function(n, V) {
  columns <- list()
  parts <- list(triplets())
  at <- 0
  while (at < V) {
    kind <- pick(c("codes", "values", "sparse"))
    width <- if (kind == "values") 1 else min(V - at, sample.int(3, 1))
    if (kind == "codes") {
      codes <- sample(c(0:(width + 1), NA), n, TRUE)
      column <- list(codes = as.integer(codes), variable = at, levels = width)
      k <- which(codes %in% seq_len(width))
      parts[[length(parts) + 1]] <- cbind(k - 1, at + codes[k] - 1, rep(1, length(k)))
    } else if (kind == "values") {
      x <- sample(c(0, NA, round(runif(4, -2, 2), 2)), n, TRUE)
      column <- list(values = x, variable = at)
      if (runif(1) < 0.5) {
        column$center <- round(runif(1, -1, 1), 2)
        column$scale <- pick(list(0.5, 1.5, -2, 3))
        x <- (x - column$center) / column$scale
      }
      k <- which(x != 0 & !is.na(x))
      parts[[length(parts) + 1]] <- cbind(k - 1, rep(at, length(k)), x[k])
    } else {
      divisors <- if (runif(1) < 0.5) sample(c(1, 2, 0.5, 4), width, TRUE)
      p <- 0L
      i <- integer(0)
      x <- numeric(0)
      for (c in seq_len(width)) {
        values <- sample(c(0, 0, NaN, round(runif(3, -2, 2), 2)), n, TRUE)
        k <- which(values != 0 | is.na(values))
        i <- c(i, k - 1L)
        x <- c(x, values[k])
        p <- c(p, length(i))
        d <- if (is.null(divisors)) 1 else divisors[c]
        shown <- values[k] / d
        kept <- which(shown != 0 & !is.na(shown))
        parts[[length(parts) + 1]] <- cbind(k[kept] - 1, rep(at + c - 1, length(kept)), shown[kept])
      }
      column <- list(p = as.integer(p), i = as.integer(i), x = x, rows = n, variable = at)
      if (!is.null(divisors)) column$divisors <- divisors
    }
    columns[[length(columns) + 1]] <- column
    at <- at + width
  }
  list(columns = columns, triplets = do.call(rbind, parts))
}

# A list with lColumns, and (in columns_twin) the same call on the triplets
# they stand for, with iCases: the two must give the same outcome.
columns_twin <- NULL
columns_train <- function() {
  n <- sample.int(8, 1)
  d <- random_columns(n, sample.int(6, 1))
  s <- list(iIter = sample(0:6, 1), dStdev = runif(1, 0, 1), vK = random_factors(), bIntercept = runif(1) < 0.5,
            vLambda = runif(3, 0, 1), mX = triplets(), vY = runif(n + sample(0:2, 1), -5, 5))
  if (runif(1) < 0.3) s$sLoss <- "logistic"
  if (identical(s$sLoss, "logistic")) s$vY <- as.numeric(runif(length(s$vY)) < 0.5)
  if (runif(1) < 0.5) s$iCases <- n
  s$lColumns <- d$columns
  twin <- s[setdiff(names(s), "lColumns")]
  twin$mX <- d$triplets
  twin$iCases <- n
  columns_twin <<- twin
  s
}
columns_predict <- function() {
  fit <- columns_train()
  record <- tryCatch(native_train(columns_twin), error = function(e) NULL)
  if (is.null(record)) record <- native_train(train_settings())
  n <- sample.int(8, 1)
  d <- random_columns(n, record$variables)
  s <- c(list(mX = triplets(), truncate = runif(1) < 0.5), record, list(lColumns = d$columns))
  if (runif(1) < 0.5) s$iCases <- n
  twin <- s[setdiff(names(s), "lColumns")]
  twin$mX <- d$triplets
  twin$iCases <- n
  columns_twin <<- twin
  s
}

# Spoils one part of one column of lColumns.
spoil_column <- function(s) {
  columns <- s$lColumns
  if (!is.list(columns) || !length(columns) || !is.list(columns[[1]])) return(list(s = s, kind = "column:none"))
  k <- sample.int(length(columns), 1)
  column <- columns[[k]]
  if (!is.list(column) || !length(column)) return(list(s = s, kind = "column:none"))
  part <- pick(names(column))
  v <- column[[part]]
  how <- pick(c("object", "limit", "length", "drop"))
  if (how == "object") {
    column[part] <- list(odd_object(pick(odd_kinds)))
  } else if (how == "limit" && length(v)) {
    v[sample.int(length(v), 1)] <- pick(c(counts_at_limits, numbers_at_limits))
    column[[part]] <- v
  } else if (how == "length") {
    column[[part]] <- pick(list(v[-1], c(v, v), v[0]))
  } else {
    column[[part]] <- NULL
  }
  columns[k] <- list(column)
  s$lColumns <- columns
  list(s = s, kind = paste0("column:", how))
}

# A valid model whose size is at or just over the 32-bit limit of weight
# positions (variables x factors) or of the cache (cases x factors).
sized_train <- function() {
  pair <- pick(list(c(65537, 65537), c(641, 6700417), c(46341, 46341), c(2, 1073741823), c(1, int_max - 1),
                    c(70000, 30678), c(1, 65537)))
  V <- pair[1]
  k <- pair[2]
  s <- valid_train()
  s$mX <- rbind(triplets(c(0, 0, 1)), c(0, V - 1, 0.5))
  s$vK <- as.integer(pick(list(k, c(0, k), c(0, 0, k))))
  if (V == 1) {
    n <- pick(list(65537, 2^20))
    s$mX <- rbind(s$mX, c(n - 1, 0, 1))
    s$vY <- runif(n)
  }
  s
}

sized_predict <- function() {
  s <- valid_predict()
  case <- pick(list(c(65536, 40000), c(int_max - 1, 1), c(0, 1)))
  V <- pick(list(int_max, 6700417, 65537, 2^31, 2^40, 2^62, 2^64, 1e300))
  k <- pick(list(0L, 1L, 641L, 65537L))
  s$mX <- triplets(c(case[1], 0, 1))
  s$factors <- pick(list(k, c(0L, k), c(0L, 0L, k), c(case[2], 0L)))
  s$variables <- V
  s
}

near_miss <- function(name) {
  pick(list(paste0(toupper(substr(name, 1, 1)), substring(name, 2)), paste0(name, " "), substr(name, 1, nchar(name) - 1),
            paste0(name, "s"), sub(".", "_", name, fixed = TRUE), toupper(name)))
}

# Spoils one part of a valid list; returns the list and the kind of spoiling.
spoil <- function(s, routine) {
  usable <- if (typeof(s) == "list" && !is.object(s)) names(s) else NULL
  usable <- usable[!is.na(usable) & nzchar(usable)]
  if (!length(usable)) return(list(s = s, kind = "none"))
  if ("lColumns" %in% usable && runif(1) < 0.5) return(spoil_column(s))
  name <- pick(usable)
  kind <- pick(c("odd_object", "odd_object", "odd_object", "entry", "entry", "missing", "duplicated",
                 "near_miss", "unnamed", "na_name", "not_a_list", "matrix_cell", "matrix_cell"))
  label <- kind
  if (kind == "odd_object") {
    what <- pick(odd_kinds)
    value <- odd_object(what)
    s[name] <- list(value)
    label <- paste0("object:", what)
  } else if (kind == "entry") {
    v <- s[[name]]
    if (length(v) == 0 || !is.atomic(v)) return(list(s = s, kind = "entry:none"))
    v[sample.int(length(v), 1)] <- pick(c(counts_at_limits, numbers_at_limits))
    s[[name]] <- pick(list(v, v[-1], c(v, v)))
    label <- "entry:limit"
  } else if (kind == "missing") {
    s <- s[names(s) != name]
  } else if (kind == "duplicated") {
    extra <- stats::setNames(list(odd_object(pick(odd_kinds))), name)
    s <- if (runif(1) < 0.5) c(extra, s) else c(s, extra)
  } else if (kind == "near_miss") {
    names(s)[which(names(s) == name)] <- near_miss(name)
  } else if (kind == "unnamed") {
    s <- if (runif(1) < 0.5) unname(s) else stats::setNames(s, rep("", length(s)))
  } else if (kind == "na_name") {
    names(s)[which(names(s) == name)] <- NA
  } else if (kind == "not_a_list") {
    form <- pick(c("pairlist", "environment", "named_vector", "data_frame", "closure", "symbol", "null",
                   "character", "s4", "expression"))
    s <- switch(form,
      pairlist = as.pairlist(s),
      environment = list2env(s),
      named_vector = unlist(lapply(s, function(x) if (is.atomic(x) && length(x)) x[[1]] else 0)),
      data_frame = structure(s, class = "data.frame", row.names = 1L),
      closure = function(iIter = 1) iIter,
      symbol = as.name("settings"),
      null = NULL,
      character = names(s),
      s4 = methods::new("FuzzObject", x = 1),
      expression = as.expression(s)
    )
    label <- paste0("argument:", form)
  } else if (kind == "matrix_cell") {
    m <- s$mX
    # A crafted matrix is left to the routines: R's own indexing trusts its dims.
    if (!is.matrix(m) || nrow(m) == 0 || ncol(m) == 0 || anyNA(dim(m)) || any(dim(m) < 0) ||
        length(m) != prod(dim(m))) return(list(s = s, kind = "matrix_cell:none"))
    column <- sample.int(min(3, ncol(m)), 1)
    value <- pick(numbers_at_limits)
    if (routine == "predict" && column == 2 && is.numeric(s$variables) && length(s$variables) == 1) {
      value <- pick(list(value, s$variables, s$variables - 0.5, s$variables + 0.5))
    }
    m[sample.int(nrow(m), 1), column] <- value
    s$mX <- m
    label <- paste0("matrix_cell:", c("case", "variable", "value")[column])
  }
  list(s = s, kind = label)
}

# ---- what the call would allocate -------------------------------------------

# Mirrors the drivers' reading and checks, only far enough to bound the memory
# and the work of a call; an answer of NULL means the call fails before it
# allocates anything that is not a copy of its input.
numeric_like <- function(x) typeof(x) %in% c("logical", "integer", "double", "complex", "raw")
plain <- function(x, type) {
  y <- if (isS4(x)) x@.Data else x
  attributes(y) <- NULL
  suppressWarnings(if (type == "integer") as.integer(y) else as.double(y))
}
as_settings <- function(arg) {
  if (typeof(arg) == "list") return(arg)
  tryCatch(suppressWarnings(as.list(arg)), error = function(e) NULL)
}
setting <- function(s, name) {
  i <- match(name, names(s))
  if (is.na(i)) stop("missing")
  s[[i]]
}
read_vector <- function(s, name, type) {
  x <- setting(s, name)
  if (!numeric_like(x)) stop("type")
  plain(x, type)
}
read_matrix <- function(s, name) {
  x <- setting(s, name)
  if (!numeric_like(x) || length(dim(x)) != 2) stop("matrix")
  if (anyNA(dim(x)) || any(dim(x) < 0) || length(x) != prod(dim(x))) stop("dims")
  m <- plain(x, "double")
  dim(m) <- dim(x)
  m
}
countable <- function(x) !is.na(x) & x > -1 & x < int_max
column_count <- function(x) if (length(x)) max(0, trunc(max(x))) + 1 else 1
# The largest number of cases and of variables (1 + the end of a column)
# that the columns of lColumns, or iCases, may give; zeros without them.
column_extent <- function(s) {
  columns <- if ("lColumns" %in% names(s)) setting(s, "lColumns")
  extent <- c(cases = 0, variables = 0)
  if ("iCases" %in% names(s)) {
    cases <- suppressWarnings(as.numeric(plain(setting(s, "iCases"), "double")))
    if (length(cases) == 1 && !is.na(cases)) extent[["cases"]] <- cases
  }
  if (!is.list(columns)) return(extent)
  for (column in columns) {
    if (!is.list(column) || is.null(names(column))) next
    number <- function(name) suppressWarnings(as.numeric(plain(column[[name]], "double"))[1])
    first <- number("variable")
    width <- if (!is.null(column$codes)) number("levels") else if (!is.null(column$p)) length(column$p) - 1 else 1
    cases <- if (!is.null(column$codes)) length(column$codes) else if (!is.null(column$values)) length(column$values)
             else number("rows")
    if (!is.na(first) && !is.na(width)) extent[["variables"]] <- max(extent[["variables"]], first + width)
    if (length(cases) == 1 && !is.na(cases)) extent[["cases"]] <- max(extent[["cases"]], cases)
  }
  extent
}

demand_train <- function(s) {
  s <- as_settings(s)
  if (is.null(s)) return(NULL)
  tryCatch({
    iIter <- read_vector(s, "iIter", "integer")
    K <- read_vector(s, "vK", "integer")
    lambda <- read_vector(s, "vLambda", "double")
    m <- read_matrix(s, "mX")
    y <- read_vector(s, "vY", "double")
    K <- c(K, integer(max(0, 10 - length(K))))
    if (anyNA(K) || any(K < 0) || ncol(m) < 3) return(NULL)
    if (!all(countable(m[, 1])) || !all(countable(m[, 2]))) return(NULL)
    extent <- column_extent(s)
    n <- max(column_count(m[, 1]), extent[["cases"]])
    V <- max(column_count(m[, 2]), extent[["variables"]])
    S <- sum(as.numeric(K))
    if (length(y) < n || V * S > int_max - 1) return(NULL)
    if (any(K[1:3] > 0 & length(lambda) < 1:3)) return(NULL)
    fitted <- sum(as.numeric(K[1:3]))
    cache <- sum(as.numeric(K[1:3]) * 1:3)
    # Validation data: their own index and predictions, and a copy of the
    # best weights under early stopping.
    valid <- if ("mValidX" %in% names(s)) read_matrix(s, "mValidX") else matrix(0, 0, 3)
    list(bytes = 8 * c(V + 1, 1 + V * S, n * cache, n, n, 5 * nrow(m), V + 1, 1 + V * S, 5 * nrow(valid)),
         work = c(1 + V * S, fitted * nrow(m) * 3, fitted * (nrow(m) * 2 + V) + n, fitted * nrow(valid) * 3))
  }, error = function(e) NULL)
}

demand_predict <- function(s) {
  s <- as_settings(s)
  if (is.null(s)) return(NULL)
  tryCatch({
    m <- read_matrix(s, "mX")
    K <- read_vector(s, "factors", "integer")
    w <- read_vector(s, "weights", "double")
    V <- read_vector(s, "variables", "double")
    if (length(V) != 1 || is.na(V) || V < 0 || is.infinite(V) || V != trunc(V) || V >= 2^60) return(NULL)
    if (ncol(m) < 3) return(NULL)
    if (!all(countable(m[, 1])) || !all(countable(m[, 2])) || any(trunc(m[, 2]) >= V)) return(NULL)
    n <- max(column_count(m[, 1]), column_extent(s)[["cases"]])
    negative <- anyNA(K) || any(K < 0)
    S <- sum(as.numeric(K))
    if (!negative && S > 0 && (V * S > int_max - 1 || length(w) < 1 + V * S)) return(NULL)
    if (!negative && S == 0 && length(w) < 1) return(NULL)
    K3 <- c(K, 0, 0, 0)[1:3]
    cache <- if (negative) 0 else sum(as.numeric(K3) * 1:3)
    list(bytes = 8 * c(V + 1, n * cache, n, 5 * nrow(m)),
         work = c(V, sum(as.numeric(K3)) * nrow(m) * 3, n * sum(as.numeric(K3))))
  }, error = function(e) NULL)
}

# TRUE when the call may be made: small, or (unbounded) so large that it must
# fail on its first large allocation.
affordable <- function(d) {
  if (is.null(d)) return(TRUE)
  if (any(!is.finite(d$work)) || any(d$work > max_pass_work)) {
    if (bounded) return(FALSE)
    big <- d$bytes > small_bytes
    return(any(big) && all(d$bytes[big] > impossible_bytes) && sum(d$bytes[!big]) < small_bytes)
  }
  if (all(d$bytes <= small_bytes) && sum(d$bytes) <= 4 * small_bytes) return(TRUE)
  if (bounded) return(FALSE)
  big <- d$bytes > small_bytes
  all(d$bytes[big] > impossible_bytes) && sum(d$bytes[!big]) < 4 * small_bytes
}

# ---- the calls -------------------------------------------------------------

# The outcome of one call: "value" with the result, or "error" / "interrupt"
# with the condition.
outcome <- function(routine, s, warn) {
  old <- options(warn = warn)
  on.exit(options(old))
  run <- function() {
    setTimeLimit(elapsed = time_per_call, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    if (routine == "train") native_train(s) else native_predict(s)
  }
  # Under warn = 2 a warning of R's coercion is an R error inside the call.
  quiet <- function(w) if (warn < 2) invokeRestart("muffleWarning")
  tryCatch(
    withCallingHandlers(list(kind = "value", value = run()), warning = quiet),
    error = function(e) list(kind = "error", condition = e),
    interrupt = function(e) list(kind = "interrupt", condition = e)
  )
}

# The six elements of every record, then trace when the fit was monitored (its
# scores named by the loss) and best.sweep under early stopping.
well_formed_trace <- function(x) {
  if (is.null(x$trace)) return(TRUE)
  t <- x$trace
  squared <- c("sweep", "train_rmse", "valid_rmse")
  logistic <- c("sweep", "train_logloss", "valid_logloss", "valid_auc")
  is.list(t) && (identical(names(t), squared) || identical(names(t), logistic)) && is.integer(t$sweep) &&
    identical(t$sweep, seq_along(t$sweep)) && all(vapply(t[-1], is.double, NA)) &&
    all(lengths(t[-1]) == length(t$sweep)) &&
    (is.null(x$best.sweep) || (is.integer(x$best.sweep) && length(x$best.sweep) == 1 &&
                                 x$best.sweep >= 0 && x$best.sweep <= length(t$sweep)))
}

without_threads_used <- function(x) {
  if (is.list(x)) x$threads.used <- NULL
  x
}

well_formed_model <- function(x, s) {
  # A call given iThreads also says, last, how many threads its set-up and
  # sweeps used: from 1 to the threads asked for.
  if (is.list(x) && "threads.used" %in% names(x)) {
    used <- x$threads.used
    if (!identical(names(x)[length(x)], "threads.used") || !is.numeric(used) ||
        !identical(names(used), c("setup", "sweeps")) || anyNA(used) || any(used < 1))
      return(FALSE)
    x <- without_threads_used(x)
  }
  plain <- c("weights", "factors", "variables", "traincases", "min.target", "max.target")
  settings <- as_settings(s)
  extras <- c(if (any(c("mValidX", "fCallback") %in% names(settings))) "trace",
              if ("iPatience" %in% names(settings)) "best.sweep",
              if ("vKeepSweeps" %in% names(settings)) c("kept.sweeps", "kept.weights"))
  # The sweeps kept: those asked for that the fit reached, each with weights
  # like the last.
  if ("vKeepSweeps" %in% names(settings) && is.list(x) &&
      !(is.integer(x$kept.sweeps) && all(x$kept.sweeps %in% settings$vKeepSweeps) &&
        is.list(x$kept.weights) && length(x$kept.weights) == length(x$kept.sweeps) &&
        all(vapply(x$kept.weights, function(w) is.double(w) && length(w) == length(x$weights), TRUE))))
    return(FALSE)
  is.list(x) && identical(class(x), "FMmodel") &&
    (identical(names(x), plain) || identical(names(x), c(plain, extras))) && well_formed_trace(x) &&
    is.double(x$weights) && is.integer(x$factors) && length(x$factors) >= 1 &&
    is.integer(x$variables) && length(x$variables) == 1 && x$variables >= 1 &&
    is.integer(x$traincases) && length(x$traincases) == 1 && x$traincases >= 1 &&
    is.double(x$min.target) && length(x$min.target) == 1 && is.double(x$max.target) && length(x$max.target) == 1 &&
    length(x$weights) == 1 + as.numeric(x$variables) * sum(as.numeric(x$factors)) &&
    all(x$factors >= 0) && (length(x$factors) == 1 || x$factors[length(x$factors)] != 0)
}

well_formed_predictions <- function(x, s) {
  if (!is.double(x) || !is.null(attributes(x)) || length(x) < 1) return(FALSE)
  m <- tryCatch(read_matrix(as_settings(s), "mX"), error = function(e) NULL)
  cases <- as_settings(s)[["iCases"]]
  if (is.null(cases) && "lColumns" %in% names(as_settings(s))) cases <- column_extent(as_settings(s))[["cases"]]
  is.null(m) || length(x) == if (is.null(cases)) column_count(m[, 1]) else cases
}

# A C++ failure reaches R with its type name, then "C++Error", "error", "condition".
well_formed_error <- function(e) {
  message <- conditionMessage(e)
  if (!is.character(message) || length(message) != 1 || !nzchar(message)) return(FALSE)
  !inherits(e, "C++Error") || identical(class(e)[-1], c("C++Error", "error", "condition"))
}

# The fixed valid calls and their reference results.
reference_train <- train_settings(iIter = 3L, vK = c(2L, 1L, 1L))
reference_seed <- 20231
set.seed(reference_seed)
reference_model <- native_train(reference_train)
reference_seed_after <- .Random.seed
reference_predict <- c(list(mX = triplets(c(0, 0, 1), c(2, 1, 0.5), c(4, 0, -1)), truncate = FALSE), reference_model)
reference_predictions <- native_predict(reference_predict)

# The fuzzer's own stream of random numbers is set aside meanwhile.
reference_holds <- function() {
  stream <- .Random.seed
  on.exit(assign(".Random.seed", stream, envir = globalenv()))
  set.seed(reference_seed)
  model <- native_train(reference_train)
  identical(model, reference_model) && identical(.Random.seed, reference_seed_after) &&
    identical(native_predict(reference_predict), reference_predictions)
}

# The penalised log-loss of a logistic record on its training settings: the
# weighted log-loss plus, per triplet, case weight x lambda x w^2 / 2 for
# each of its variable's weights of orders 1 to 3.
penalised_logloss <- function(record, s) {
  eta <- native_predict(c(list(mX = s$mX, truncate = FALSE), record))
  n <- record$traincases
  y <- s$vY[seq_len(n)]
  a <- if (is.null(s$vCaseWeights)) rep(1, n) else s$vCaseWeights
  z <- ifelse(y == 1, -eta, eta)
  loss <- sum(a * ifelse(z > 0, z + log(1 + exp(-z)), log(1 + exp(z))))
  K <- c(record$factors, integer(3))[1:3]
  V <- record$variables
  counted <- vapply(seq_len(V) - 1, function(j) sum(a[s$mX[s$mX[, 2] == j, 1] + 1]), 0)
  at <- 1
  for (d in 1:3) for (f in seq_len(K[d])) {
    w <- record$weights[at + seq_len(V)]
    loss <- loss + sum(s$vLambda[d] * w^2 / 2 * counted)
    at <- at + V
  }
  loss
}

# A logistic fit by the sweep-level surrogate, on triplets without a repeated
# (case, variable) pair, is a majorise-minimise step per sweep: fits of 0 to
# iIter sweeps from the same draws never raise the penalised log-loss (up to
# a relative 1e-12). Checked for unspoilt lists without early stopping or a
# callback (which end fits early or draw numbers).
monotone_if_surrogate <- function(s, seed) {
  if (!is.list(s) || is.object(s) || !identical(s$sLoss, "logistic") || !identical(s$sMajoriser, "sweep") ||
      !is.null(s$iPatience) || !is.null(s$fCallback) || s$iIter < 1 || nrow(s$mX) == 0 ||
      anyDuplicated(s$mX[, 1:2, drop = FALSE]))
    return(TRUE)
  monotone_checked <<- monotone_checked + 1L
  stream <- .Random.seed
  on.exit(assign(".Random.seed", stream, envir = globalenv()))
  scores <- vapply(0:s$iIter, function(k) {
    assign(".Random.seed", seed, envir = globalenv())
    penalised_logloss(native_train(utils::modifyList(s, list(iIter = k, mValidX = NULL, vValidY = NULL,
                                                             vValidCaseWeights = NULL))), s)
  }, 0)
  all(diff(scores) <= 1e-12 * abs(scores[-length(scores)]))
}

monotone_checked <- 0L
set.seed(seed)
kinds <- character(0)
outcomes <- character(0)
redrawn <- 0L
passed <- 0L
failed <- 0L
started <- Sys.time()
for (call in seq_len(count)) {
  repeat {
    routine <- pick(c("train", "predict"))
    base <- pick(c("valid", "valid", "valid", "valid", "sized", "columns", if (routine == "train") "surrogate"))
    s <- if (routine == "train") {
      switch(base, valid = valid_train(), sized = sized_train(), surrogate = surrogate_train(),
             columns = columns_train())
    } else {
      switch(base, valid = valid_predict(), sized = sized_predict(), columns = columns_predict())
    }
    spoilt <- list(s = s, kind = if (base == "valid") "valid" else base)
    spoilings <- sample(c(0, 1, 1, 1, 2, 3), 1)
    labels <- character(0)
    for (k in seq_len(spoilings)) {
      # A spoiling that R itself refuses (a double into a raw vector, say) is skipped.
      spoilt <- tryCatch(spoil(spoilt$s, routine), error = function(e) list(s = spoilt$s, kind = "none"))
      labels <- c(labels, spoilt$kind)
    }
    if (!length(labels)) labels <- spoilt$kind
    if (base == "sized") labels <- c("sized", labels)
    s <- spoilt$s
    d <- if (routine == "train") demand_train(s) else demand_predict(s)
    if (affordable(d)) break
    redrawn <- redrawn + 1L
  }
  warn <- if (runif(1) < 0.2) 2 else 0
  # Half the lists also ask for threads: the outcome must be that of one
  # thread, bit for bit (a value) or word for word (an error).
  threads <- if (is.list(s) && runif(1) < 0.5) pick(c(2L, 3L, 7L, 16L)) else NA
  seed_before <- .Random.seed
  out <- outcome(routine, if (is.na(threads)) s else c(s, list(iThreads = threads)), warn)
  if (!is.na(threads)) {
    seed_threaded <- .Random.seed
    assign(".Random.seed", seed_before, envir = globalenv())
    one <- outcome(routine, s, warn)
    same <- identical(one$kind, out$kind) && switch(out$kind,
      # (the record of a call given iThreads also says how many threads it used)
      value = identical(one$value, without_threads_used(out$value)),
      error = identical(conditionMessage(one$condition), conditionMessage(out$condition)),
      TRUE) && identical(.Random.seed, seed_threaded)
    if (!same) {
      failed <- failed + 1L
      cat(sprintf("FAILED call %d (%s on %d threads): differs from one thread\n", call, routine, threads))
    }
  }
  ok <- switch(out$kind,
    value = if (routine == "train") well_formed_model(out$value, s) else well_formed_predictions(out$value, s),
    error = well_formed_error(out$condition),
    interrupt = TRUE
  )
  # Prediction draws nothing, and every refusal of training comes before the draws.
  if (ok && routine == "predict") ok <- identical(.Random.seed, seed_before)
  # Starting weights replace the draws; only a callback may then draw.
  if (ok && routine == "train" && out$kind == "value" && is.list(s) && !is.object(s) &&
      "vStartWeights" %in% names(s) && !"fCallback" %in% names(s)) {
    ok <- identical(.Random.seed, seed_before)
  }
  if (ok && out$kind == "error" && inherits(out$condition, c("std::invalid_argument", "Rcpp::not_compatible",
                                                             "Rcpp::index_out_of_bounds", "Rcpp::not_a_matrix"))) {
    ok <- identical(.Random.seed, seed_before)
  }
  if (ok && routine == "train" && out$kind == "value" && identical(labels, "surrogate")) {
    ok <- monotone_if_surrogate(s, seed_before)
    if (!ok) cat(sprintf("FAILED call %d: a surrogate sweep raised the penalised log-loss\n", call))
  }
  # Unspoilt columns give what the triplets they stand for give.
  if (ok && identical(labels, "columns")) {
    after <- .Random.seed
    assign(".Random.seed", seed_before, envir = globalenv())
    twin <- outcome(routine, columns_twin, warn)
    ok <- identical(twin$kind, out$kind) && switch(out$kind,
      value = identical(twin$value, if (is.na(threads)) out$value else without_threads_used(out$value)),
      # (a message may say how the number of cases came about)
      error = identical(class(twin$condition), class(out$condition)),
      TRUE) && identical(.Random.seed, after)
    if (!ok) cat(sprintf("FAILED call %d (%s): columns differ from their triplets\n", call, routine))
  }
  if (ok && out$kind != "value") ok <- reference_holds()
  if (call %% 100 == 0) invisible(gc())
  label <- if (out$kind == "value") "value" else if (out$kind == "interrupt") "interrupt" else class(out$condition)[1]
  outcomes <- c(outcomes, paste(routine, label))
  kinds <- c(kinds, unique(labels))
  if (ok) {
    passed <- passed + 1L
  } else {
    failed <- failed + 1L
    message <- if (out$kind == "error") conditionMessage(out$condition) else out$kind
    cat(sprintf("FAILED call %d (%s; %s): %s\n", call, routine, paste(labels, collapse = ", "), message))
  }
}

# ---- the R layer ----------------------------------------------------------

# Fits through fm_train() of small data with validation data whose factor
# levels come in another order, validation rows with values that are not
# finite or too large, and extreme uniform case weights. Each must give a
# model or an error of the package's own (a message, no R-internal failure),
# the same trace whatever the order of the validation levels, and with
# uniform weights (and the data as given) a fit like the unweighted one.
r_layer_case <- function() {
  # The fits set their own seed; the fuzzer's stream goes on from a seed drawn from it.
  after <- sample.int(.Machine$integer.max, 1)
  on.exit(set.seed(after))
  n <- sample(8:30, 1)
  levels_ab <- c("no", "yes")
  frame <- data.frame(g = factor(sample(letters[1:4], n, TRUE)), u = round(runif(n, -3, 3), 2))
  frame$y <- factor(levels_ab[1 + (runif(n) < plogis(as.integer(frame$g) - 2.5 + frame$u))], levels_ab)
  valid <- frame[sample.int(n, sample(2:8, 1), TRUE), ]
  family <- pick(c("binomial", "gaussian"))
  if (family == "gaussian") {
    frame$y <- as.integer(frame$y) + frame$u
    valid$y <- as.integer(valid$y) + valid$u
  }
  reordered <- valid
  if (family == "binomial") reordered$y <- factor(as.character(valid$y), rev(levels_ab))
  if (runif(1) < 0.3) {
    row <- sample.int(nrow(valid), 1)
    reordered$u[row] <- valid$u[row] <- pick(list(Inf, -Inf, 1e308, -1e308, 1e300))
  }
  weights <- if (runif(1) < 0.5) rep(pick(extreme_weights), n)
  args <- list(y ~ g + u, data = frame, family = family, factors = c(1, sample(0:2, 1)), iter = sample(1:4, 1),
               scale = runif(1) < 0.5, patience = if (runif(1) < 0.3) 2)
  fit <- function(validation, w = weights) {
    set.seed(3)
    # weights given as values need the validation weights alongside
    if (!is.null(w)) validation <- list(data = validation, weights = rep(w[1], nrow(validation)))
    tryCatch(suppressWarnings(do.call(fm_train, c(args, list(validation = validation, weights = w)))),
             error = function(e) e)
  }
  plain <- fit(valid)
  if (inherits(plain, "error")) {
    # an error of the package names what is wrong; R's own messages do not
    internal <- grepl("missing value where|non-numeric argument|subscript out of bounds|number of items", conditionMessage(plain))
    return(if (internal) paste("R-internal error:", conditionMessage(plain)) else "")
  }
  other <- fit(reordered)
  if (!identical(plain$trace, other$trace)) return("the trace depends on the order of the validation levels")
  # (with `scale`, weights count as copies in the scaling statistics, so
  # uniform weights of 3 or 1e300 standardise a column otherwise than none)
  if (!is.null(weights) && !args$scale) {
    unweighted <- fit(valid, NULL)
    if (!inherits(unweighted, "error") && !isTRUE(all.equal(plain$weights, unweighted$weights, tolerance = 1e-6)))
      return(sprintf("uniform weights %g fit otherwise than no weights", weights[1]))
  }
  ""
}

r_count <- max(1L, count %/% 10L)
for (case in seq_len(r_count)) {
  problem <- r_layer_case()
  kinds <- c(kinds, "r_layer")
  outcomes <- c(outcomes, if (nzchar(problem)) "r_layer failed" else "r_layer ok")
  if (nzchar(problem)) {
    failed <- failed + 1L
    cat(sprintf("FAILED R-layer case %d: %s\n", case, problem))
  } else {
    passed <- passed + 1L
  }
}

cat("Kinds of input:\n")
print(sort(table(kinds), decreasing = TRUE))
cat("Outcomes:\n")
print(sort(table(outcomes), decreasing = TRUE))
cat(sprintf("seed %d, %d lists redrawn for size%s, %.1f s\n", seed, redrawn, if (bounded) " (bounded)" else "",
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
cat(sprintf("%d surrogate fits checked to never raise the penalised log-loss\n", monotone_checked))
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0) quit(status = 1)
