// Fuzz target "schema": bytes as a descriptor set into vtl_set_files, its
// files into a new pool with vtl_pool_add_file (in the order pb_load()
// takes them, refused files included), then the listings of what the pool
// accepted, and a decode and an encode of an empty message of each type.
//
// Input: a serialised FileDescriptorSet.
#include "harness.h"

static SEXP load_order;       // the namespace's load_order(), preserved
static SEXP decode_plain;     // pb_decode()'s defaults
static SEXP decode_defaults;  // the same with defaults = TRUE
static SEXP encode_plain;     // pb_encode()'s defaults

// Types tried per input: a window of the listing that moves with the
// input's size, so that large sets are covered across inputs and one input
// stays quick.
static const R_xlen_t kMaxTypes = 16;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  load_order = fz_eval("function(set) tryCatch(load_order(set$name, set$deps, character()),"
                       "  vantel_error = function(e) seq_along(set$name))");
  R_PreserveObject(load_order);
  int base64, max_depth, enums;
  decode_plain = fz_decode_options(0, 0, true, &base64, &max_depth, &enums);
  R_PreserveObject(decode_plain);
  decode_defaults = fz_decode_options(1 << 4, 0, true, &base64, &max_depth, &enums);
  R_PreserveObject(decode_defaults);
  encode_plain = fz_encode_options(true, true, true, false);
  R_PreserveObject(encode_plain);
  return 0;
}

static void try_type(SEXP pool, SEXP type, SEXP options) {
  SEXP fields = fz_keep(fz_routine2("vtl_pool_fields", vtl_pool_fields, pool, type));
  if (fields == R_NilValue) fz_finding("a listed type has no fields listing");
  SEXP kinds = fz_get(fields, "type"), type_names = fz_get(fields, "type_name");
  for (R_xlen_t i = 0; i < XLENGTH(kinds); i++) {
    if (strcmp(CHAR(STRING_ELT(kinds, i)), "enum") != 0) continue;
    SEXP name = fz_keep(Rf_ScalarString(STRING_ELT(type_names, i)));
    if (fz_routine2("vtl_pool_enums", vtl_pool_enums, pool, name) == R_NilValue) {
      fz_finding("the enum of a listed field has no listing");
    }
  }
  SEXP empty = fz_keep(Rf_allocVector(RAWSXP, 0));
  SEXP decoded = fz_keep(fz_routine("vtl_decode", vtl_decode, pool, type, empty, options));
  const char* failure = fz_error(decoded);
  if (failure != NULL) fz_finding("an empty message does not decode: %s", failure);
  fz_round_trip(pool, type, fz_get(decoded, "value"), options, true, NULL);
  SEXP list = fz_keep(Rf_allocVector(VECSXP, 0));
  SEXP encoded = fz_keep(fz_routine("vtl_encode", vtl_encode, pool, type, list, encode_plain));
  const char* error = fz_error(encoded);
  // A well-known type wants its own R shape (a time, a scalar), not a list.
  bool well_known = strncmp(CHAR(STRING_ELT(type, 0)), "google.protobuf.", 16) == 0;
  if (error != NULL && strcmp(error, "missing_required") != 0 &&
      !(well_known && strcmp(error, "type_mismatch") == 0)) {
    fz_finding("an empty list does not encode as %s: %s", CHAR(STRING_ELT(type, 0)), error);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(bytes), data, size);
  SEXP set = fz_keep(fz_routine1("vtl_set_files", vtl_set_files, bytes));
  if (TYPEOF(set) == STRSXP) {
    fz_finish();
    return 0;
  }
  SEXP pool = fz_keep(fz_routine0("vtl_pool_new", vtl_pool_new));
  SEXP order = fz_keep(Rf_coerceVector(fz_apply(load_order, set), INTSXP));
  SEXP names = fz_get(set, "name"), files = fz_get(set, "bytes");
  SEXP accepted = fz_keep(Rf_allocVector(STRSXP, XLENGTH(order)));
  R_xlen_t count = 0;
  for (R_xlen_t k = 0; k < XLENGTH(order); k++) {
    R_xlen_t i = INTEGER(order)[k] - 1;
    SEXP reason = fz_routine2("vtl_pool_add_file", vtl_pool_add_file, pool,
                              VECTOR_ELT(files, i));
    if (reason == R_NilValue) {
      SET_STRING_ELT(accepted, count++, STRING_ELT(names, i));
    } else if (TYPEOF(reason) != STRSXP || XLENGTH(reason) != 1) {
      fz_finding("a refused file gave no reason");
    }
  }
  accepted = fz_keep(Rf_xlengthgets(accepted, count));
  SEXP listing = fz_keep(fz_routine2("vtl_pool_types", vtl_pool_types, pool, accepted));
  SEXP type_names = fz_get(listing, "name");
  R_xlen_t n = XLENGTH(type_names);
  R_xlen_t first = n > kMaxTypes ? (R_xlen_t)(size % (size_t)n) : 0;
  // Zero values listed too on every other size: a different road through
  // the conversion of each type.
  SEXP options = size & 1 ? decode_defaults : decode_plain;
  for (R_xlen_t k = 0; k < n && k < kMaxTypes; k++) {
    SEXP name = fz_keep(Rf_ScalarString(STRING_ELT(type_names, (first + k) % n)));
    try_type(pool, name, options);
  }
  fz_finish();
  return 0;
}
