# Sourced by the fuzz targets' embedded R (tests/fuzz/harness.cpp). Makes the
# namespace "vantel" out of this tree's R code, with the registered routines
# bound to the fuzzer's own instrumented copies (.fz_routines, external
# pointers tagged as native symbols, which .Call accepts), so the package's
# R functions (option builders, pb_pool(), pb_load()) run unchanged and
# reach the code under test rather than an installed package.
local({
  ns <- new.env(parent = .BaseNamespaceEnv)
  assign(".packageName", "vantel", envir = ns)
  for (name in names(.fz_routines)) assign(name, .fz_routines[[name]], envir = ns)
  files <- sort(list.files(file.path(.fz_root, "R"), pattern = "[.][Rr]$", full.names = TRUE))
  for (file in files) sys.source(file, envir = ns, keep.source = FALSE)
  .Internal(registerNamespace("vantel", ns))
})
