# The only calls of the native routines. Each builds its settings list by
# name, with the types the routines read.

call_train <- function(triplets, y, factors, lambda, iter, init_sd, intercept) {
  settings <- list(iIter = as.integer(iter), dStdev = as.double(init_sd),
                   vK = as.integer(factors), bIntercept = intercept,
                   vLambda = as.double(lambda), mX = triplets, vY = as.double(y))
  .Call(Veltrano_trainFM, settings)
}

call_predict <- function(model, triplets, truncate) {
  settings <- list(mX = triplets, factors = model$factors, weights = model$weights,
                   truncate = truncate, min.target = model$min.target,
                   max.target = model$max.target, variables = model$variables)
  .Call(Veltrano_predictFM, settings)
}
