// Fuzz target "json": vtl_from_json and vtl_to_json, with the options that
// pb_from_json() and pb_to_json() build. tools/fuzz.sh mutates the inputs
// with a dictionary of JSON tokens (json.dict).
//
// - text: the input as JSON text (up to a first NUL, which an R string
//   cannot hold) into vtl_from_json. Bytes it accepts must decode, be
//   written as JSON, and read back to the same bytes (serialisation is
//   deterministic), unless defaults are written: then unset fields come back
//   set to their defaults, and only the reading back must succeed. Writing
//   may refuse one thing that reading took: a FieldMask path that is not
//   made of field names (the parser takes any text).
// - bytes: the input as message bytes into vtl_to_json. JSON it writes must
//   read back (a "json" failure only where the text nests deeper than the
//   parser's limit of 64); the bytes read must be written as JSON that
//   reads back to them again (the text itself may differ: upb writes map
//   entries in its hash table's order), and decode to the same R value as
//   the input, where JSON can represent the message:
//   - unknown fields are not JSON: both sides are decoded without them;
//   - NaN's payload is not JSON: NA and NaN count as one value;
//   - with defaults written, unset fields come back set: not compared;
//   - an Any's payload comes back as the serialisation of its JSON, not as
//     the bytes it held (field order, duplicates, packing, unknown fields):
//     a message whose JSON holds "@type" is compared as JSON text only;
//   - NullValue has one JSON form, null, whatever number it holds: a
//     message whose JSON holds null is compared as JSON text only;
//   - what vtl_to_json refuses ("json": times out of range, NaN in a
//     Value, an Any of an unknown type; or the input's own decode failures)
//     has no JSON to read back.
//
// Input: [flags][type][JSON text or message bytes...]
//   flags: bit 0 bytes (else text), 1 defaults, 2 proto names, 3 enums as
//   numbers, 4 ignore_unknown, 5 check_required, 6-7 max_depth.
#include "harness.h"

static const char* const type_names[] = {
    "vtf.Root", "vtf2.Legacy", "vt.Maps", "vte.MoreKeys", "vt.Wkt", "vtw.Wide",
    "google.protobuf.Any", "google.protobuf.Struct", "google.protobuf.Value",
    "google.protobuf.ListValue", "google.protobuf.Timestamp", "google.protobuf.Duration",
    "google.protobuf.FieldMask", "google.protobuf.Empty", "google.protobuf.DoubleValue",
    "google.protobuf.FloatValue", "google.protobuf.Int64Value",
    "google.protobuf.UInt64Value", "google.protobuf.Int32Value",
    "google.protobuf.UInt32Value", "google.protobuf.BoolValue",
    "google.protobuf.StringValue", "google.protobuf.BytesValue", "vtf2.Clash", "vtf.Group",
    "vt.Scalars"};
static const int ntypes = sizeof type_names / sizeof type_names[0];
static SEXP types;          // preserved, as are the two below
static SEXP na_as_one;      // function(x): x with every NaN made NA
static SEXP decode_plain;   // vtl_decode's options for comparing values

static const int depths[4] = {100, 1, 3, 65535};

static const char* const from_json_errors[] = {"json", "arena_limit", "max_depth",
                                               "missing_required", NULL};
static const char* const to_json_errors[] = {"json", "arena_limit", "max_depth", "malformed",
                                             "invalid_utf8", NULL};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  types = fz_strings(type_names, ntypes);
  na_as_one = fz_eval("function(x) rapply(list(x), function(v) { v[is.na(v)] <- NA_real_; v },"
                      "  classes = 'numeric', how = 'replace')");
  R_PreserveObject(na_as_one);
  int ignored;
  // int64 as text and enums as numbers: nothing is lost on the way to R.
  decode_plain = fz_decode_options(1 | 1 << 2, 7, true, &ignored, &ignored, &ignored);
  return 0;
}

static SEXP from_json(SEXP type, SEXP text, SEXP options) {
  return fz_conversion("vtl_from_json", vtl_from_json, type, text, options);
}

static SEXP to_json(SEXP type, SEXP bytes, SEXP options) {
  return fz_conversion("vtl_to_json", vtl_to_json, type, bytes, options);
}

static const char* text_of(SEXP result) { return CHAR(STRING_ELT(fz_get(result, "value"), 0)); }

static const char* detail_of(SEXP result) {
  SEXP detail = fz_get(result, "detail");
  return detail == R_NilValue ? "" : CHAR(STRING_ELT(detail, 0));
}

// Deepest nesting of objects and arrays in JSON text, and whether it holds
// a null.
static int nesting(const char* text, bool* has_null) {
  int depth = 0, deepest = 0;
  bool quoted = false;
  *has_null = false;
  for (const char* p = text; *p; p++) {
    if (quoted) {
      if (*p == '\\' && p[1]) p++;
      else if (*p == '"') quoted = false;
    } else if (*p == '"') {
      quoted = true;
    } else if (*p == '{' || *p == '[') {
      if (++depth > deepest) deepest = depth;
    } else if (*p == '}' || *p == ']') {
      depth--;
    } else if (*p == 'n') {
      *has_null = true;
    }
  }
  return deepest;
}

static bool same_bytes(SEXP a, SEXP b) {
  return XLENGTH(a) == XLENGTH(b) && memcmp(RAW(a), RAW(b), (size_t)XLENGTH(a)) == 0;
}

