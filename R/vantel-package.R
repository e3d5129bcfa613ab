#' vantel: fast and safe Protocol Buffers for R
#'
#' Load schemas with [pb_pool()] and [pb_load()] (or [pb_load_proto()]),
#' then decode messages with [pb_decode()] and encode R values with
#' [pb_encode()]; [pb_to_json()] and [pb_from_json()] convert messages to
#' Protocol Buffers JSON and back. Many messages of one type are a data frame:
#' [pb_decode_df()] and [pb_read_delimited()] read them, and
#' [pb_write_delimited()] writes them as a stream. Untrusted input is
#' decoded under a memory ceiling, a depth limit and UTF-8 checks; failures
#' of the data are R conditions of class `vantel_<error>` that say what went
#' wrong and where.
#'
#' @seealso `vignette("vantel", package = "vantel")` for a guide: schemas,
#'   messages, streams from other programs, JSON, large files, untrusted
#'   input, and a table of how each protobuf type becomes an R value.
#' @examples
#' pool <- pb_pool(system.file("extdata", "addressbook.desc", package = "vantel"))
#' people <- pb_read_delimited(pool, "tutorial.Person",
#'                             system.file("extdata", "people.bin", package = "vantel"))
#' people[, c("name", "id")]
#' @keywords internal
#' @importFrom bit64 as.integer64
#' @useDynLib vantel, .registration = TRUE
"_PACKAGE"
