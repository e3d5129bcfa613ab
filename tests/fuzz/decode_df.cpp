// Fuzz target "decode_df": bytes into vtl_decode_df in its three modes,
// with the options that pb_decode_df() and the stream readers build.
//
// - stream (mode 2): the bytes as a length-delimited stream, decoded whole
//   (by vtl_decode_df and by vtl_read_delimited, which must agree, and on
//   worker threads in batches of a row or a few, as larger streams are
//   read) and then
//   split at a point the input chooses and read on as the stream
//   reader does (the first part, then the rest in calls of chunk_rows
//   rows); the parts, bound by the package's bind_frames(), must give the
//   data frame, the byte count and the counters of the whole, and a
//   failure must be the same failure at the same frame. vtl_stream_index
//   must find the frames that the decode found.
// - list (mode 0): the frames of the same bytes as a list of messages (a
//   last frame that is cut short is a message too). One row, chosen by the
//   input, must hold what vtl_decode gives for its message alone (the
//   fields that become plain columns, as values map the same way); a failure
//   at element i must be that message's own failure; and the list must give
//   the data frame of the same messages as a stream. Read with defaults
//   and nothing lost (no precision, no unknown enum numbers, bytes as raw),
//   the data frame written back by vtl_encode_df must read as itself.
// - field (mode 1): the bytes as one message whose repeated field holds the
//   rows: a field that is not a repeated message field is "bad_field", and
//   the rows must be as many as vtl_decode finds in the field.
//
// Memory caps are not compared across modes or parts: each call's ceiling
// comes from its own input, so "arena_limit" in one and not in another is
// the design, not a fault.
//
// Input: [decode options][depth and memory cap][mode and limits][type][split][bytes...]
#include <math.h>

#include "harness.h"

// Row types of the list and stream modes.
static const char* const type_names[] = {
    "vtf.Root", "vtf2.Legacy", "vt.Maps", "vt.Wkt", "vtw.Wide", "vtf.Group", "vtf.HasEmpty",
    "vtf2.Clash", "vtf2.Text", "vte.MoreKeys", "google.protobuf.Struct",
    "google.protobuf.Value", "google.protobuf.Any", "google.protobuf.Timestamp",
    "google.protobuf.Empty", "google.protobuf.Int64Value"};
static const int ntypes = sizeof type_names / sizeof type_names[0];

// The field mode: outer type and field; the last ones are not repeated
// message fields.
struct field_case {
  const char* type;
  const char* field;
  bool usable;
};
static const field_case field_cases[] = {
    {"vtf.Root", "children", true},   {"vtf.Root", "legacies", true},
    {"vtf.Group", "members", true},   {"vtf.HasEmpty", "many", true},
    {"vt.Wkt", "r_ts", true},         {"vtf.Root", "r_int32", false},
    {"vtf.Root", "m_int32", false},   {"vtf.Root", "child", false},
    {"vtf.Root", "no_such_field", false}};
static const int nfield_cases = sizeof field_cases / sizeof field_cases[0];

static const double chunk_choices[4] = {INFINITY, 1, 2, 5};
static const double max_rows_choices[4] = {INFINITY, INFINITY, 0, 2};
static const double max_size_choices[2] = {INFINITY, 16};

static SEXP types;        // the row type names as R strings, preserved
static SEXP field_types;  // the field mode's outer types and fields, preserved
static SEXP field_names;
static SEXP row_matches;  // fz_row_matches(), preserved
static SEXP empty_cuts;

// The failures a batch decode may report for bad input.
static const char* const data_errors[] = {"arena_limit", "malformed", "max_depth",
                                          "invalid_utf8", "nul_in_string", "string_too_long",
                                          "max_size", "max_rows", "message_too_large", NULL};

// Those found while rows are converted (upb checks the UTF-8 of proto3
// strings as it decodes, the rest only then).
static const char* const conversion_errors[] = {"invalid_utf8", "nul_in_string",
                                                "string_too_long", NULL};

