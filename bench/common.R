# Shared by the benchmarks: the bare upb driver, the bundled schema and the
# messages measured.
suppressPackageStartupMessages(library(vantel))

root <- if (file.exists("bench/common.R")) "." else ".."
driver <- file.path(root, "bench", "driver")
if (!file.exists(driver)) stop("build the driver first: sh bench/build-driver.sh")
desc <- system.file("extdata", "addressbook.desc", package = "vantel")
pool <- pb_pool(desc)

encode_text <- function(type, text) {
  input <- tempfile()
  output <- tempfile()
  writeLines(text, input)
  system2("protoc", c(paste0("--descriptor_set_in=", desc), paste0("--encode=", type)),
          stdin = input, stdout = output)
  readBin(output, "raw", file.size(output))
}

person_text <- function(i) {
  sprintf(paste0('name: "Person number %d" id: %d email: "person%d@example.org" ',
                 'phones { number: "+44 20 7946 %04d" type: HOME } ',
                 'phones { number: "+44 7700 9%05d" } ',
                 'last_updated { seconds: %d nanos: 500000 } ',
                 'tags { key: "team" value: "t%d" } tags { key: "site" value: "s%d" }'),
          i, i, i, i %% 10000, i, 1700000000 + i, i %% 7, i %% 3)
}

cases <- list(
  list(name = "address book, 20000 people (many sub-messages)", type = "tutorial.AddressBook",
       bytes = encode_text("tutorial.AddressBook",
                           paste0("people { ", person_text(seq_len(20000)), " }")),
       iterations = 10),
  list(name = "one person, flat, 300 kB of strings", type = "tutorial.Person",
       bytes = encode_text("tutorial.Person", paste0(
         'name: "', strrep("Ada Lovelace ", 10000), '" id: 1815 email: "',
         strrep("ada@example.org ", 10000), '"')),
       iterations = 2000),
  list(name = "one person, flat, small (per-call cost)", type = "tutorial.Person",
       bytes = encode_text("tutorial.Person", paste0(
         'name: "', strrep("Ada Lovelace ", 20), '" id: 1815 email: "',
         strrep("ada@example.org ", 10), '"')),
       iterations = 20000)
)

# Mean CPU nanoseconds of one bare upb operation (see bench/bare_upb.c) on the case.
time_bare <- function(case, operation) {
  file <- tempfile()
  writeBin(case$bytes, file)
  as.numeric(system2(driver, c(desc, case$type, file, operation, case$iterations),
                     stdout = TRUE, stderr = FALSE))
}

# Mean CPU nanoseconds of one call of f().
time_calls <- function(f, iterations) {
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  start <- cpu()
  for (k in seq_len(iterations)) f()
  (cpu() - start) / iterations * 1e9
}

# Rounds alternate the two sides so that both see the same machine load;
# medians over the rounds are reported.
report <- function(time_ours, operation, rounds = 5) {
  cat(sprintf("%-50s %10s %12s %12s %7s\n", "message", "bytes", "vantel ns", "upb ns", "ratio"))
  for (case in cases) {
    bare <- ours <- numeric(rounds)
    for (r in seq_len(rounds)) {
      bare[r] <- time_bare(case, operation)
      ours[r] <- time_ours(case)
    }
    cat(sprintf("%-50s %10d %12.0f %12.0f %7.2f\n", case$name, length(case$bytes),
                median(ours), median(bare), median(ours) / median(bare)))
  }
}
