test_that("exactly the two routines are registered, with one argument each", {
  routines <- getDLLRegisteredRoutines("Veltrano")
  expect_equal(names(routines$.Call), c("Veltrano_predictFM", "Veltrano_trainFM"))
  expect_equal(vapply(routines$.Call, `[[`, 0L, "numParameters"), c(Veltrano_predictFM = 1L, Veltrano_trainFM = 1L))
  for (type in c(".C", ".Fortran", ".External")) expect_length(routines[[type]], 0)
  expect_false(getLoadedDLLs()[["Veltrano"]][["dynamicLookup"]])
})

test_that("R refuses a call with other than one argument before the routine runs", {
  for (routine in list(Veltrano:::Veltrano_trainFM, Veltrano:::Veltrano_predictFM)) {
    expect_error(.Call(routine), "expecting 1")
    expect_error(.Call(routine, list(), list()), "expecting 1")
  }
})
