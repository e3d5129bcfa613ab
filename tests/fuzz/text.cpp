// Fuzz target "text": vtl_from_text and vtl_to_text, with the options that
// pb_from_text() and pb_to_text() build. tools/fuzz.sh mutates the inputs
// with a dictionary of text format tokens (text.dict).
//
// - text: the input as text format (up to a first NUL, which an R string
//   cannot hold) into vtl_from_text. Bytes it accepts must print as text,
//   and that text must be a fixed point: read and printed again, it comes
//   back the same.
// - bytes: the input as message bytes into vtl_to_text (unknown fields
//   left out: the parser does not read them). Text it prints must read
//   back, and print again as the same text: what the bytes held beyond the
//   text (field order, duplicates, an Any's payload as written) may differ,
//   the text may not.
//
// Input: [flags][type][text or message bytes...]
//   flags: bit 0 bytes (else text), 1 one line, 2 check_required, 6-7
//   max_depth of the first call (100, 1, 3 or 65535); the calls after it
//   take 65535.
#include "harness.h"

static const char* const type_names[] = {
    "vtf.Root", "vtf2.Legacy", "vt.Maps", "vte.MoreKeys", "vt.Wkt", "vtw.Wide",
    "google.protobuf.Any", "google.protobuf.Struct", "google.protobuf.Value",
    "google.protobuf.Timestamp", "google.protobuf.FieldMask", "vtf2.Clash", "vtf.Group",
    "vt.Scalars", "vt2.Legacy", "vt.Nested"};
static const int ntypes = sizeof type_names / sizeof type_names[0];
static SEXP types;  // preserved

static const int depths[4] = {100, 1, 3, 65535};
static const int kDeep = 65535;

static const char* const from_text_errors[] = {"text_format", "arena_limit", "max_depth",
                                               "missing_required", NULL};
static const char* const to_text_errors[] = {"arena_limit", "max_depth", "malformed",
                                             "invalid_utf8", NULL};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  types = fz_strings(type_names, ntypes);
  return 0;
}

static SEXP from_text(SEXP type, SEXP text, SEXP options) {
  SEXP result = fz_conversion("vtl_from_text", vtl_from_text, type, text, options);
  const char* error = fz_error(result);
  if (error != NULL && strcmp(error, "text_format") == 0 &&
      (fz_get(result, "line") == R_NilValue || fz_get(result, "detail") == R_NilValue)) {
    fz_finding("a failed read of text names no place or reason");
  }
  return result;
}

static SEXP to_text(SEXP type, SEXP bytes, SEXP options) {
  return fz_conversion("vtl_to_text", vtl_to_text, type, bytes, options);
}

static const char* text_of(SEXP result) { return CHAR(STRING_ELT(fz_get(result, "value"), 0)); }

static const char* detail_of(SEXP result) {
  SEXP detail = fz_get(result, "detail");
  return detail == R_NilValue ? "" : CHAR(STRING_ELT(detail, 0));
}

// Printed text read back and printed again must be the same text.
static void fixed_point(SEXP type, SEXP printed, bool single_line, const char* origin) {
  SEXP read = from_text(type, fz_get(printed, "value"), fz_from_text_options(false, kDeep));
  const char* error = fz_error(read);
  if (error != NULL) {
    fz_finding("printed text does not read back: %s (%s)\n%s\ntext: %s", error, detail_of(read),
               origin, text_of(printed));
  }
  SEXP again = to_text(type, fz_get(read, "value"), fz_to_text_options(single_line, false, kDeep));
  error = fz_error(again);
  if (error != NULL) {
    fz_finding("text read back does not print: %s\n%s\ntext: %s", error, origin,
               text_of(printed));
  }
  if (strcmp(text_of(printed), text_of(again)) != 0) {
    fz_finding("text read and printed again changed\n%s\nfirst: %s\nagain: %s", origin,
               text_of(printed), text_of(again));
  }
}

static void text_input(SEXP type, uint8_t flags, const uint8_t* data, size_t size) {
  size_t len = strnlen((const char*)data, size);
  SEXP text = fz_keep(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(text, 0, Rf_mkCharLenCE((const char*)data, (int)len, CE_UTF8));
  bool single_line = flags & 2;
  SEXP read = from_text(type, text, fz_from_text_options(flags & 4, depths[flags >> 6]));
  const char* error = fz_error(read);
  if (error != NULL) {
    if (!fz_is_one_of(error, from_text_errors)) fz_finding("reading text gave the error %s", error);
    return;
  }
  SEXP bytes = fz_get(read, "value");
  SEXP printed = to_text(type, bytes, fz_to_text_options(single_line, false, kDeep));
  error = fz_error(printed);
  if (error != NULL) {
    fz_finding("bytes read from text do not print: %s\nbytes: %s", error, fz_hex(bytes).c_str());
  }
  std::string origin = "from text: " + std::string((const char*)data, len);
  fixed_point(type, printed, single_line, origin.c_str());
}

static void bytes_input(SEXP type, uint8_t flags, const uint8_t* data, size_t size) {
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(bytes), data, size);
  bool single_line = flags & 2;
  SEXP printed = to_text(type, bytes, fz_to_text_options(single_line, false, depths[flags >> 6]));
  const char* error = fz_error(printed);
  if (error != NULL) {
    if (!fz_is_one_of(error, to_text_errors)) fz_finding("printing bytes gave the error %s", error);
    return;
  }
  // With unknown fields printed, the text may hold what cannot be read
  // back; it must still be made without a fault.
  to_text(type, bytes, fz_to_text_options(single_line, true, depths[flags >> 6]));
  std::string origin = "from bytes: " + fz_hex(bytes);
  fixed_point(type, printed, single_line, origin.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t flags = data[0];
  SEXP type = VECTOR_ELT(types, data[1] % ntypes);
  if (flags & 1) {
    bytes_input(type, flags, data + 2, size - 2);
  } else {
    text_input(type, flags, data + 2, size - 2);
  }
  fz_finish();
  return 0;
}
