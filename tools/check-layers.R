# Checks that the native library's files call down only: from the objects
# of an installed build in src/ (R CMD INSTALL . leaves them there), a file
# calls another when it uses a symbol the other defines; no file may reach
# itself again through such calls. Prints the calls file by file and exits
# non-zero on a cycle.
#
#   Rscript tools/check-layers.R [src]
args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args)) args[[1]] else "src"
objects <- Sys.glob(file.path(src, "*.o"))
if (!length(objects)) stop("no objects in ", src, ": install the package from this tree first")
files <- sub("\\.o$", "", basename(objects))

symbols <- function(object, flags) {
  out <- system2("nm", c(flags, shQuote(object)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  fields <- Filter(function(x) length(x) >= 2, fields)
  list(kind = vapply(fields, function(x) x[[length(x) - 1]], ""),
       name = vapply(fields, function(x) x[[length(x)]], ""))
}

owner <- character()
for (k in seq_along(objects)) {
  defined <- symbols(objects[[k]], c("--defined-only", "-g"))
  names <- defined$name[defined$kind %in% c("T", "D", "B", "R", "W", "V")]
  owner[names] <- files[[k]]
}
calls <- lapply(seq_along(objects), function(k) {
  used <- symbols(objects[[k]], "-u")$name
  targets <- unique(owner[used[used %in% names(owner)]])
  setdiff(targets, files[[k]])
})
names(calls) <- files

reach <- function(from) {
  seen <- character()
  todo <- calls[[from]]
  while (length(todo)) {
    next_file <- todo[[1]]
    todo <- todo[-1]
    if (next_file %in% seen) next
    seen <- c(seen, next_file)
    todo <- c(todo, calls[[next_file]])
  }
  seen
}

cycles <- character()
for (file in files) {
  cat(sprintf("%-10s -> %s\n", file, paste(sort(calls[[file]]), collapse = " ")))
  for (callee in calls[[file]]) {
    if (file %in% reach(callee)) cycles <- c(cycles, sprintf("%s -> %s", file, callee))
  }
}
if (length(cycles)) {
  cat("calls that come back round:\n", paste0("  ", cycles, "\n"), sep = "")
  quit(status = 1)
}
cat("layers: no file calls a file that calls it back\n")
