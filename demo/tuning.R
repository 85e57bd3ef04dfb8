# How the defaults of fm_train() were chosen: on the split of the MovieLens
# demo, each setting of the order-2 model is varied in turn around the
# defaults (and lambda[3] for an order-3 model), and the test RMSE is shown.
library(Veltrano)

split <- movielens_split()  # the 80/20 split of the demos (seed 2024)
train <- split$train
test <- split$test
form <- rating ~ userId + movieId + genres + year

defaults <- list(factors = c(1, 32), lambda = c(0.1, 0.15, 0.05), iter = 20, init_sd = 0.1)
trial <- function(setting, value, changes) {
  args <- utils::modifyList(defaults, changes)
  set.seed(1)
  time <- system.time(fit <- do.call(fm_train, c(list(form, data = train, ids = TRUE), args)))
  data.frame(setting = setting, value = value,
             test_rmse = round(sqrt(mean((predict(fit, test) - test$rating)^2)), 4),
             fit_s = round(time[["elapsed"]], 2))
}
with_entry <- function(x, i, v) replace(x, i, v)
rows <- c(
  lapply(c(0.05, 0.1, 0.2, 0.3), function(v) trial("lambda[1]", v, list(lambda = with_entry(defaults$lambda, 1, v)))),
  lapply(c(0.1, 0.15, 0.2, 0.3), function(v) trial("lambda[2]", v, list(lambda = with_entry(defaults$lambda, 2, v)))),
  lapply(c(8, 16, 32, 48), function(v) trial("factors[2]", v, list(factors = c(1, v)))),
  lapply(c(10, 20, 40), function(v) trial("iter", v, list(iter = v))),
  lapply(c(0.05, 0.1, 0.2), function(v) trial("init_sd", v, list(init_sd = v))),
  lapply(c(0.02, 0.03, 0.05, 0.1), function(v) trial("lambda[3], factors c(1, 32, 8)", v,
                                                       list(factors = c(1, 32, 8), lambda = with_entry(defaults$lambda, 3, v))))
)
print(do.call(rbind, rows), row.names = FALSE)