static bool same(const char* a, const char* b) {
  return (a == NULL && b == NULL) || (a != NULL && b != NULL && strcmp(a, b) == 0);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  types = fz_strings(type_names, ntypes);
  field_types = Rf_allocVector(VECSXP, nfield_cases);
  R_PreserveObject(field_types);
  field_names = Rf_allocVector(VECSXP, nfield_cases);
  R_PreserveObject(field_names);
  for (int i = 0; i < nfield_cases; i++) {
    SET_VECTOR_ELT(field_types, i, Rf_mkString(field_cases[i].type));
    SET_VECTOR_ELT(field_names, i, Rf_mkString(field_cases[i].field));
  }
  // The name of the first plain column of row k that does not hold the
  // field's value in the message's own decode (NULL when all do). Columns
  // of lists and nested data frames, and raw bytes, have shapes of their own.
  row_matches = fz_eval(
      "function(df, k, value) {"
      "  for (name in names(value)) {"
      "    column <- df[[name]];"
      "    if (is.null(column)) return(name);"
      "    v <- value[[name]];"
      "    if (is.list(column) || is.raw(v)) next;"
      "    if (length(v) != 1 ||"
      "        !identical(as.vector(unclass(column))[k], as.vector(unclass(v)))) return(name)"
      "  };"
      "  NULL }");
  R_PreserveObject(row_matches);
  empty_cuts = Rf_allocVector(REALSXP, 0);
  R_PreserveObject(empty_cuts);
  return 0;
}

static SEXP decode_df(SEXP type, SEXP data, SEXP options) {
  return fz_keep(fz_routine("vtl_decode_df", vtl_decode_df, fz_pool_handle, type, data,
                            options));
}

static double real_of(SEXP record, const char* name) { return Rf_asReal(fz_get(record, name)); }

// Rows of a data frame, from its compact row names.
static double frame_rows(SEXP frame) {
  for (SEXP a = ATTRIB(frame); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) != R_RowNamesSymbol) continue;
    SEXP names = CAR(a);
    if (TYPEOF(names) == INTSXP && XLENGTH(names) == 2 && INTEGER(names)[0] == NA_INTEGER) {
      return fabs((double)INTEGER(names)[1]);
    }
    return (double)XLENGTH(names);
  }
  fz_finding("a data frame without row names");
}

// A record's shape: a failure carries no value and no counts; a success a
// data frame and no place.
static const char* check_record(SEXP result, const char* what) {
  const char* error = fz_error(result);
  if (error != NULL) {
    if (!fz_is_one_of(error, data_errors)) fz_finding("%s gave the error %s", what, error);
    if (fz_get(result, "value") != R_NilValue || real_of(result, "precision_loss") != 0 ||
        real_of(result, "unknown_enum") != 0) {
      fz_finding("a failed %s (%s) returned a value or counts", what, error);
    }
    return error;
  }
  if (!Rf_inherits(fz_get(result, "value"), "data.frame")) {
    fz_finding("%s returned no data frame", what);
  }
  if (fz_get(result, "field") != R_NilValue || real_of(result, "index") != 0) {
    fz_finding("a successful %s names a failing place", what);
  }
  return NULL;
}

static SEXP raw_slice(const uint8_t* data, size_t from, size_t to) {
  SEXP out = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)(to - from)));
  if (to > from) memcpy(RAW(out), data + from, to - from);
  return out;
}

