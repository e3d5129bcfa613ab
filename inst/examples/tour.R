# A short tour of vantel on the bundled address-book schema: load the
# descriptor set, list its types and fields, decode a message and encode it
# back.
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
