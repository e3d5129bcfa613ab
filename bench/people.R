# The nested messages of the stream benchmark: tutorial.Person of the
# bundled address book (inst/extdata/addressbook.proto), each with two
# repeated PhoneNumber sub-messages, a Timestamp and a map of two tags.
# bench/floor_people.c makes the same values in C; keep the two in step.

people_desc <- function() system.file("extdata", "addressbook.desc", package = "vantel")

# Person i. The second phone's type is MOBILE, proto3's zero, which is not
# written and reads as MOBILE by default; the time's half second is exact in
# a double.
people_message <- function(i) {
  list(name = sprintf("Person number %d", i), id = i,
       email = sprintf("person%d@example.org", i),
       phones = list(list(number = sprintf("+44 20 7946 %04d", i %% 10000), type = "HOME"),
                     list(number = sprintf("+44 7700 9%05d", i %% 100000), type = "MOBILE")),
       last_updated = .POSIXct(1700000000 + i + 0.5, tz = "UTC"),
       tags = c(team = paste0("t", i %% 7), site = paste0("s", i %% 3)))
}

# People 1 to n written to path as one length-delimited stream, in slices.
write_people_stream <- function(pool, n, path) {
  for (from in seq(1, n, by = 1e5)) {
    slice <- lapply(seq(from, min(n, from + 1e5 - 1)), people_message)
    pb_write_delimited(pool, "tutorial.Person", slice, path, append = from > 1)
  }
}
