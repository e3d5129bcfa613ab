# A short tour of vantel on the bundled address-book schema: load the
# descriptor set, list its types and fields, decode a message, encode it
# back, and write it as JSON and read that back.
library(vantel)

desc <- system.file("extdata", "addressbook.desc", package = "vantel")
pool <- pb_pool(desc)
print(pool)

cat("\nFields of tutorial.Person:\n")
print(pb_fields(pool, "tutorial.Person")[, c("name", "number", "type", "label", "type_name")])

path <- system.file("extdata", "person.bin", package = "vantel")
bytes <- readBin(path, "raw", file.size(path))   # or give pb_decode() the path
cat(sprintf("\nDecoding %d bytes of tutorial.Person:\n", length(bytes)))
person <- pb_decode(pool, "tutorial.Person", bytes)
str(person)

person$phones[[2]]$type <- "WORK"
again <- pb_encode(pool, "tutorial.Person", person)
cat(sprintf("\nEncoded back with a changed phone type: %d bytes; the change survives: %s\n",
            length(again),
            pb_decode(pool, "tutorial.Person", again, enums = "character")$phones[[2]]$type))

cat("\nThe same person as Protocol Buffers JSON:\n")
json <- pb_to_json(pool, "tutorial.Person", again)
cat(json, "\n")
cat(sprintf("Read back from JSON, the bytes are the same: %s\n",
            identical(pb_from_json(pool, "tutorial.Person", json), again)))
# Many messages: a length-delimited file of a few thousand people, read back
# into one data frame (the file mapped into memory, each column made once).
people <- lapply(seq_len(5000), function(i) {
  list(name = sprintf("Person %d", i), id = i, email = sprintf("person%d@example.org", i),
       phones = list(list(number = sprintf("555-%04d", i %% 10000),
                          type = c("MOBILE", "HOME", "WORK")[i %% 3 + 1])),
       last_updated = as.POSIXct(1.7e9 + i, origin = "1970-01-01", tz = "UTC"))
})
path <- tempfile(fileext = ".bin")
pb_write_delimited(pool, "tutorial.Person", people, path)
df <- pb_read_delimited(pool, "tutorial.Person", path)
cat(sprintf("\nRead %d people (%d bytes) back from a delimited file:\n", nrow(df), file.size(path)))
print(head(df[, c("name", "id", "email", "last_updated")]))
cat("Phones of the first person, a nested data frame:\n")
print(df$phones[[1]])

# And back: the data frame written as messages again, a message per row.
# Read with defaults = TRUE (zeros and empty text kept), the stream comes
# back byte for byte.
copy <- tempfile(fileext = ".bin")
full <- pb_read_delimited(pool, "tutorial.Person", path, defaults = TRUE)
pb_write_delimited(pool, "tutorial.Person", full, copy)
cat(sprintf("Written back from the data frame, the file is the same: %s\n",
            identical(readBin(copy, "raw", file.size(copy)), readBin(path, "raw", file.size(path)))))
unlink(c(path, copy))
