// Fuzz target "decode": bytes into vtl_decode under every option mix; what
// decodes must encode again (unknown fields kept) and decode to an identical
// value.
//
// Input: [decode options][depth and memory cap][type][message bytes...]
#include "harness.h"

// Types of the fixture schema (tests/fuzz/proto and tests/testthat/proto)
// that an input may choose as its top-level type.
static const char* const type_names[] = {
    "vtf.Root", "vtf2.Legacy", "vt.Maps", "vte.MoreKeys", "vt.Wkt", "vtw.Wide",
    "google.protobuf.Any", "google.protobuf.Struct", "google.protobuf.Value",
    "google.protobuf.ListValue", "google.protobuf.Timestamp", "google.protobuf.Duration",
    "google.protobuf.FieldMask", "google.protobuf.Empty", "google.protobuf.DoubleValue",
    "google.protobuf.FloatValue", "google.protobuf.Int64Value",
    "google.protobuf.UInt64Value", "google.protobuf.Int32Value",
    "google.protobuf.UInt32Value", "google.protobuf.BoolValue",
    "google.protobuf.StringValue", "google.protobuf.BytesValue"};
static const int ntypes = sizeof type_names / sizeof type_names[0];
static SEXP types;  // the names as R strings, preserved

// The failures a decode may report for bad input. "out_of_memory" (the
// system refusing memory below the ceiling) and "other" (a status that these
// options cannot produce) would be faults here.
static const char* const data_errors[] = {"arena_limit", "malformed", "max_depth",
                                          "invalid_utf8", "nul_in_string",
                                          "string_too_long", NULL};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  types = fz_strings(type_names, ntypes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t a = data[0], b = data[1];
  SEXP type = VECTOR_ELT(types, data[2] % ntypes);
  int base64, max_depth, enums;
  SEXP options = fz_decode_options(a, b, false, &base64, &max_depth, &enums);
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)(size - 3)));
  if (size > 3) memcpy(RAW(bytes), data + 3, size - 3);

  SEXP result = fz_keep(fz_routine("vtl_decode", vtl_decode, fz_pool_handle, type, bytes,
                                   options));
  const char* error = fz_error(result);
  double precision_loss = Rf_asReal(fz_get(result, "precision_loss"));
  double unknown_enum = Rf_asReal(fz_get(result, "unknown_enum"));
  if (error != NULL) {
    if (!fz_is_one_of(error, data_errors)) fz_finding("decode gave the error %s", error);
    if (fz_get(result, "value") != R_NilValue || precision_loss != 0 || unknown_enum != 0) {
      fz_finding("a failed decode (%s) returned a value or counts", error);
    }
    fz_finish();
    return 0;
  }

  // The encoder takes bytes from raw vectors only; values that lost
  // precision, or enum numbers that became NA, are not the message any more.
  bool comparable = !base64 && precision_loss == 0 &&
                    (unknown_enum == 0 || enums == 1 /* integer */);
  if (comparable) {
    // The encoder's depth limit is 1001 levels; decode allows up to 65535.
    static const char* const too_deep[] = {"max_depth", NULL};
    // The second decode has neither memory cap nor depth limit: the encoder
    // may write a message larger than the input, and one level deeper per
    // map entry whose message value was absent (it writes an empty one).
    int ignored;
    SEXP unlimited = fz_decode_options(a, b | 7, true, &ignored, &ignored, &ignored);
    fz_round_trip(fz_pool_handle, type, fz_get(result, "value"), unlimited, a >> 7,
                  max_depth > 1000 ? too_deep : NULL);
  }
  fz_finish();
  return 0;
}