// The frames of a stream as messages: each frame's payload; a frame that
// is cut short, or a prefix longer than ten bytes, leaves the rest as one
// last message.
static SEXP split_frames(const uint8_t* data, size_t size, bool* whole) {
  SEXP list = fz_keep(Rf_allocVector(VECSXP, (R_xlen_t)size + 1));
  R_xlen_t n = 0;
  size_t at = 0;
  *whole = true;
  while (at < size) {
    uint64_t length = 0;
    size_t p = at;
    bool complete = false;
    for (int shift = 0; shift < 70 && p < size; shift += 7) {
      uint8_t byte = data[p++];
      length |= (uint64_t)(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || length > size - p) {
      SET_VECTOR_ELT(list, n++, raw_slice(data, at, size));
      *whole = false;
      break;
    }
    SET_VECTOR_ELT(list, n++, raw_slice(data, p, p + (size_t)length));
    at = p + (size_t)length;
  }
  return fz_keep(Rf_xlengthgets(list, n));
}

// ---- stream mode -------------------------------------------------------------------

static SEXP single_options;  // set per input: vtl_decode's options for one message

static void stream_mode(SEXP type, SEXP options, double chunk_rows, double max_rows,
                        const uint8_t* data, size_t size, uint8_t split) {
  SEXP bytes = raw_slice(data, 0, size);
  SEXP whole_options = fz_keep(fz_set_option(options, "chunk_rows", Rf_ScalarReal(INFINITY)));
  SEXP whole = decode_df(type, bytes, whole_options);
  const char* whole_error = check_record(whole, "a stream decode");
  double whole_consumed = real_of(whole, "consumed");
  double whole_rows = whole_error ? 0 : frame_rows(fz_get(whole, "value"));
  double whole_frame = real_of(whole, "index");  // the failing frame, from 1
  if (whole_consumed < 0 || whole_consumed > (double)size) {
    fz_finding("a stream decode consumed %g of %zu bytes", whole_consumed, size);
  }
  // Batches of a row or a few, decoded on worker threads, give the same
  // record (each slot's arena meets the cap after its own batches).
  SEXP threaded_options = fz_keep(fz_set_option(whole_options, "batch_rows",
                                                Rf_ScalarInteger(1 + split % 3)));
  threaded_options = fz_keep(fz_set_option(threaded_options, "threads",
                                           Rf_ScalarInteger(2 + (split >> 7))));
  SEXP threaded = decode_df(type, bytes, threaded_options);
  const char* threaded_error = check_record(threaded, "a threaded stream decode");
  // A batch is decoded whole before its rows are converted: with smaller
  // batches, a value R cannot hold may be found before a later frame that
  // does not decode (both fail still).
  bool converting = whole_error != NULL && threaded_error != NULL &&
                    (fz_is_one_of(whole_error, conversion_errors) ||
                     fz_is_one_of(threaded_error, conversion_errors));
  if (!same(threaded_error, "arena_limit") && !same(whole_error, "arena_limit") && !converting &&
      !R_compute_identical(threaded, whole, 16)) {
    fz_finding("a stream decode on threads in batches of %d rows disagrees on %s",
               1 + split % 3, fz_hex(bytes).c_str());
  }
  // The one-call reader of raw vectors and files gives the same record.
  SEXP native_options = fz_keep(fz_set_option(whole_options, "offset", Rf_ScalarReal(0)));
  native_options =
      fz_keep(fz_set_option(native_options, "length", Rf_ScalarReal((double)size)));
  SEXP native = fz_keep(fz_routine("vtl_read_delimited", vtl_read_delimited, fz_pool_handle,
                                   type, bytes, native_options));
  if (!R_compute_identical(native, whole, 16)) {
    fz_finding("the one-call reader and the stream decode disagree on %s",
               fz_hex(bytes).c_str());
  }

  size_t first_end = split % (size + 1);
  if (whole_error == NULL) {
    // The index walks the same prefixes without decoding.
    SEXP cut = fz_keep(Rf_ScalarReal((double)first_end));
    SEXP index = fz_keep(fz_routine3("vtl_stream_index", vtl_stream_index, bytes,
                                     fz_keep(Rf_ScalarReal((double)size)), cut));
    int status = Rf_asInteger(fz_get(index, "status"));
    double frames = real_of(index, "frames"), at = real_of(index, "at");
    int expected = whole_consumed == (double)size ? 0 : 1;
    if (status != expected || frames != whole_rows || (expected == 1 && at != whole_consumed)) {
      fz_finding("the stream index (status %d, %g frames, at %g) disagrees with the decode "
                 "(%g rows, %g of %zu bytes)", status, frames, at, whole_rows,
                 whole_consumed, size);
    }
    double offset = REAL(fz_get(index, "offsets"))[0], rows = REAL(fz_get(index, "rows"))[0];
    if (offset < 0 || offset > (double)size || rows < 0 || rows > frames) {
      fz_finding("the stream index cut at %zu gives offset %g, %g rows", first_end, offset,
                 rows);
    }
  }

  // Read on from the split point as the stream reader does: the bytes up to
  // it first, then the rest, in calls of at most chunk_rows rows, each given
  // the bytes read so far and where the undecoded ones start.
  SEXP pieces = fz_keep(Rf_allocVector(VECSXP, (R_xlen_t)size + 1));
  R_xlen_t npieces = 0;
  size_t at = 0, reached = first_end;
  double rows = 0, precision_loss = 0, unknown_enum = 0;
  const char* error = NULL;
  double error_frame = 0;
  for (;;) {
    bool stalled = true;
    if (reached > at) {
      SEXP part_options = fz_keep(fz_set_option(options, "chunk_rows", Rf_ScalarReal(chunk_rows)));
      part_options = fz_keep(fz_set_option(part_options, "max_rows",
                                           Rf_ScalarReal(max_rows - rows)));
      part_options = fz_keep(fz_set_option(part_options, "start", Rf_ScalarReal((double)at)));
      SEXP part = decode_df(type, raw_slice(data, 0, reached), part_options);
      error = check_record(part, "a stream part's decode");
      if (error != NULL) {
        double index = real_of(part, "index");
        error_frame = index > 0 ? rows + index : 0;
        break;
      }
      double consumed = real_of(part, "consumed");
      if (consumed < 0 || consumed > (double)(reached - at)) {
        fz_finding("a stream part consumed %g of %zu bytes", consumed, reached - at);
      }
      SEXP value = fz_get(part, "value");
      double n = frame_rows(value);
      if (n > chunk_rows) fz_finding("a stream part gave %g rows, more than %g", n, chunk_rows);
      if (n > 0) {
        SET_VECTOR_ELT(pieces, npieces++, value);
        rows += n;
        precision_loss += real_of(part, "precision_loss");
        unknown_enum += real_of(part, "unknown_enum");
      } else if (consumed != 0) {
        fz_finding("a stream part consumed %g bytes for no row", consumed);
      }
      at += (size_t)consumed;
      stalled = n < chunk_rows;
    }
    if (stalled && reached >= size) break;
    if (stalled) reached = size;
  }

  if (whole_error != NULL || error != NULL) {
    // Each call's ceiling is its own input's: arena_limit may differ.
    if (same(whole_error, "arena_limit") || same(error, "arena_limit")) return;
    // A call decodes all its frames before it converts any row, so a value
    // that R cannot hold, found while converting, may come second to a
    // later frame that does not decode; both must still fail.
    bool converting = whole_error != NULL && error != NULL &&
                      (fz_is_one_of(whole_error, conversion_errors) ||
                       fz_is_one_of(error, conversion_errors));
    if (!converting &&
        (!same(whole_error, error) || (whole_frame > 0 && error_frame != whole_frame))) {
      fz_finding("a stream split at byte %zu fails with %s at frame %g, whole with %s at "
                 "frame %g", first_end, error ? error : "nothing", error_frame,
                 whole_error ? whole_error : "nothing", whole_frame);
    }
    return;
  }
  if ((double)at != whole_consumed || rows != whole_rows ||
      precision_loss != real_of(whole, "precision_loss") ||
      unknown_enum != real_of(whole, "unknown_enum")) {
    fz_finding("a stream split at byte %zu reads %g rows and %zu bytes, whole %g rows and "
               "%g bytes (or other counts)", first_end, rows, at, whole_rows, whole_consumed);
  }
  if (npieces == 0) return;
  SEXP bound = VECTOR_ELT(pieces, 0);
  if (npieces > 1) {
    SEXP list = fz_keep(Rf_xlengthgets(pieces, npieces));
    bound = fz_keep(fz_call_r("bind_frames", fz_keep(Rf_list1(list))));
  }
  SEXP value = fz_get(whole, "value");
  if (!R_compute_identical(bound, value, 16)) {
    std::string parts = fz_show(bound);
    fz_finding("a stream split at byte %zu (chunks of %g rows) gives another data frame\n"
               "stream: %s\nparts:\n%swhole:\n%s", first_end, chunk_rows,
               fz_hex(bytes).c_str(), parts.c_str(), fz_show(value));
  }
}

// ---- list mode ------------------------------------------------------------------------

static const char* text_or_empty(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 ? CHAR(STRING_ELT(x, 0)) : "";
}

// Writes a data frame back as messages and reads them again as the first
// read did: the same data frame, unless the writer gives a failure that a
// decoded frame may meet (deeper than the writer goes, or too large).
// Whether the input's frames hold bytes as base64 text.
static int frame_base64;

static void round_trip(SEXP type, SEXP options, SEXP frame) {
  SEXP flags = fz_encode_options(false, false, true, false);
  SEXP encode_options = fz_keep(Rf_allocVector(VECSXP, 8));
  for (int i = 0; i < 4; i++) SET_VECTOR_ELT(encode_options, i, VECTOR_ELT(flags, i));
  // Bytes read as base64 text are written back from it.
  SET_VECTOR_ELT(encode_options, 4, Rf_ScalarLogical(frame_base64));
  // A list of messages, the direct writer where it takes the frame, one thread.
  SET_VECTOR_ELT(encode_options, 5, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(encode_options, 6, Rf_ScalarInteger(1));
  SET_VECTOR_ELT(encode_options, 7, Rf_ScalarInteger(1));
  SEXP encoded = fz_keep(fz_routine("vtl_encode_df", vtl_encode_df, fz_pool_handle, type, frame,
                                    encode_options));
  if (Rf_inherits(encoded, "vantel_record")) {
    const char* error = fz_error(encoded);
    static const char* const allowed[] = {"max_depth", "message_too_large", NULL};
    if (error == NULL || !(fz_is_one_of(error, allowed) || fz_time_out_of_range(encoded))) {
      fz_finding("a decoded data frame does not encode: %s at `%s`: %s\n%s",
                 error ? error : "no error", text_or_empty(fz_get(encoded, "path")),
                 text_or_empty(fz_get(encoded, "detail")), fz_show(frame));
    }
    return;
  }
  SEXP again = decode_df(type, encoded, options);
  const char* error = check_record(again, "a decode of written rows");
  if (error != NULL) {
    if (strcmp(error, "arena_limit") == 0) return;
    fz_finding("rows written from a data frame fail to read with %s", error);
  }
  if (!R_compute_identical(frame, fz_get(again, "value"), 16)) {
    std::string first = fz_show(frame);
    fz_finding("a data frame written and read again differs\nfirst:\n%sagain:\n%s",
               first.c_str(), fz_show(fz_get(again, "value")));
  }
}

static void list_mode(SEXP type, SEXP options, const uint8_t* data, size_t size,
                      uint8_t pick, bool lossless) {
  bool whole_frames;
  SEXP messages = split_frames(data, size, &whole_frames);
  R_xlen_t n = XLENGTH(messages);
  SEXP result = decode_df(type, messages, options);
  const char* error = check_record(result, "a list decode");
  if (error != NULL) {
    double index = real_of(result, "index");
    if (index < 0 || index > (double)n) fz_finding("a list decode failed at element %g", index);
    if (index == 0 || strcmp(error, "arena_limit") == 0) return;
    // The element at fault fails on its own too: with the same upb failure,
    // or (bad text, found while the columns are built) with some failure.
    SEXP single = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type,
                                     VECTOR_ELT(messages, (R_xlen_t)index - 1),
                                     single_options));
    const char* own = fz_error(single);
    if (own == NULL || (strcmp(error, "invalid_utf8") != 0 && strcmp(own, error) != 0)) {
      fz_finding("a list decode fails with %s at element %g, which alone gives %s", error,
                 index, own ? own : "no failure");
    }
    return;
  }
  SEXP frame = fz_get(result, "value");
  if (frame_rows(frame) != (double)n) {
    fz_finding("a list of %td messages gave %g rows", (ptrdiff_t)n, frame_rows(frame));
  }
  if (lossless && real_of(result, "precision_loss") == 0 && real_of(result, "unknown_enum") == 0) {
    round_trip(type, options, frame);
  }
  // A well-known type alone decodes to its own R shape, not to fields.
  bool plain = strncmp(CHAR(STRING_ELT(type, 0)), "google.protobuf.", 16) != 0;
  if (n > 0 && plain) {
    R_xlen_t k = pick % n;
    SEXP single = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type,
                                     VECTOR_ELT(messages, k), single_options));
    const char* own = fz_error(single);
    if (own != NULL) {
      fz_finding("element %td decodes in a list but alone fails with %s", (ptrdiff_t)k + 1, own);
    }
    SEXP row = fz_keep(Rf_ScalarInteger((int)k + 1));
    SEXP call = fz_keep(Rf_lang4(row_matches, frame, row, fz_get(single, "value")));
    SEXP mismatch = fz_keep(fz_eval_call(call));
    if (mismatch != R_NilValue) {
      fz_finding("row %td of a list decode differs from its message's decode in `%s`\n"
                 "message: %s\nrow's decode:\n%s", (ptrdiff_t)k + 1,
                 CHAR(STRING_ELT(mismatch, 0)), fz_hex(VECTOR_ELT(messages, k)).c_str(),
                 fz_show(fz_get(single, "value")));
    }
  }
  if (!whole_frames) return;
  // The same messages as a stream, without the stream's own limits.
  SEXP stream_options = fz_keep(fz_set_option(options, "mode", Rf_ScalarInteger(2)));
  stream_options = fz_keep(fz_set_option(stream_options, "max_size", Rf_ScalarReal(INFINITY)));
  SEXP stream = decode_df(type, raw_slice(data, 0, size), stream_options);
  const char* stream_error = check_record(stream, "a stream decode");
  if (stream_error != NULL) {
    if (strcmp(stream_error, "arena_limit") == 0) return;
    fz_finding("messages that decode as a list fail as a stream with %s", stream_error);
  }
  if (!R_compute_identical(frame, fz_get(stream, "value"), 16) ||
      real_of(stream, "consumed") != (double)size) {
    std::string list_text = fz_show(frame);
    fz_finding("messages give one data frame as a list and another as a stream\nlist:\n%s"
               "stream:\n%s", list_text.c_str(), fz_show(fz_get(stream, "value")));
  }
}

