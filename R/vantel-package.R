#' vantel: fast and safe Protocol Buffers for R
#'
#' Load schemas with [pb_pool()] and [pb_load()] (or [pb_load_proto()]),
#' then decode messages with [pb_decode()] and encode R values with
#' [pb_encode()]; [pb_to_json()] and [pb_from_json()] convert messages to
#' Protocol Buffers JSON and back. Untrusted input is decoded under a memory ceiling, a depth
#' limit and UTF-8 checks; failures of the data are R conditions of class
#' `vantel_<error>` that say what went wrong and where.
#'
#' @keywords internal
#' @useDynLib vantel, .registration = TRUE
"_PACKAGE"
