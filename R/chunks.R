# The one way rows are processed in pieces: prediction in bounded memory, and
# anything else that maps rows to results row by row.
#
# map_chunks(source, chunk_size, fun, threads) applies fun(piece, first,
# threads) to the rows of `source` in pieces of at most `chunk_size` rows, in
# row order, and returns the list of its values, one per piece, in that order.
# - `source`: a data frame, a base matrix, a Matrix matrix or a slam
#   simple_triplet_matrix; or a function of no arguments that returns the
#   next such object on each call and NULL at the end (each object it returns
#   is cut further when longer than chunk_size; one of 0 rows is passed on;
#   an object of another kind is passed on whole, for fun to refuse).
# - `chunk_size`: rows per piece, or a function of an object giving its
#   chunk size (so that a default can follow the object's width).
# - `fun(piece, first, threads)`: `first` is the number of the piece's first
#   row among all rows (from 1), `threads` the threads it may use. It must
#   depend on nothing but its arguments and the objects its own environment
#   holds: on a future plan it runs in another R process, with that
#   environment sent along, so make it with a small factory function, not
#   inside a frame that holds the data.
# When the user has set a future plan other than sequential (and future is
# installed), the pieces are evaluated on its workers, at most as many at a
# time as it has workers, each with threads %/% workers threads (at least
# 1); the values are collected in row order. Errors and warnings of fun
# reach the caller as they would on one process.
map_chunks <- function(source, chunk_size, fun, threads = 1L) {
  workers <- future_workers()
  runner <- if (workers > 1) future_runner(fun, workers, max(1L, as.integer(threads) %/% workers))
            else local_runner(fun, threads)
  first <- 1
  next_object <- if (is.function(source)) source else local({
    given <- source
    function() {
      object <- given
      given <<- NULL
      object
    }
  })
  repeat {
    object <- next_object()
    if (is.null(object)) break
    rows <- chunk_rows(object)
    size <- if (is.function(chunk_size)) chunk_size(object) else chunk_size
    if (is.na(rows) || rows <= size) {
      runner$add(object, first)
    } else {
      for (from in seq(1, rows, by = size)) {
        runner$add(slice_rows(object, seq.int(from, min(rows, from + size - 1))), first + from - 1)
      }
    }
    first <- first + if (is.na(rows)) 0 else rows
    object <- NULL
  }
  runner$finish()
}

# The rows of a data frame or matrix of any supported kind; NA for anything
# else, which goes to fun() whole, for it to refuse.
chunk_rows <- function(x) {
  if (is.data.frame(x) || is.matrix(x) || methods::is(x, "Matrix") || inherits(x, "simple_triplet_matrix"))
    return(nrow(x))
  NA_integer_
}

slice_rows <- function(x, rows) x[rows, , drop = FALSE]

# The workers of the user's future plan; 1 without future or with the
# sequential plan.
future_workers <- function() {
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  if (inherits(future::plan(), "sequential")) return(1L)
  max(1L, as.integer(future::nbrOfWorkers()))
}

local_runner <- function(fun, threads) {
  values <- list()
  list(add = function(piece, first) values[[length(values) + 1]] <<- fun(piece, first, threads),
       finish = function() values)
}

# Pieces go out as futures, at most `workers` unresolved at a time; the
# oldest is collected before the next goes out, so values stay in order.
future_runner <- function(fun, workers, threads) {
  pending <- list()
  values <- list()
  collect <- function() {
    values[[length(values) + 1]] <<- future::value(pending[[1]])
    pending[[1]] <<- NULL
  }
  list(add = function(piece, first) {
    if (length(pending) >= workers) collect()
    pending[[length(pending) + 1]] <<- future::future(fun(piece, first, threads),
                                                      globals = list(fun = fun, piece = piece, first = first,
                                                                     threads = threads),
                                                      packages = "Veltrano", seed = NULL)
  }, finish = function() {
    while (length(pending)) collect()
    values
  })
}