static void text_input(SEXP type, uint8_t flags, const uint8_t* data, size_t size) {
  size_t len = strnlen((const char*)data, size);
  SEXP text = fz_keep(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(text, 0, Rf_mkCharLenCE((const char*)data, (int)len, CE_UTF8));
  bool defaults = flags & 2;
  SEXP read = from_json(type, text, fz_from_json_options(flags & 16, flags & 32));
  const char* error = fz_error(read);
  if (error != NULL) {
    if (!fz_is_one_of(error, from_json_errors)) {
      fz_finding("reading JSON gave the error %s", error);
    }
    return;
  }
  SEXP bytes = fz_get(read, "value");
  SEXP decoded = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, bytes,
                                    decode_plain));
  error = fz_error(decoded);
  // JSON can spell a NUL ("\u0000"), which R strings cannot hold.
  if (error != NULL && strcmp(error, "nul_in_string") != 0) {
    fz_finding("bytes read from JSON do not decode: %s\nbytes: %s", error,
               fz_hex(bytes).c_str());
  }
  SEXP written = to_json(type, bytes, fz_to_json_options(defaults, flags & 4, flags & 8, 65535));
  error = fz_error(written);
  // upb's parser takes FieldMask paths that its encoder refuses (upper
  // case after an underscore, characters that are not a field name's).
  if (error != NULL && strcmp(error, "json") == 0 &&
      (strncmp(detail_of(written), "Field mask element", 18) == 0 ||
       strncmp(detail_of(written), "Underscore must be", 18) == 0)) {
    return;
  }
  if (error != NULL) {
    fz_finding("bytes read from JSON cannot be written as JSON: %s (%s)\nbytes: %s", error,
               detail_of(written), fz_hex(bytes).c_str());
  }
  SEXP again = from_json(type, fz_get(written, "value"), fz_from_json_options(false, false));
  error = fz_error(again);
  if (error != NULL) {
    fz_finding("JSON written from JSON does not read back: %s (%s)\nJSON: %s", error,
               detail_of(again), text_of(written));
  }
  if (!defaults && !same_bytes(bytes, fz_get(again, "value"))) {
    fz_finding("JSON read, written and read again gives other bytes\nfirst: %s\nagain: %s\n"
               "JSON: %s", fz_hex(bytes).c_str(), fz_hex(fz_get(again, "value")).c_str(),
               text_of(written));
  }
}

static void bytes_input(SEXP type, uint8_t flags, const uint8_t* data, size_t size) {
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(bytes), data, size);
  bool defaults = flags & 2;
  int max_depth = depths[flags >> 6];
  SEXP options = fz_to_json_options(defaults, flags & 4, flags & 8, max_depth);
  SEXP written = to_json(type, bytes, options);
  const char* error = fz_error(written);
  if (error != NULL) {
    if (!fz_is_one_of(error, to_json_errors)) {
      fz_finding("writing JSON gave the error %s", error);
    }
    return;
  }
  const char* json = text_of(written);
  bool has_null;
  int depth = nesting(json, &has_null);
  SEXP read = from_json(type, fz_get(written, "value"), fz_from_json_options(false, false));
  error = fz_error(read);
  if (error != NULL) {
    if (strcmp(error, "json") == 0 && depth > kJsonParseDepth) return;
    fz_finding("written JSON does not read back: %s (%s)\nbytes: %s\nJSON: %s", error,
               detail_of(read), fz_hex(bytes).c_str(), json);
  }
  SEXP back = fz_get(read, "value");
  // Written again and read again, it gives the same bytes (the text may
  // differ: upb writes map entries in the order of its hash table).
  SEXP rewritten = to_json(type, back, fz_to_json_options(defaults, flags & 4, flags & 8, 65535));
  error = fz_error(rewritten);
  if (error != NULL) {
    fz_finding("JSON read back cannot be written again: %s (%s)\nbytes: %s\nJSON: %s", error,
               detail_of(rewritten), fz_hex(bytes).c_str(), json);
  }
  SEXP reread = from_json(type, fz_get(rewritten, "value"), fz_from_json_options(false, false));
  error = fz_error(reread);
  if (error != NULL || (!defaults && !same_bytes(back, fz_get(reread, "value")))) {
    fz_finding("JSON written twice reads otherwise (%s)\nbytes: %s\nfirst: %s\nagain: %s",
               error ? detail_of(reread) : "other bytes", fz_hex(bytes).c_str(), json,
               text_of(rewritten));
  }
  if (defaults || has_null || strstr(json, "\"@type\"") != NULL) return;
  SEXP before = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, bytes,
                                   decode_plain));
  if (fz_error(before) != NULL) return;  // a value R cannot hold, such as a NUL in text
  SEXP after = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, back,
                                  decode_plain));
  error = fz_error(after);
  if (error != NULL) {
    fz_finding("bytes read from written JSON do not decode: %s\nbytes: %s", error,
               fz_hex(back).c_str());
  }
  SEXP x = fz_get(before, "value"), y = fz_get(after, "value");
  if (R_compute_identical(x, y, 16)) return;
  if (R_compute_identical(fz_keep(fz_apply(na_as_one, x)), fz_keep(fz_apply(na_as_one, y)), 16)) {
    return;
  }
  std::string first = fz_show(x);
  fz_finding("a message changed on its way through JSON\nbytes: %s\nJSON: %s\nbefore:\n%s"
             "after:\n%s", fz_hex(bytes).c_str(), json, first.c_str(), fz_show(y));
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
