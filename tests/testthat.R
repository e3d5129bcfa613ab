library(testthat)
library(vantel)

test_check("vantel")