// ---- field mode -------------------------------------------------------------------------

static void field_mode(SEXP options, const uint8_t* data, size_t size, uint8_t pick) {
  int c = pick % nfield_cases;
  SEXP type = VECTOR_ELT(field_types, c);
  SEXP field = VECTOR_ELT(field_names, c);
  SEXP field_options = fz_keep(fz_set_option(options, "field", field));
  SEXP bytes = raw_slice(data, 0, size);
  SEXP result = decode_df(type, bytes, field_options);
  if (!field_cases[c].usable) {
    // The field is looked up once the budget exists.
    const char* error = fz_error(result);
    if (error == NULL || (strcmp(error, "bad_field") != 0 && strcmp(error, "arena_limit") != 0 &&
                          strcmp(error, "max_depth") != 0)) {
      fz_finding("rows from field %s of %s gave %s, not bad_field", field_cases[c].field,
                 field_cases[c].type, error ? error : "no failure");
    }
    return;
  }
  const char* error = check_record(result, "a field decode");
  if (error != NULL) {
    // One message: the failure is in it (1), or before it (0).
    if (real_of(result, "index") != 0 && real_of(result, "index") != 1) {
      fz_finding("a field decode failing with %s gives index %g", error,
                 real_of(result, "index"));
    }
    return;
  }
  SEXP single = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, bytes,
                                   single_options));
  const char* own = fz_error(single);
  // Only the rows are converted: text elsewhere in the message is not.
  if (own != NULL && fz_is_one_of(own, conversion_errors)) return;
  if (own != NULL) fz_finding("rows come from a message that alone fails with %s", own);
  SEXP value = fz_get(single, "value");
  SEXP names = Rf_getAttrib(value, R_NamesSymbol);
  double count = 0;
  for (R_xlen_t i = 0; i < XLENGTH(value); i++) {
    if (strcmp(CHAR(STRING_ELT(names, i)), field_cases[c].field) == 0) {
      count = (double)XLENGTH(VECTOR_ELT(value, i));
    }
  }
  if (frame_rows(fz_get(result, "value")) != count) {
    fz_finding("field %s holds %g messages but gave %g rows", field_cases[c].field, count,
               frame_rows(fz_get(result, "value")));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t a = data[0], b = data[1], c = data[2], d = data[3], split = data[4];
  data += 5;
  size -= 5;
  int base64, max_depth, enums;
  SEXP options = fz_frame_options(a, b, &base64, &max_depth, &enums);
  frame_base64 = base64;
  // One message alone: the same mapping, no unknown fields, no memory cap.
  int ignored;
  single_options = fz_decode_options(a & ~0x20, b, true, &ignored, &ignored, &ignored);
  int mode = (c & 3) % 3;
  double chunk_rows = chunk_choices[(c >> 2) & 3];
  double max_rows = max_rows_choices[(c >> 4) & 3];
  options = fz_keep(fz_set_option(options, "mode", Rf_ScalarInteger(mode)));
  options = fz_keep(fz_set_option(options, "max_size",
                                  Rf_ScalarReal(max_size_choices[(c >> 6) & 1])));
  if (mode != 0) options = fz_keep(fz_set_option(options, "max_rows", Rf_ScalarReal(max_rows)));
  SEXP type = VECTOR_ELT(types, d % ntypes);
  if (mode == 0) {
    bool defaults = (a >> 4) & 1;
    list_mode(type, options, data, size, split, defaults);
  } else if (mode == 1) {
    field_mode(options, data, size, d);
  } else {
    stream_mode(type, options, chunk_rows, max_rows, data, size, split);
  }
  fz_finish();
  return 0;
}
