# The testee that tools/conformance.sh hands protobuf's conformance runner:
# it reads requests from stdin (each a 4-byte little-endian length and a
# serialised conformance.ConformanceRequest) and answers each on stdout in
# the same framing with a ConformanceResponse, doing every conversion with
# vantel's own functions.
#
#   Rscript tools/conformance-testee.R DESCRIPTOR_SET
suppressPackageStartupMessages(library(vantel))

desc <- commandArgs(trailingOnly = TRUE)[[1]]
pool <- pb_pool(desc)
input <- file("stdin", "rb")
output <- file("/dev/stdout", "wb", raw = TRUE)

# WireFormat and TestCategory numbers of conformance.proto.
PROTOBUF <- 1L
JSON <- 2L
TEXT_FORMAT <- 4L
JSON_IGNORE_UNKNOWN_PARSING_TEST <- 3L

read_request <- function() {
  size <- readBin(input, "integer", n = 1, size = 4, endian = "little")
  if (length(size) == 0) return(NULL)
  readBin(input, "raw", n = size)
}

write_response <- function(response) {
  bytes <- pb_encode(pool, "conformance.ConformanceResponse", response)
  writeBin(length(bytes), output, size = 4, endian = "little")
  writeBin(bytes, output)
  flush(output)
}

# Message bytes parsed and written again: through R values that keep every
# value exactly (64-bit integers as text, enums as numbers, unknown fields).
binary_again <- function(type, bytes) {
  value <- pb_decode(pool, type, bytes, int64 = "character", int32 = "double",
                     enums = "integer", unknown = TRUE)
  pb_encode(pool, type, value)
}

answer <- function(request) {
  type <- request$message_type
  # The runner first asks for the list of tests expected to fail: none.
  if (identical(type, "conformance.FailureSet")) return(list(protobuf_payload = raw()))
  if (!is.null(request$jspb_payload) || identical(request$requested_output_format, 3L)) {
    return(list(skipped = "JSPB is not supported"))
  }
  output_format <- request$requested_output_format
  parsed <- tryCatch({
    if (!is.null(request$protobuf_payload)) {
      bytes <- request$protobuf_payload
      # Text and JSON are written from the bytes themselves; binary output
      # goes through a full read.
      if (output_format == PROTOBUF) binary_again(type, bytes) else {
        pb_to_text(pool, type, bytes, unknown = FALSE)  # checks the bytes
        bytes
      }
    } else if (!is.null(request$json_payload)) {
      ignore <- identical(request$test_category, JSON_IGNORE_UNKNOWN_PARSING_TEST)
      pb_from_json(pool, type, request$json_payload, ignore_unknown = ignore)
    } else if (!is.null(request$text_payload)) {
      pb_from_text(pool, type, request$text_payload)
    } else {
      stop("the request has no payload")
    }
  }, vantel_error = function(e) e)
  if (inherits(parsed, "condition")) return(list(parse_error = conditionMessage(parsed)))

  tryCatch({
    if (output_format == PROTOBUF) {
      list(protobuf_payload = parsed)
    } else if (output_format == JSON) {
      list(json_payload = pb_to_json(pool, type, parsed))
    } else if (output_format == TEXT_FORMAT) {
      unknown <- isTRUE(request$print_unknown_fields)
      list(text_payload = pb_to_text(pool, type, parsed, unknown = unknown))
    } else {
      list(skipped = "unsupported output format")
    }
  }, vantel_error = function(e) list(serialize_error = conditionMessage(e)))
}

repeat {
  bytes <- read_request()
  if (is.null(bytes)) break
  request <- pb_decode(pool, "conformance.ConformanceRequest", bytes, enums = "integer")
  response <- tryCatch(answer(request),
                       error = function(e) list(runtime_error = conditionMessage(e)))
  write_response(response)
}
