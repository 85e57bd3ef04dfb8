library(testthat)
library(Veltrano)

test_check("Veltrano")
