// Fuzz target "decode_wire": the direct reader of flat messages against
// upb. The bytes are a length-delimited stream of a flat row type, read by
// vtl_decode_df's stream mode twice, with upb alone and with the direct
// reader wherever it takes a batch; the records must be identical (data
// frame, error, frame, byte count, field, counters). A memory cap that
// upb's arena meets is the one difference allowed: the direct reader uses
// no arena. The same stream is read again in small batches on worker
// threads, which must give the same record too, or fail as well where a
// value R cannot hold comes before a frame that does not decode.
//
// Input: [decode options][depth and memory cap][case, batches, threads, max_size][bytes...]
#include <math.h>

#include "harness.h"

// Row types and the columns read: the direct reader writes plain and
// string columns only (times included), so a bytes field is left out where
// there is one.
static const fz_type_fields cases[] = {
    {"vtf.Flat",
     "f_double,f_float,f_int32,f_int64,f_uint32,f_uint64,f_sint32,f_sint64,f_fixed32,"
     "f_fixed64,f_sfixed32,f_sfixed64,f_bool,f_string,f_enum,o_int32,o_string,other,o_double,"
     "far"},
    {"vtf.Flat", "f_int64,f_string,o_double,far,f_enum"},
    {"vtf2.Flat2", NULL},
    {"vt.Scalars",
     "f_double,f_float,f_int32,f_int64,f_uint32,f_uint64,f_sint32,f_sint64,f_fixed32,"
     "f_fixed64,f_sfixed32,f_sfixed64,f_bool,f_string,f_enum,opt_int32,opt_string"},
    {"vtf.Flat", "other"},
    {"vtf2.Flat2", "wide,s"},
    {"vtf.Flat", NULL},
    {"vt.Scalars", "f_enum,opt_int32,f_sfixed64"},
    {"vtf.Row", NULL},
    {"vtf.Row", "at,name"},
};
static const int ncases = sizeof cases / sizeof cases[0];
static const int batch_choices[4] = {4096, 1, 2, 7};
static const int thread_choices[4] = {1, 2, 3, 1};

// Failures found while rows are converted, not while they are decoded.
static const char* const conversion_errors[] = {"invalid_utf8", "nul_in_string",
                                                "string_too_long", NULL};

static SEXP types;   // per case, the type's name (preserved)
static SEXP fields;  // per case, the columns or NULL (preserved)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz_start();
  fz_type_fields_lists(cases, ncases, &types, &fields);
  return 0;
}

static SEXP read_stream(SEXP type, SEXP bytes, SEXP options, int wire, int batch_rows,
                        int threads) {
  options = fz_keep(fz_set_option(options, "wire", Rf_ScalarInteger(wire)));
  options = fz_keep(fz_set_option(options, "batch_rows", Rf_ScalarInteger(batch_rows)));
  options = fz_keep(fz_set_option(options, "threads", Rf_ScalarInteger(threads)));
  return fz_keep(fz_routine("vtl_decode_df", vtl_decode_df, fz_pool_handle, type, bytes,
                            options));
}

static bool capped(SEXP a, SEXP b) {
  const char* x = fz_error(a);
  const char* y = fz_error(b);
  return (x != NULL && strcmp(x, "arena_limit") == 0) ||
         (y != NULL && strcmp(y, "arena_limit") == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t a = data[0], b = data[1], c = data[2];
  data += 3;
  size -= 3;
  int base64, max_depth, enums;
  SEXP options = fz_frame_options(a, b, &base64, &max_depth, &enums);
  int k = c % ncases;
  options = fz_keep(fz_set_option(options, "mode", Rf_ScalarInteger(2)));
  options = fz_keep(fz_set_option(options, "max_size", Rf_ScalarReal((c >> 7) ? 16 : INFINITY)));
  options = fz_keep(fz_set_option(options, "fields", VECTOR_ELT(fields, k)));
  SEXP type = VECTOR_ELT(types, k);
  SEXP bytes = fz_keep(Rf_allocVector(RAWSXP, (R_xlen_t)size));
  if (size > 0) memcpy(RAW(bytes), data, size);

  SEXP by_upb = read_stream(type, bytes, options, 0, 4096, 1);
  SEXP direct = read_stream(type, bytes, options, 2, 4096, 1);
  if (!capped(by_upb, direct) && !R_compute_identical(direct, by_upb, 16)) {
    std::string shown = fz_show(direct);
    fz_finding("the direct reader and upb disagree on %s (%s)\ndirect:\n%supb:\n%s",
               fz_hex(bytes).c_str(), cases[k].type, shown.c_str(), fz_show(by_upb));
  }
  int batch_rows = batch_choices[(c >> 3) & 3], threads = thread_choices[(c >> 5) & 3];
  SEXP parts = read_stream(type, bytes, options, 2, batch_rows, threads);
  // A batch is decoded whole before its rows are converted: with smaller
  // batches, a value R cannot hold may be found before a later frame that
  // does not decode (both fail still).
  bool converting = fz_error(parts) != NULL && fz_error(by_upb) != NULL &&
                    (fz_is_one_of(fz_error(parts), conversion_errors) ||
                     fz_is_one_of(fz_error(by_upb), conversion_errors));
  if (!capped(by_upb, parts) && !converting && !R_compute_identical(parts, by_upb, 16)) {
    fz_finding("the direct reader in batches of %d on %d threads disagrees with upb on %s",
               batch_rows, threads, fz_hex(bytes).c_str());
  }
  fz_finish();
  return 0;
}
