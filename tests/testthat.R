library(testthat)
library(kavri)

test_check("kavri")
