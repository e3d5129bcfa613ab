# A short tour of vantel on the bundled address-book schema: load the
# descriptor set, list its types and fields, decode a message, encode it
# back, and write it as JSON and read that back.
library(vantel)

desc <- system.file("extdata", "addressbook.desc", package = "vantel")
pool <- pb_pool(desc)
print(pool)

cat("\nFields of tutorial.Person:\n")
print(pb_fields(pool, "tutorial.Person")[, c("name", "number", "type", "label", "type_name")])

bytes <- readBin(system.file("extdata", "person.bin", package = "vantel"), "raw", 1e6)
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
